// The tunnel header a relay or exit reads inside its Noise layer, cut into
// pieces. A relay header that reads encodes back to one that reads the same.
#include "client/node/tunnel.h"
#include "fuzz/fuzz.h"

using namespace emberlane;
using namespace emberlane::client;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  auto cuts = in.Take(in.Byte() % 8);
  fuzz::ScriptConn conn(fuzz::Split(in.Rest(), cuts));
  auto h = fuzz::RunSync(ReadTunnelHeader(conn));
  if (!h || h->kind != kTunnelRelay) return 0;
  Bytes again = EncodeRelayHeader(h->relay.peer, h->relay.addrs);
  fuzz::ScriptConn replay({ByteSpan(again)});
  auto h2 = fuzz::RunSync(ReadTunnelHeader(replay));
  fuzz::Check(h2.has_value() && h2->kind == kTunnelRelay && h2->relay.peer == h->relay.peer &&
              h2->relay.addrs == h->relay.addrs);
  return 0;
}
