// Small text helpers shared by every package: escaping for HTML, quoting
// for messages, UTF-8 decoding and comparing ASCII without regard to case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace emberlane {

// Appends s escaped for an HTML text node or a quoted attribute value: the
// five markup characters become references, and NUL (which browsers treat
// inconsistently) becomes U+FFFD.
void AppendHTMLEscaped(std::string& out, std::string_view s);
std::string HTMLEscape(std::string_view s);

// s in double quotes for an error text or a log line, as Go's %q writes it:
// '"', '\\' and every unprintable character or invalid byte escaped (\n,
// \x01, \u00a0).
std::string Quote(std::string_view s);

// Decodes one UTF-8 sequence at s[i] into r and returns its length; returns
// 0 when the byte at s[i] does not start a valid sequence (overlong forms,
// surrogates, code points above U+10FFFF and truncated sequences).
size_t DecodeRune(std::string_view s, size_t i, uint32_t& r);

// a and b equal when ASCII letters are folded to lower case.
bool EqualFoldASCII(std::string_view a, std::string_view b);

}  // namespace emberlane
