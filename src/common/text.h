// Small text helpers shared by every package: escaping for HTML and
// comparing ASCII without regard to case.
#pragma once

#include <string>
#include <string_view>

namespace emberlane {

// Appends s escaped for an HTML text node or a quoted attribute value: the
// five markup characters become references, and NUL (which browsers treat
// inconsistently) becomes U+FFFD.
void AppendHTMLEscaped(std::string& out, std::string_view s);
std::string HTMLEscape(std::string_view s);

// a and b equal when ASCII letters are folded to lower case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace emberlane
