// The packet framing between members as a peer's stream delivers it: the
// FrameReader fed in pieces, ReadPacket over a conn and a plain reading of
// the whole stream must give the same packets, and AppendFrame must write
// them back to the same bytes. Every packet then goes through DestIP. An
// input whose first byte is odd is a prefix text instead.
#include <cstring>

#include "fuzz/fuzz.h"
#include "overlay/frame.h"
#include "overlay/packet.h"

using namespace emberlane;
using namespace emberlane::overlay;

namespace {

// The packets of stream read one frame after another, and how many bytes
// they took; what is left is a frame cut short.
std::vector<Bytes> Plain(ByteSpan stream, size_t& used) {
  std::vector<Bytes> out;
  used = 0;
  for (;;) {
    ByteSpan rest = stream.subspan(used);
    if (rest.size() < kFrameHeader) break;
    const size_t n = size_t{rest[0]} << 8 | rest[1];
    if (rest.size() < kFrameHeader + n) break;
    out.emplace_back(rest.begin() + kFrameHeader, rest.begin() + kFrameHeader + n);
    used += kFrameHeader + n;
  }
  return out;
}

void CheckDest(ByteSpan p) {
  auto a = DestIP(p);
  const int ver = p.empty() ? 0 : p[0] >> 4;
  if (ver == 4 && p.size() >= 20) {
    fuzz::Check(a.has_value() && a->is_v4());
    auto b = a->to_v4().to_bytes();
    fuzz::Check(std::memcmp(b.data(), p.data() + 16, 4) == 0);
  } else if (ver == 6 && p.size() >= 40) {
    fuzz::Check(a.has_value() && a->is_v6());
    auto b = a->to_v6().to_bytes();
    fuzz::Check(std::memcmp(b.data(), p.data() + 24, 16) == 0);
  } else {
    fuzz::Check(!a.has_value());
  }
}

void Frames(fuzz::Input& in) {
  auto cuts = in.Take(in.Byte() % 8);
  auto stream = in.Rest();
  size_t used = 0;
  const auto want = Plain(stream, used);

  // Each piece lives in its own buffer and dies after the next Feed, as a
  // read buffer that is reused would.
  FrameReader r;
  std::vector<Bytes> got;
  std::vector<ByteSpan> views;
  Bytes held;
  for (auto piece : fuzz::Split(stream, cuts)) {
    Bytes buf(piece.begin(), piece.end());
    views.clear();
    r.Feed(buf, views);
    for (auto v : views) got.emplace_back(v.begin(), v.end());
    held = std::move(buf);
  }
  fuzz::Check(got == want);
  fuzz::Check(r.partial() == (used < stream.size()));

  // All of the stream through ReadPacket, in one run: the packets, then the
  // error that ended it.
  fuzz::ScriptConn conn(fuzz::Split(stream, cuts));
  auto read_all = [&]() -> awaitable<std::pair<std::vector<Bytes>, Error>> {
    std::vector<Bytes> pkts;
    for (;;) {
      auto p = co_await ReadPacket(conn);
      if (!p) co_return std::pair{std::move(pkts), p.error()};
      pkts.push_back(std::move(*p));
    }
  };
  auto [read, end] = fuzz::RunSync(read_all());
  fuzz::Check(read == want);
  fuzz::Check(end.is(ErrorKind::kEndOfStream));

  Bytes again;
  for (const auto& p : want) {
    fuzz::Check(AppendFrame(again, p).has_value());
    CheckDest(p);
  }
  fuzz::Check(again.size() == used && std::equal(again.begin(), again.end(), stream.begin()));
}

void Prefixes(fuzz::Input& in) {
  const std::string text(in.RestText());
  auto p = Prefix::Parse(text);
  if (!p) return;
  fuzz::Check(p->bits >= 0 && p->bits <= (p->addr.is_v4() ? 32 : 128));
  fuzz::Check(p->Contains(p->addr));
  auto again = Prefix::Parse(p->ToString());
  fuzz::Check(again.has_value() && *again == *p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  if (in.Byte() & 1) {
    Prefixes(in);
  } else {
    Frames(in);
  }
  return 0;
}
