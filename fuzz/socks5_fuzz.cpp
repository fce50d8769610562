// The SOCKS5 handshake as a client sends it: the parser fed in pieces, and
// the handshake over a conn. Both must agree, and neither may take a byte
// past the request.
#include "fuzz/fuzz.h"
#include "proto/proxy.h"
#include "proto/socks5.h"

using namespace emberlane;
using namespace emberlane::proto;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  auto cuts = in.Take(in.Byte() % 8);
  auto rest = in.Rest();
  auto pieces = fuzz::Split(rest, cuts);

  Socks5Parser p;
  size_t used = 0;
  bool done = false, failed = false;
  for (auto piece : pieces) {
    while (!piece.empty() && !done && !failed) {
      auto step = p.Feed(piece);
      fuzz::Check(step.consumed <= piece.size());
      used += step.consumed;
      piece = piece.subspan(step.consumed);
      if (step.event == Socks5Parser::Event::kRequest) done = true;
      if (step.event == Socks5Parser::Event::kError) failed = true;
      if (step.event == Socks5Parser::Event::kNeedMore) fuzz::Check(piece.empty());
    }
    if (done || failed) break;
  }
  // Host name, colon, port: at most 255 + 2 brackets + 6. No control
  // character gets through to a resolver or a log line.
  if (done) {
    fuzz::Check(!p.target().empty() && p.target().size() <= 255 + 8);
    fuzz::Check(!HasControlCharacter(p.target()));
  }

  fuzz::ScriptConn conn(pieces);
  ReadBuffer buf;
  auto target = fuzz::RunSync(Socks5Handshake(conn, buf));
  fuzz::Check(target.has_value() == done);
  if (target) {
    fuzz::Check(*target == p.target());
    fuzz::Check(used + buf.buffered().size() <= rest.size());
  }
  return 0;
}
