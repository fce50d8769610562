/*
 * Checks the text form of an invite link in both directions: escaping one query value, building a
 * link from a coordinator URL and a token, and parsing a link back into those two fields. Literal
 * pairs pin the escaping first, a format-and-parse round trip follows, and a table of hand-written
 * links then drives the parser through success and its kinds of error. The results are checked for
 * success or failure before a field or a message is read from them.
 */
#include "api/invite.h"

#include <gtest/gtest.h>

namespace emberlane::api {
namespace {

// Escaping goes byte by byte with upper-case hex: the two bytes of "é" give %C3%A9, and a lone
// 0xFF, which is no valid UTF-8, still gives %FF. A blank becomes "+", so a literal plus has to
// become %2B.
TEST(Invite, QueryEscape) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"https://c.example:8443/x?y=1&z=2", "https%3A%2F%2Fc.example%3A8443%2Fx%3Fy%3D1%26z%3D2"},
      {"+%#;", "%2B%25%23%3B"},
      {"\xc3\xa9\n\xff", "%C3%A9%0A%FF"},
  };
  for (const auto& c : cases) EXPECT_EQ(QueryEscape(c.in), c.want) << c.in;
}

TEST(Invite, FormatThenParseGivesTheValuesBack) {
  std::string link = FormatInviteLink("http://127.0.0.1:8080", "abc def");
  EXPECT_EQ(link, "emberlane://join?coord=http%3A%2F%2F127.0.0.1%3A8080&invite=abc+def");
  auto parsed = ParseInviteLink(link);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->coord, "http://127.0.0.1:8080");
  EXPECT_EQ(parsed->invite, "abc def");

  // Formatting does not refuse empty values and still writes both keys. The parser treats an empty
  // coord as missing, so such a link cannot be read back.
  EXPECT_EQ(FormatInviteLink("", ""), "emberlane://join?coord=&invite=");

  // Every byte value survives the trip.
  std::string all;
  // The counter is an int because a char could not hold 256 and the loop would not end.
  for (int b = 1; b < 256; ++b) all.push_back(static_cast<char>(b));
  // The token consists of characters with a meaning in queries or URLs. Left unescaped, "&" would
  // end the value and "#" would start the fragment.
  auto back = ParseInviteLink(FormatInviteLink(all, "+&=%;#"));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->coord, all);
  EXPECT_EQ(back->invite, "+&=%;#");
}

TEST(Invite, Parse) {
  const std::string not_invite = "not an emberlane invite link";
  const std::string k_missing = "invite link missing coord or invite";
  // A repeated key takes its first usable value: coord=first wins over coord=second, but a pair
  // with a bad escape (%zz) or a semicolon is dropped, so the later coord=c2 counts. The scheme
  // matches in any case, the host only as lower-case "join" without a port.
  struct Case {
    std::string link;
    std::string coord, invite;  // expected on success
    std::string error;          // expected error text, empty for success
  } cases[] = {
      {"emberlane://join?coord=c&invite=i", "c", "i", ""},
      {"EMBERLANE://join?coord=c&invite=i", "c", "i", ""},
      {"EmberLane://join?coord=c&invite=i", "c", "i", ""},
      {"emberlane://join/?invite=i&coord=c", "c", "i", ""},
      {"emberlane://join/some/path?coord=c&invite=i#frag", "c", "i", ""},
      {"emberlane://user:pw@join?coord=c&invite=i", "c", "i", ""},
      {"emberlane://join?coord=first&coord=second&invite=i", "first", "i", ""},
      {"emberlane://join?coord=c&invite=a+b%2Fc%3d", "c", "a b/c=", ""},
      {"emberlane://join?x&&coord=c&=v&invite=i", "c", "i", ""},
      {"emberlane://join?coord=%zz&coord=c2&invite=i", "c2", "i", ""},
      {"emberlane://join?coord=c;x&coord=c2&invite=i", "c2", "i", ""},
      {"emberlane://join?coord=c?d&invite=i", "c?d", "i", ""},
      {"emberlane://JOIN?coord=c&invite=i", "", "", not_invite},
      {"emberlane://join:80?coord=c&invite=i", "", "", not_invite},
      {"emberlane://join.example?coord=c&invite=i", "", "", not_invite},
      {"emberlane:join?coord=c&invite=i", "", "", not_invite},
      {"emberlane:///join?coord=c&invite=i", "", "", not_invite},
      {"http://join?coord=c&invite=i", "", "", not_invite},
      {"//join?coord=c&invite=i", "", "", not_invite},
      {"", "", "", not_invite},
      {"emberlane://join?coord=&invite=i", "", "", k_missing},
      {"emberlane://join?coord&invite=i", "", "", k_missing},
      {"emberlane://join?coord=c", "", "", k_missing},
      {"emberlane://join", "", "", k_missing},
      {"emberlane://join?coord=c;&invite=i", "", "", k_missing},
      {"emberlane://join?coord=c&invite=%2", "", "", k_missing},
      {"emberlane://join?coord=c#&invite=i", "", "", k_missing},
      {"://join?coord=c&invite=i", "", "", R"(parse "://join?coord=c&invite=i": missing protocol scheme)"},
      {"1x:join", "", "", R"(parse "1x:join": first path segment in URL cannot contain colon)"},
      {"emberlane://jo in?coord=c", "", "", R"(parse "emberlane://jo in?coord=c": invalid character " " in host name)"},
      {"emberlane://join:x?coord=c", "", "", R"(parse "emberlane://join:x?coord=c": invalid port ":x" after host)"},
      {"emberlane://[::1?coord=c", "", "", R"(parse "emberlane://[::1?coord=c": missing ']' in host)"},
      {"emberlane://jo%41in", "", "", R"(parse "emberlane://jo%41in": invalid URL escape "%41")"},
      {"emberlane://a b@join", "", "", R"(parse "emberlane://a b@join": invalid userinfo)"},
      {"emberlane://join/%zz?coord=c&invite=i", "", "",
       R"(parse "emberlane://join/%zz?coord=c&invite=i": invalid URL escape "%zz")"},
      {"emberlane://join?coord=c&invite=i#%4", "", "",
       R"(parse "emberlane://join?coord=c&invite=i#%4": invalid URL escape "%4")"},
      {"emberlane://join?coord=c\n&invite=i", "", "",
       R"(parse "emberlane://join?coord=c\n&invite=i": invalid control character in URL)"},
  };
  for (const auto& c : cases) {
    auto got = ParseInviteLink(c.link);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.link << ": " << got.error().message();
      EXPECT_EQ(got->coord, c.coord) << c.link;
      EXPECT_EQ(got->invite, c.invite) << c.link;
    } else {
      ASSERT_FALSE(got) << c.link;
      // URL syntax errors quote the link with control characters escaped, so a real newline in the
      // link appears as a backslash and an "n" in the expected text.
      EXPECT_EQ(got.error().message(), c.error) << c.link;
    }
  }
}

}  // namespace
}  // namespace emberlane::api
