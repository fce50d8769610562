// The proxy protocol's connect request and status reply as a peer sends
// them: the parser fed in pieces and the readers over a conn agree, and the
// request reader never takes a byte past the request.
#include "fuzz/fuzz.h"
#include "proto/proxy.h"

using namespace emberlane;
using namespace emberlane::proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const bool reply = in.Byte() & 1;
  auto cuts = in.Take(in.Byte() % 8);
  auto rest = in.Rest();
  auto pieces = fuzz::Split(rest, cuts);

  if (reply) {
    fuzz::ScriptConn conn(pieces);
    auto ok = fuzz::RunSync(ReadStatus(conn));
    fuzz::Check(ok.has_value() == !rest.empty());
    if (ok) fuzz::Check(*ok == (rest[0] == kStatusConnected));
    return 0;
  }

  ConnectParser p;
  size_t used = 0;
  for (auto piece : pieces) {
    auto step = p.Feed(piece);
    fuzz::Check(step.status != ParseStatus::kError && step.consumed <= piece.size());
    used += step.consumed;
    if (step.status == ParseStatus::kDone) break;
  }
  if (p.done()) {
    fuzz::Check(used == 2 + p.target().size());
    auto encoded = EncodeConnect(p.target());
    fuzz::Check(encoded.has_value() && std::equal(encoded->begin(), encoded->end(), rest.begin()));
  }

  fuzz::ScriptConn conn(pieces);
  auto target = fuzz::RunSync(ReadConnect(conn));
  fuzz::Check(target.has_value() == p.done());
  if (target) fuzz::Check(*target == p.target());
  return 0;
}
