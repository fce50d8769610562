// Member labels as the operator sets them: short, printable text. Labels
// end up on terminals (the peers listing) and in web pages, so the control
// and formatting characters that could move the cursor, hide text or turn
// its direction around are kept out.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace emberlane::coordinator {

inline constexpr size_t kMaxLabelChars = 64;

// What is wrong with label, or nothing when it may be set. The empty
// label is fine (it clears the operator's label).
std::optional<std::string> LabelProblem(std::string_view label);

// The text as it may be printed on a terminal: unchanged when it is
// printable, else in double quotes with every unprintable character
// written as \u{HEX}, every byte that is not UTF-8 as \xHH, and a
// backslash before quotes and backslashes.
std::string TerminalText(std::string_view text);

}  // namespace emberlane::coordinator
