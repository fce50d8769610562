/*
 * Checks the command-line parser and the duration texts. Most cases go through one helper that
 * declares three flags, parses an argument list and hands back either the values with the leftover
 * arguments or the parser's error. The tables then compare values, error texts and kinds exactly,
 * so rewording a message or the flag listing breaks them.
 */
#include "common/flags.h"

#include <gtest/gtest.h>

namespace emberlane {
namespace {

struct Parsed {
  std::string coord, invite;
  bool accept = false;
  std::vector<std::string> rest;
};

// The flags must be declared before Parse, which fills the values behind the returned pointers;
// they are read only after it succeeds. A parse error leaves through EMB_CHECK as the result.
Result<Parsed> ParseWith(std::vector<std::string> args) {
  FlagSet fs("join");
  auto* coord = fs.String("coord", "", "coordinator URL");
  auto* invite = fs.String("invite", "", "invite token");
  auto* accept = fs.Bool("accept", false, "record acceptance of the exit-operator consent");
  EMB_CHECK(fs.Parse(args));
  return Parsed{*coord, *invite, *accept, fs.Args()};
}

TEST(FlagSet, ParsesEveryForm) {
  struct Case {
    std::vector<std::string> args;
    std::string coord, invite;
    bool accept;
    std::vector<std::string> rest;
  } cases[] = {
      {{"-coord", "http://c", "-invite", "t"}, "http://c", "t", false, {}},
      {{"--coord=http://c", "--invite=t"}, "http://c", "t", false, {}},
      {{"-coord=", "-invite", "-x"}, "", "-x", false, {}},  // a value may start with "-"
      {{"-accept"}, "", "", true, {}},
      {{"--accept"}, "", "", true, {}},
      {{"-accept=false"}, "", "", false, {}},
      {{"-accept=T"}, "", "", true, {}},
      {{"-accept", "false"}, "", "", true, {"false"}},  // a boolean takes no separate value
      {{"-coord", "a", "extra", "-invite", "b"}, "a", "", false, {"extra", "-invite", "b"}},
      {{"--", "-accept"}, "", "", false, {"-accept"}},
      {{"-", "-accept"}, "", "", false, {"-", "-accept"}},
      {{}, "", "", false, {}},
  };
  // Parsing stops at the first argument that is no flag: after "-coord a extra", "-invite b" stays
  // in rest and invite stays empty. "--" also stops it but is dropped, while a lone "-" is kept.
  for (const auto& c : cases) {
    auto r = ParseWith(c.args);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->coord, c.coord);
    EXPECT_EQ(r->invite, c.invite);
    EXPECT_EQ(r->accept, c.accept);
    EXPECT_EQ(r->rest, c.rest);
  }
}

TEST(FlagSet, ReportsErrorsWithTheirTexts) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    ErrorKind kind;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope", ErrorKind::kInvalid},
      {{"--nope=1"}, "flag provided but not defined: -nope", ErrorKind::kInvalid},
      {{"-coord"}, "flag needs an argument: -coord", ErrorKind::kInvalid},
      {{"-accept=maybe"}, "invalid boolean value \"maybe\" for -accept: parse error", ErrorKind::kInvalid},
      {{"---coord"}, "bad flag syntax: ---coord", ErrorKind::kInvalid},
      {{"-=x"}, "bad flag syntax: -=x", ErrorKind::kInvalid},
      {{"-h"}, "flag: help requested", ErrorKind::kHelp},
      {{"--help"}, "flag: help requested", ErrorKind::kHelp},
  };
  // Unknown flags are reported with one dash and without their value, so "--nope=1" reads "-nope".
  // Help is an error too, but with a kind of its own that callers can tell from bad input.
  for (const auto& c : cases) {
    auto r = ParseWith(c.args);
    ASSERT_FALSE(r) << c.args[0];
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().kind(), c.kind);
  }
}

TEST(FlagSet, ListingIsSortedWithKindsAndDefaults) {
  FlagSet fs("up");
  fs.String("socks", "127.0.0.1:1080", "SOCKS5 listen address");
  fs.Bool("provide", false, "act as an exit");
  fs.String("exit", "", "exit peer ID");
  fs.Bool("v", false, "verbose");
  fs.Int("n", 3, "count");
  // The flags were declared in another order. Empty and false defaults are left out, string
  // defaults are quoted, and "-v" has its text on the same line.
  EXPECT_EQ(fs.Listing(),
            "Usage of up:\n"
            "  -exit string\n"
            "    \texit peer ID\n"
            "  -n int\n"
            "    \tcount (default 3)\n"
            "  -provide\n"
            "    \tact as an exit\n"
            "  -socks string\n"
            "    \tSOCKS5 listen address (default \"127.0.0.1:1080\")\n"
            "  -v\tverbose\n");
}

TEST(Duration, ParsesAndFormats) {
  using namespace std::chrono;
  EXPECT_EQ(*ParseDuration("1h2m3s"), hours(1) + minutes(2) + seconds(3));
  EXPECT_EQ(*ParseDuration("1.5s"), milliseconds(1500));
  EXPECT_EQ(*ParseDuration("0"), nanoseconds(0));
  // A number needs a unit; only a plain zero goes without one.
  EXPECT_FALSE(ParseDuration("12"));
  EXPECT_FALSE(ParseDuration("1x"));
  EXPECT_EQ(FormatDuration(seconds(90)), "1m30s");
  // Zero minutes and seconds are still written after an hour, while less than a second switches to
  // a smaller unit.
  EXPECT_EQ(FormatDuration(hours(24)), "24h0m0s");
  EXPECT_EQ(FormatDuration(milliseconds(500)), "500ms");
  EXPECT_EQ(FormatDuration(nanoseconds(0)), "0s");
}

}  // namespace
}  // namespace emberlane
