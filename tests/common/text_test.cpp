/*
 * Compares two string escapers with exact expected output: Quote wraps text in double quotes and
 * spells out what a reader could not see, and HTMLEscape turns markup into entities.
 */
#include "common/text.h"

#include <string>

#include <gtest/gtest.h>

namespace emberlane {
namespace {

TEST(Quote, EscapesWhatAReaderCouldNotSee) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"plain", "abc", "\"abc\""},
      {"empty", "", "\"\""},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\""},
      {"named controls", "\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {"other controls", std::string("\x01\x7f", 2) + std::string(1, '\0'), "\"\\x01\\x7f\\x00\""},
      {"printable UTF-8 stays", "gr\xC3\xBC\xC3\x9F", "\"gr\xC3\xBC\xC3\x9F\""},
      {"invisible space", "a\xC2\xA0" "b", "\"a\\u00a0b\""},
      {"line separator", "\xE2\x80\xA8", "\"\\u2028\""},
      {"invalid bytes", "\xFF\xC3", "\"\\xff\\xc3\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.name;
}

// The NUL is appended as a string of its own, since a plain literal would end there; U+FFFD
// replaces it.
TEST(HTMLEscape, EscapesMarkupAndNul) {
  EXPECT_EQ(HTMLEscape(std::string("<a href='x'>&\"</a>") + std::string(1, '\0')),
            "&lt;a href=&#39;x&#39;&gt;&amp;&#34;&lt;/a&gt;\xEF\xBF\xBD");
}

}  // namespace
}  // namespace emberlane
