// The connect request and status reply: the sans-I/O parser fed whole and
// cut at every byte, and the coroutines over a scripted conn (write calls,
// short reads, bytes after the request left unread).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/proxy.h"
#include "proto/script_conn.h"

namespace emberlane::proto {
namespace {

using testing::Cuts;
using testing::RunSync;
using testing::ScriptConn;

// Builds the wire form by hand, so the tests do not check the encoder against itself: the length
// as two bytes, high byte first, then the target. The 302-character target gets 0x01 0x2e.
std::string Request(const std::string& target) {
  return std::string{static_cast<char>(target.size() >> 8), static_cast<char>(target.size() & 0xff)} + target;
}

const std::vector<std::string> kTargets = {
    "example.org:443",
    "192.0.2.1:8080",
    "[2001:db8::1]:80",
    "",                             // length 0: an empty target, refused later by the exit's dial
    std::string(300, 'a') + ":1",   // a length with both bytes in use
    std::string(kMaxTargetLen, 'x'),
};

TEST(ConnectEncode, LengthPrefixAndLimit) {
  for (const auto& t : kTargets) {
    auto enc = EncodeConnect(t);
    ASSERT_TRUE(enc) << t.size();
    EXPECT_EQ(AsString(*enc), Request(t));
  }
  // One byte over the limit has to be refused rather than sent with a wrong length; kTargets holds
  // a target of exactly the limit, which passes.
  auto too_long = EncodeConnect(std::string(kMaxTargetLen + 1, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message(), "target address too long");
}

TEST(ConnectParser, WholeAndCutAtEveryByteStopsAtTheEnd) {
  const std::string k_after = "GET / HTTP/1.1\r\n";  // the member's first proxied bytes
  for (const auto& t : kTargets) {
    const std::string msg = Request(t) + k_after;
    // Cutting a 64 KiB target at every byte is slow and adds nothing.
    auto cuts = t.size() > 1000 ? std::vector<std::vector<std::string>>{{msg}} : Cuts(msg);
    for (const auto& pieces : cuts) {
      ConnectParser p;
      std::string rest;
      for (const auto& piece : pieces) {
        // Once the parser is done, later pieces belong to what follows the request and are
        // collected without being fed.
        if (p.done()) {
          rest += piece;
          continue;
        }
        auto pr = p.Feed(AsBytes(piece));
        ASSERT_NE(pr.status, ParseStatus::kError);
        ASSERT_EQ(pr.status == ParseStatus::kDone, p.done());
        // A parser that asks for more must have taken the whole piece; a byte it left would end up
        // in rest and never be fed again.
        if (pr.status == ParseStatus::kNeedMore) ASSERT_EQ(pr.consumed, piece.size());
        // For "example.org:443" in one piece, 17 of the 33 bytes are consumed (2 of length, 15 of
        // target) and the 16 of k_after remain.
        rest += piece.substr(pr.consumed);
      }
      ASSERT_TRUE(p.done()) << t.size() << " in " << pieces.size() << " pieces";
      EXPECT_EQ(p.target(), t);
      EXPECT_EQ(rest, k_after);
      EXPECT_EQ(p.need(), 0u);
    }
  }
}

// need() counts what the current field still lacks, not the whole message: 2 for the length, 1
// after its first byte, 5 once the length reads 0x0005, 3 after "ab".
TEST(ConnectParser, NeedAndMidField) {
  ConnectParser p;
  EXPECT_EQ(p.need(), 2u);
  EXPECT_FALSE(p.mid_field());
  // The explicit count keeps the NUL; built from the literal alone, the string would be empty and
  // feed nothing.
  p.Feed(AsBytes(std::string("\x00", 1)));
  EXPECT_EQ(p.need(), 1u);
  EXPECT_TRUE(p.mid_field());
  p.Feed(AsBytes(std::string("\x05", 1)));
  EXPECT_EQ(p.need(), 5u);
  EXPECT_FALSE(p.mid_field());  // the target field has not begun
  p.Feed(AsBytes("ab"));
  EXPECT_EQ(p.need(), 3u);
  EXPECT_TRUE(p.mid_field());
}

TEST(WriteConnect, LengthThenTargetInTwoWrites) {
  ScriptConn c;
  auto r = RunSync(WriteConnect(c, "example.org:443"));
  ASSERT_TRUE(r);
  ASSERT_EQ(c.writes.size(), 2u);
  // 0x000f is 15, the length of "example.org:443"; the count again preserves the leading NUL.
  EXPECT_EQ(c.writes[0], std::string("\x00\x0f", 2));
  EXPECT_EQ(c.writes[1], "example.org:443");
}

TEST(WriteConnect, Errors) {
  {
    ScriptConn c;
    std::string big(kMaxTargetLen + 1, 'x');
    auto r = RunSync(WriteConnect(c, big));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "target address too long");
    EXPECT_TRUE(c.writes.empty()) << "nothing may be sent";
  }
  // Write 0 carries the length and write 1 the target.
  for (size_t failing : {0u, 1u}) {
    ScriptConn c;
    c.FailWrite(failing);
    auto r = RunSync(WriteConnect(c, "example.org:443"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "broken pipe");
    // ScriptConn does not record the call that fails, so the number recorded equals the failing
    // index; a larger one would mean that writing went on after the error.
    EXPECT_EQ(c.writes.size(), failing) << "no write after the failing one";
  }
}

TEST(ReadConnect, CutAtEveryByteLeavesTheRestUnread) {
  const std::string k_after = "early";
  for (const auto& t : kTargets) {
    if (t.size() > 1000) continue;
    for (const auto& pieces : Cuts(Request(t) + k_after)) {
      ScriptConn c(pieces);
      auto r = RunSync(ReadConnect(c));
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(*r, t);
      // ReadConnect returns only the target and has nowhere to hand back surplus bytes, so it must
      // never read past the end of the request, even when one chunk holds both.
      EXPECT_EQ(c.Unread(), k_after);
    }
  }
  // Relies on the longest target being last in kTargets; it is read from a single uncut chunk.
  ScriptConn big({Request(kTargets.back())});
  auto r = RunSync(ReadConnect(big));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->size(), kMaxTargetLen);
}

TEST(ReadConnect, ShortReads) {
  struct Case {
    std::string input;
    std::string error;
  };
  // An end of stream between fields reads "EOF", one inside a field "unexpected EOF"; both have
  // the kind kEndOfStream, so callers can test for either at once.
  const std::vector<Case> cases = {
      {"", "EOF"},                                       // nothing at all
      {std::string("\x00", 1), "unexpected EOF"},        // half a length
      {std::string("\x00\x05", 2), "EOF"},               // length, then nothing
      {std::string("\x00\x05", 2) + "ab", "unexpected EOF"},  // target cut short
  };
  for (const auto& tc : cases) {
    ScriptConn c({tc.input});
    auto r = RunSync(ReadConnect(c));
    ASSERT_FALSE(r) << tc.input.size();
    EXPECT_EQ(r.error().message(), tc.error) << tc.input.size();
    EXPECT_TRUE(r.error().is(ErrorKind::kEndOfStream));
  }
}

TEST(Status, WriteAndRead) {
  for (bool ok : {true, false}) {
    ScriptConn c;
    ASSERT_TRUE(RunSync(WriteStatus(c, ok)));
    ASSERT_EQ(c.writes.size(), 1u);
    EXPECT_EQ(c.writes[0], std::string(1, ok ? '\x01' : '\x00'));
  }
  struct Case {
    char byte;
    bool connected;
  };
  // Only 1 means connected. Any other byte is still a successful read that yields false, not an
  // error.
  for (auto tc : {Case{'\x01', true}, Case{'\x00', false}, Case{'\x02', false}, Case{'\xff', false}}) {
    // The trailing "data" shows that exactly one byte is taken.
    ScriptConn c({std::string(1, tc.byte) + "data"});
    auto r = RunSync(ReadStatus(c));
    ASSERT_TRUE(r);
    // Going through uint8_t prints 0xff as 255 instead of a negative number where char is signed.
    EXPECT_EQ(*r, tc.connected) << int(static_cast<uint8_t>(tc.byte));
    EXPECT_EQ(c.Unread(), "data");
  }
  ScriptConn closed;
  auto r = RunSync(ReadStatus(closed));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::kEndOfStream));
}

}  // namespace
}  // namespace emberlane::proto
