/*
 * Pins down the JSON writer and reader byte by byte. The writer tests compare exact output for
 * quoting, for optional fields and for indentation. The reader tests parse a text into an Object
 * and then ask it for fields by name, which shows how keys are matched, how damaged string content
 * is repaired and which texts are refused. The last tests feed it extreme nesting and random
 * bytes, and read from an object whose content was moved away.
 */
#include "api/json.h"

#include <random>
#include <string>

#include <gtest/gtest.h>

namespace emberlane::api::json {
namespace {

// The writer appends to a string the caller owns. Starting from an empty one makes the result
// exactly the quoted text, both quotes included.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

TEST(JsonWrite, EscapesStrings) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "peer /ip4/1.2.3.4", R"("peer /ip4/1.2.3.4")"},
      {"html characters", "<a href=x>&", R"("\u003ca href=x\u003e\u0026")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"quote and backslash", "say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control characters", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"DEL stays", "\x7f", "\"\x7f\""},
      {"valid multi-byte stays", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      {"valid U+FFFD stays", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"stray byte", "a\xff" "b", R"("a\ufffdb")"},
      {"truncated sequence", "\xe2\x82" "a", R"("\ufffd\ufffda")"},
      {"truncated at end", "a\xc3", R"("a\ufffd")"},
      {"encoded surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong", "\xc0\xaf", R"("\ufffd\ufffd")"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quoted(c.in), c.want) << c.name;
}

TEST(JsonWrite, ObjectWriterOmitsOnlyEmptyOptionalFields) {
  // An absent list and an empty one are different values: Strings writes null for the first and []
  // for the second, while StringsIfNotEmpty leaves both out.
  std::optional<std::vector<std::string>> absent, empty = std::vector<std::string>{},
                                                  one = std::vector<std::string>{"x"};
  std::string got = ObjectWriter()
                        .Strings("absent", absent)
                        .Strings("empty", empty)
                        .StringsIfNotEmpty("absent_opt", absent)
                        .StringsIfNotEmpty("empty_opt", empty)
                        .StringsIfNotEmpty("one_opt", one)
                        .StringIfNotEmpty("s", "")
                        .BoolIfTrue("b", false)
                        .IntIfNotZero("i", 0)
                        .Int("min", INT64_MIN)
                        .Raw("raw", "{\"k\":1}")
                        .Finish();
  // Fields appear in the order of the calls. The raw value goes in unquoted, so its caller must
  // pass valid JSON.
  EXPECT_EQ(got, R"({"absent":null,"empty":[],"one_opt":["x"],"min":-9223372036854775808,"raw":{"k":1}})");
  EXPECT_EQ(ObjectWriter().Finish(), "{}");
}

TEST(JsonWrite, IndentMatchesTheStoredFileLayout) {
  // The first value holds commas, brackets and an escaped quote inside a string. Indent has to
  // track where strings end, or it would break lines in the middle of this one. Empty lists and
  // objects stay on one line.
  std::string compact =
      R"({"a":"x,{}[]\"y","relay":{"peer_id":"","addrs":null},"empty":[],"obj":{},"list":[1,{"k":[]}]})";
  std::string want = "{\n"
                     "  \"a\": \"x,{}[]\\\"y\",\n"
                     "  \"relay\": {\n"
                     "    \"peer_id\": \"\",\n"
                     "    \"addrs\": null\n"
                     "  },\n"
                     "  \"empty\": [],\n"
                     "  \"obj\": {},\n"
                     "  \"list\": [\n"
                     "    1,\n"
                     "    {\n"
                     "      \"k\": []\n"
                     "    }\n"
                     "  ]\n"
                     "}";
  EXPECT_EQ(Indent(compact, "", "  "), want);
  // The prefix goes in front of each line but the first, followed by one indent per level: the "1"
  // at depth two gets ">" and two tabs.
  EXPECT_EQ(Indent(R"({"a":[1]})", ">", "\t"), "{\n>\t\"a\": [\n>\t\t1\n>\t]\n>}");
  EXPECT_EQ(Indent("{}", "", "  "), "{}");
}

TEST(JsonRead, ReadModes) {
  // Reading the first value stops where that value ends, so even a malformed tail such as "[1,"
  // does no harm. Reading the whole text allows nothing but blanks after it. A bare null passes in
  // both modes as an object without fields.
  struct Case {
    std::string text;
    bool first_ok, whole_ok;
  } cases[] = {
      {R"({"peer_id":"a"})", true, true},
      {" \t\r\n{\"peer_id\":\"a\"} \n", true, true},
      {R"({"peer_id":"a"}garbage)", true, false},
      {R"({"peer_id":"a"}{"peer_id":"b"})", true, false},
      {R"({"peer_id":"a"} [1,)", true, false},
      {"null", true, true},
      {"", false, false},
      {"   ", false, false},
      {"[]", false, false},
      {"\"text\"", false, false},
      {"123", false, false},
      {"{\"peer_id\":\"a\"", false, false},
      {"{'peer_id':'a'}", false, false},
      {"{\"a\":1,}", false, false},
      {"{\"a\":01}", false, false},
      {"{\"a\":\"\x01\"}", false, false},
  };
  for (const auto& c : cases) {
    auto first = Object::Parse(c.text, /*whole=*/false);
    auto whole = Object::Parse(c.text, /*whole=*/true);
    EXPECT_EQ(first.has_value(), c.first_ok) << c.text;
    EXPECT_EQ(whole.has_value(), c.whole_ok) << c.text;
    if (first) {
      std::string peer;
      ASSERT_TRUE(first->String("peer_id", peer));
      EXPECT_EQ(peer, c.text == "null" ? "" : "a") << c.text;
    }
    if (!whole) {
      // Searching backwards from position 0 can only match at the start, so this is a prefix test.
      EXPECT_EQ(whole.error().message().rfind("json: ", 0), 0u) << whole.error().message();
    }
  }
}

TEST(JsonRead, KeyMatching) {
  // Three rules decide between competing keys. An exact spelling beats one that differs in case,
  // wherever it stands. Among exact duplicates the last wins ("two"), but among keys that match
  // only by folding the first does ("first").
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"PEER_ID":"upper"})", "upper"},
      {R"({"Peer_Id":"mixed"})", "mixed"},
      {R"({"peer_id":"exact","PEER_ID":"upper"})", "exact"},
      {R"({"PEER_ID":"upper","peer_id":"exact"})", "exact"},
      {R"({"Peer_ID":"first","PEER_ID":"second"})", "first"},
      {R"({"peer_id":"one","peer_id":"two"})", "two"},
      {R"({"peer_id ":"spaced"})", ""},
      {R"({"peerid":"short"})", ""},
      {R"({"other":"x"})", ""},
  };
  for (const auto& c : cases) {
    auto obj = Object::Parse(c.text, true);
    ASSERT_TRUE(obj) << c.text;
    std::string got;
    ASSERT_TRUE(obj->String("peer_id", got));
    EXPECT_EQ(got, c.want) << c.text;
  }
  // KELVIN SIGN folds onto "k" and LONG S onto "s"; other non-ASCII does not.
  auto obj = Object::Parse(
      "{\"\xe2\x84\xaa" "ey\":\"kelvin\",\"\xc5\xbf" "et\":\"long s\",\"\xc3\xa9\":\"e\"}", true);
  ASSERT_TRUE(obj);
  std::string k, s, e;
  ASSERT_TRUE(obj->String("key", k));
  ASSERT_TRUE(obj->String("set", s));
  // Asking for "e" must not find "é". A missing key is no error, so the call succeeds and the
  // string stays empty.
  ASSERT_TRUE(obj->String("e", e));
  EXPECT_EQ(k, "kelvin");
  EXPECT_EQ(s, "long s");
  EXPECT_EQ(e, "");
}

TEST(JsonRead, LenientStringContent) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"{\"s\":\"a\xff" "b\"}", "a\xef\xbf\xbd" "b"},
      {R"({"s":"\ud83d\ude00"})", "\xf0\x9f\x98\x80"},
      {R"({"s":"x\ud800y"})", "x\xef\xbf\xbdy"},
      {R"({"s":"\udc00\ud800\u0041"})", "\xef\xbf\xbd\xef\xbf\xbd" "A"},
      {R"({"s":"\\ud800"})", "\\ud800"},
      {R"({"s":"\u003c\u2028\/"})", "<\xe2\x80\xa8/"},
  };
  for (const auto& c : cases) {
    auto obj = Object::Parse(c.text, true);
    ASSERT_TRUE(obj) << c.text << ": " << obj.error().message();
    std::string got;
    ASSERT_TRUE(obj->String("s", got));
    EXPECT_EQ(got, c.want) << c.text;
  }
  // An invalid byte outside a string stays a syntax error.
  EXPECT_FALSE(Object::Parse("{\"s\":\xff}", true));
}

TEST(JsonRead, HostileInputFailsCleanly) {
  // Deep nesting inside an ignored key is fine up to the limit and refused beyond it.
  std::string ok = "{\"x\":" + std::string(5000, '[') + std::string(5000, ']') + "}";
  EXPECT_TRUE(Object::Parse(ok, true));
  // The brackets are never closed either, so the message shows that the depth limit stops the
  // parser before it reaches the end of the text.
  auto deep = Object::Parse(std::string(200000, '['), false);
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message(), "json: exceeded max depth");
  EXPECT_FALSE(Object::Parse(std::string(200000, '{'), false));
  EXPECT_FALSE(Object::Parse(std::string(100000, '"'), true));

  // Random bytes drawn mostly from JSON's own alphabet.
  const std::string alphabet = "{}[]\":,0123456789.eE+-tnfalsrue\\u \xff\xc3";
  // A fixed seed gives the same 20000 texts on each run, so a failure can be repeated. Lengths run
  // from 0 to 39 bytes.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string text(rng() % 40, ' ');
    for (char& c : text) c = alphabet[rng() % alphabet.size()];
    // Even rounds read the whole text, odd ones only the first value. No result is compared: the
    // test is about getting through without a crash or a hang, including the field lookup on texts
    // that happen to parse.
    auto obj = Object::Parse(text, i % 2 == 0);
    if (obj) {
      std::string s;
      (void)obj->String("a", s);
    }
  }
}

TEST(JsonRead, MovedFromObjectReadsAsEmpty) {
  auto obj = Object::Parse(R"({"a":"x"})", true);
  ASSERT_TRUE(obj);
  // Object promises more than a usual moved-from value: the old one can still be queried and acts
  // like an object without fields, while the new one owns the content.
  Object moved = std::move(*obj);
  std::string got;
  EXPECT_TRUE(obj->String("a", got));
  EXPECT_EQ(got, "");
  EXPECT_TRUE(moved.String("a", got));
  EXPECT_EQ(got, "x");
}

}  // namespace
}  // namespace emberlane::api::json
