#include "common/log.h"

#include <gtest/gtest.h>

namespace emberlane {
namespace {

// Text from outside cannot end a log line, forge a second one or cut it short.
TEST(LogEscape, ControlBytesAndNonAsciiBecomeEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"example.org:443", "example.org:443"},
      {"a\nb", "a\\x0ab"},
      {"a\r\n2026/01/01 00:00:00 exit: proxying forged", "a\\x0d\\x0a2026/01/01 00:00:00 exit: proxying forged"},
      {std::string("cut\0here", 8), "cut\\x00here"},
      {"back\\slash", "back\\x5cslash"},
      {"\x7f\xc3\xa9", "\\x7f\\xc3\\xa9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(log::Escape(in), want);
}

}  // namespace
}  // namespace emberlane
