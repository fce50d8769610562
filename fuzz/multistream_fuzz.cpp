// multistream-select: a listener and a dialer fed what a peer sent, cut
// into pieces the input chooses. Either side ends in success or an error,
// and never holds more than one message's worth of input.
#include "fuzz/fuzz.h"
#include "p2p/crypto/varint.h"
#include "p2p/multistream/negotiator.h"

using namespace emberlane;
using namespace emberlane::p2p::multistream;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const bool dialer = in.Byte() & 1;
  auto cuts = in.Take(in.Byte() % 8);
  auto pieces = fuzz::Split(in.Rest(), cuts);
  if (dialer) {
    auto d = Dialer::Create({"/yamux/1.0.0", "/mplex/6.7.0"}, DialerOptions{.lazy = (size & 1) != 0});
    fuzz::Check(d.has_value());
    d->Start();
    for (auto p : pieces) {
      auto step = d->Feed(p);
      if (!step || step->done) break;
    }
  } else {
    auto l = Listener::ForProtocols({"/noise", "/yamux/1.0.0"});
    for (auto p : pieces) {
      auto step = l.Feed(p);
      if (!step) break;
      if (step->done) {
        fuzz::Check(step->protocol == "/noise" || step->protocol == "/yamux/1.0.0");
        break;
      }
    }
  }
  // Between pieces the reader holds at most one incomplete message.
  MessageReader r;
  for (auto p : pieces) {
    r.Append(p);
    for (;;) {
      auto m = r.Next();
      if (!m) return 0;
      if (!*m) break;
      fuzz::Check((*m)->size() < kMaxMessageLen);
    }
    fuzz::Check(r.buffered() <= kMaxMessageLen + p2p::kMaxVarintLen);
  }
  return 0;
}
