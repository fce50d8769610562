/*
 * Checks that host and port are split and joined as inverse operations. Splitting yields the port
 * as text and leaves its meaning to the caller, while joining takes a number. The refusals matter
 * as much as the successes: each has its own message, which quotes the whole address, and all
 * share the kind kInvalid.
 */
#include "common/hostport.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace emberlane {
namespace {

TEST(SplitHostPort, SplitsAtTheLastColonAndRefusesWhatIsNoHostPort) {
  struct Case {
    const char* addr;
    const char* host;  // nullptr: refused with error
    const char* port;
    const char* error;
  };
  const Case cases[] = {
      {"127.0.0.1:1080", "127.0.0.1", "1080", nullptr},
      {"exit.example:443", "exit.example", "443", nullptr},
      {"[::1]:443", "::1", "443", nullptr},
      {"[fe80::1%eth0]:22", "fe80::1%eth0", "22", nullptr},
      // Empty parts pass: a listener takes an empty host for every address,
      // and each caller checks the port (text and range) its own way.
      {":1080", "", "1080", nullptr},
      {"[]:1080", "", "1080", nullptr},
      {"host:", "host", "", nullptr},
      {"host:65536", "host", "65536", nullptr},
      {"host:http", "host", "http", nullptr},
      {"", nullptr, nullptr, "address : missing port in address"},
      {"127.0.0.1", nullptr, nullptr, "address 127.0.0.1: missing port in address"},
      {"[::1]", nullptr, nullptr, "address [::1]: missing port in address"},
      {"::1:80", nullptr, nullptr, "address ::1:80: too many colons in address"},
      {"[::1:80", nullptr, nullptr, "address [::1:80: missing ']' in address"},
      {"[::1]x:80", nullptr, nullptr, "address [::1]x:80: unexpected ']' in address"},
      {"[::1]:80:90", nullptr, nullptr, "address [::1]:80:90: unexpected ']' in address"},
      {"a[b:80", nullptr, nullptr, "address a[b:80: unexpected '[' in address"},
      {"a]b:80", nullptr, nullptr, "address a]b:80: unexpected ']' in address"},
  };
  // Brackets settle which colon is the last: "[::1]:443" gives "::1" and "443", while a bare
  // "::1:80" could be read in several ways and is refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    auto r = SplitHostPort(c.addr);
    // A null host marks a refusal. This branch must come first, since comparing a string with a
    // null pointer is undefined.
    if (c.host == nullptr) {
      // The streamed values are evaluated only if the assertion fails, which is when r does hold a
      // pair.
      ASSERT_FALSE(r) << r->first << " / " << r->second;
      EXPECT_EQ(r.error().message(), c.error);
      EXPECT_EQ(r.error().kind(), ErrorKind::kInvalid);
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
}

TEST(JoinHostPort, BracketsHostsWithAColonSoThatSplitHostPortGetsThemBack) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "127.0.0.1:80"},
      {"exit.example", "exit.example:80"},
      {"::1", "[::1]:80"},
      {"fe80::1%eth0", "[fe80::1%eth0]:80"},
      {"", ":80"},
  };
  for (const auto& [host, joined] : cases) {
    EXPECT_EQ(JoinHostPort(host, 80), joined);
    // The brackets must vanish again: "::1" becomes "[::1]:80" and comes back as "::1", with any
    // zone such as "%eth0" intact.
    auto back = SplitHostPort(joined);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->first, host);
    EXPECT_EQ(back->second, "80");
  }
}

}  // namespace
}  // namespace emberlane
