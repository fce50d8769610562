// Multiaddresses in binary and text form: whatever either parser accepts
// prints and reads back to the same bytes.
#include "fuzz/fuzz.h"
#include "p2p/multiaddr/multiaddr.h"

using namespace emberlane;
using p2p::Multiaddr;

namespace {

void RoundTrip(const Multiaddr& a) {
  fuzz::Check(!a.empty());
  auto from_bytes = Multiaddr::FromBytes(a.bytes());
  fuzz::Check(from_bytes.has_value() && *from_bytes == a);
  auto text = a.ToString();
  auto from_text = Multiaddr::Parse(text);
  fuzz::Check(from_text.has_value() && *from_text == a);
  (void)a.GetPeerId();
  (void)a.WithoutPeerId();
  (void)a.ToTcpEndpoint();
  (void)a.IsCircuit();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const bool text = in.Byte() & 1;
  if (text) {
    auto a = Multiaddr::Parse(in.RestText());
    if (a) RoundTrip(*a);
  } else {
    auto a = Multiaddr::FromBytes(in.Rest());
    if (a) RoundTrip(*a);
  }
  return 0;
}
