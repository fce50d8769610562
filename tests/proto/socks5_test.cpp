// The SOCKS5 server handshake: one table of client byte strings with the
// target or error they give, fed to the parser whole and cut at every byte
// and run through Socks5Handshake over a scripted conn; what the client is
// sent in each case (the success reply is the caller's, error replies the
// handshake's own); bytes the client sends early stay with the caller.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "proto/script_conn.h"
#include "proto/socks5.h"

namespace emberlane::proto {
namespace {

using testing::Cuts;
using testing::RunSync;
using testing::ScriptConn;

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

const std::string kGreeting = B({5, 1, 0});
const std::string kChoice(reinterpret_cast<const char*>(kSocks5MethodChoice.data()), kSocks5MethodChoice.size());

std::string Reply(uint8_t rep) {
  auto r = Socks5Reply(rep);
  return std::string(reinterpret_cast<const char*>(r.data()), r.size());
}

struct Case {
  std::string name;
  std::string input;   // what the client sends, the early bytes not included
  std::string target;  // empty: error expected
  std::string error;
  bool choice_sent;    // the method choice goes out before the failure
  std::optional<uint8_t> reply = std::nullopt;  // the error reply the failure gets
};

const std::vector<Case> kCases = {
    {"domain", kGreeting + B({5, 1, 0, 3, 11}) + "example.org" + B({0x01, 0xbb}), "example.org:443", "", true},
    {"ipv6 loopback", kGreeting + B({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}),
     "[::1]:80", "", true},
    {"ipv4", kGreeting + B({5, 1, 0, 1, 192, 0, 2, 1, 0x1f, 0x90}), "192.0.2.1:8080", "", true},
    {"ipv4-mapped ipv6 prints as ipv4",
     kGreeting + B({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1, 0, 80}), "127.0.0.1:80",
     "", true},
    {"ipv6 global",
     kGreeting + B({5, 1, 0, 4, 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x01, 0xbb}),
     "[2001:db8::1]:443", "", true},
    {"empty domain", kGreeting + B({5, 1, 0, 3, 0, 0, 80}), ":80", "", true},
    {"domain with a colon is bracketed", kGreeting + B({5, 1, 0, 3, 3}) + "a:b" + B({0, 1}), "[a:b]:1", "", true},
    {"only method 2 offered", B({5, 1, 2}) + B({5, 1, 0, 1, 10, 0, 0, 1, 0, 22}), "10.0.0.1:22", "", true},
    {"no methods offered", B({5, 0}) + B({5, 1, 0, 1, 1, 2, 3, 4, 0xff, 0xff}), "1.2.3.4:65535", "", true},
    {"many methods, any reserved byte", B({5, 3, 0, 1, 2}) + B({5, 1, 0x7f, 1, 8, 8, 8, 8, 0, 53}),
     "8.8.8.8:53", "", true},
    {"socks4 greeting", B({4, 1}), "", "not socks5: ver=4", false},
    {"bind", kGreeting + B({5, 2, 0, 1, 1, 2, 3, 4, 0, 80}), "", "unsupported socks request ver=5 cmd=2", true,
     kSocks5CommandNotSupported},
    {"udp associate", kGreeting + B({5, 3, 0, 1, 1, 2, 3, 4, 0, 80}), "",
     "unsupported socks request ver=5 cmd=3", true, kSocks5CommandNotSupported},
    {"request version 4", kGreeting + B({4, 1, 0, 1, 1, 2, 3, 4, 0, 80}), "",
     "unsupported socks request ver=4 cmd=1", true},
    {"atyp 2", kGreeting + B({5, 1, 0, 2, 1, 2, 3, 4, 0, 80}), "", "unsupported atyp 2", true,
     kSocks5AddressTypeNotSupported},
    {"atyp 0", kGreeting + B({5, 1, 0, 0}), "", "unsupported atyp 0", true, kSocks5AddressTypeNotSupported},
    // Host names with control characters: the NUL would cut the name short
    // at the resolver, a line feed forge a log line.
    {"nul inside a name", kGreeting + B({5, 1, 0, 3, 21}) + std::string("localhost\0example.org", 21) + B({0, 80}),
     "", "invalid character in host name", true, kSocks5GeneralFailure},
    {"line feed", kGreeting + B({5, 1, 0, 3, 4}) + "a\nb." + B({0, 80}), "", "invalid character in host name", true,
     kSocks5GeneralFailure},
    {"0x1f", kGreeting + B({5, 1, 0, 3, 2, 'a', 0x1f, 0, 80}), "", "invalid character in host name", true,
     kSocks5GeneralFailure},
    {"delete", kGreeting + B({5, 1, 0, 3, 2, 0x7f, 'a', 0, 80}), "", "invalid character in host name", true,
     kSocks5GeneralFailure},
    {"space, tilde and bytes above 0x7f pass", kGreeting + B({5, 1, 0, 3, 4, ' ', '~', 0x80, 0xff, 0, 80}),
     B({' ', '~', 0x80, 0xff}) + ":80", "", true},
};

const std::string kEarly = "GET / HTTP/1.1\r\nHost: example.org\r\n\r\n";

TEST(Socks5Parser, WholeAndCutAtEveryByte) {
  for (const auto& tc : kCases) {
    for (const auto& pieces : Cuts(tc.input + kEarly)) {
      Socks5Parser p;
      int greetings = 0;
      bool finished = false;
      std::string rest;
      for (const auto& piece : pieces) {
        size_t off = 0;
        while (!finished && off < piece.size()) {
          auto step = p.Feed(AsBytes(piece).subspan(off));
          off += step.consumed;
          if (step.event == Socks5Parser::Event::kGreeting) {
            ++greetings;
          } else if (step.event != Socks5Parser::Event::kNeedMore) {
            finished = true;
            if (step.event == Socks5Parser::Event::kRequest) {
              EXPECT_EQ(p.target(), tc.target) << tc.name;
            } else {
              EXPECT_EQ(p.error().message(), tc.error) << tc.name;
              EXPECT_EQ(p.reply(), tc.reply) << tc.name;
            }
          }
        }
        rest += piece.substr(off);
      }
      ASSERT_TRUE(finished) << tc.name << " in " << pieces.size() << " pieces";
      EXPECT_EQ(greetings, tc.choice_sent ? 1 : 0) << tc.name;
      if (!tc.target.empty()) EXPECT_EQ(rest, kEarly) << tc.name << ": early bytes must not be consumed";
    }
  }
}

TEST(Socks5Handshake, WhatTheClientGetsAndEarlyBytesStayBuffered) {
  for (const auto& tc : kCases) {
    for (const auto& pieces : Cuts(tc.input + kEarly)) {
      ScriptConn c(pieces);
      ReadBuffer in;
      auto r = RunSync(Socks5Handshake(c, in));
      std::vector<std::string> want;
      if (tc.choice_sent) want.push_back(kChoice);
      if (tc.reply) want.push_back(Reply(*tc.reply));
      EXPECT_EQ(c.writes, want) << tc.name;
      if (tc.target.empty()) {
        ASSERT_FALSE(r) << tc.name;
        EXPECT_EQ(r.error().message(), tc.error) << tc.name;
        continue;
      }
      ASSERT_TRUE(r) << tc.name << ": " << r.error().message();
      EXPECT_EQ(*r, tc.target);
      // Whatever the client sent ahead of the reply is either still in the
      // buffer or not read yet: nothing is lost, in order.
      EXPECT_EQ(std::string(AsString(in.buffered())) + c.Unread(), kEarly) << tc.name;
    }
  }
}

TEST(Socks5Handshake, PipelinedRequestGetsTheChoiceAndWaitsForItsReply) {
  // A client that sends greeting, request and data in one segment.
  ScriptConn c({kCases[0].input + kEarly});
  ReadBuffer in;
  auto r = RunSync(Socks5Handshake(c, in));
  ASSERT_TRUE(r);
  EXPECT_EQ(c.writes, (std::vector<std::string>{kChoice}));
  EXPECT_EQ(AsString(in.buffered()), kEarly);
  auto early = in.TakeBuffered();
  EXPECT_EQ(AsString(early), kEarly);
  EXPECT_TRUE(in.buffered().empty());
}

TEST(Socks5Handshake, ShortReads) {
  struct Short {
    std::string input;
    std::string error;
  };
  const std::vector<Short> cases = {
      {"", "EOF"},
      {B({5}), "unexpected EOF"},                          // half a greeting
      {B({5, 2, 0}), "unexpected EOF"},                    // one of two methods
      {kGreeting, "EOF"},                                  // silent after the greeting
      {kGreeting + B({5, 1}), "unexpected EOF"},           // request head cut short
      {kGreeting + B({5, 1, 0, 3}), "EOF"},                // no name length
      {kGreeting + B({5, 1, 0, 3, 4}), "EOF"},             // no name
      {kGreeting + B({5, 1, 0, 3, 4}) + "ab", "unexpected EOF"},
      {kGreeting + B({5, 1, 0, 1, 1, 2, 3, 4}), "EOF"},    // no port
      {kGreeting + B({5, 1, 0, 1, 1, 2, 3, 4, 0}), "unexpected EOF"},
  };
  for (const auto& tc : cases) {
    ScriptConn c({tc.input});
    ReadBuffer in;
    auto r = RunSync(Socks5Handshake(c, in));
    ASSERT_FALSE(r) << ::testing::PrintToString(tc.input);
    EXPECT_EQ(r.error().message(), tc.error) << ::testing::PrintToString(tc.input);
    EXPECT_TRUE(r.error().is(ErrorKind::kEndOfStream));
    EXPECT_TRUE(c.writes.size() <= 1) << "no reply after a short read";
  }
}

TEST(Socks5Handshake, WriteFailures) {
  // A failed method choice ends the handshake; a failed error reply leaves
  // the error that called for it.
  struct WriteCase {
    std::string input;
    size_t failing;
    std::string error;
  };
  const std::vector<WriteCase> cases = {
      {kCases[0].input, 0, "broken pipe"},
      {kGreeting + B({5, 2, 0, 1, 1, 2, 3, 4, 0, 80}), 1, "unsupported socks request ver=5 cmd=2"},
  };
  for (const auto& tc : cases) {
    ScriptConn c({tc.input});
    c.FailWrite(tc.failing);
    ReadBuffer in;
    auto r = RunSync(Socks5Handshake(c, in));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), tc.error);
  }
}

TEST(FormatIPv6, TextForms) {
  struct Ip {
    std::array<uint8_t, 16> bytes;
    std::string text;
  };
  const std::vector<Ip> cases = {
      {{}, "::"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {{0x20, 0x01, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:0:0:1::1"},                // the longer run
      {{0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, 4}, "1::2:0:0:3:4"},                    // the first of equal runs
      {{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x0a, 0xbc, 0, 0, 0, 0, 0x0d, 0xef}, "fe80::abc:0:0:def"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}, "192.0.2.1"},  // IPv4-mapped
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 127, 0, 0, 1}, "::7f00:1"},         // IPv4-compatible is not mapped
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
  };
  for (const auto& tc : cases) EXPECT_EQ(FormatIPv6(tc.bytes), tc.text);
}

}  // namespace
}  // namespace emberlane::proto
