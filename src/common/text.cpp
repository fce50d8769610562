/*
 * Escapes text for HTML, quotes it for messages and compares ASCII without case. Quote walks its
 * input with DecodeRune and picks a form for each code point; where DecodeRune reports 0 it
 * escapes a single byte and resumes at the next one, so invalid input never stops it.
 */
#include "common/text.h"

#include <cstdint>

namespace emberlane {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Characters that are not worth showing raw in an error text: controls,
// the C1 block and the common invisible spaces and format characters.
bool IsPrintable(uint32_t r) {
  if (r < 0x20 || r == 0x7f) return false;
  if (r >= 0x80 && r <= 0xa0) return false;
  if (r == 0xad || r == 0x1680 || r == 0x3000 || r == 0xfeff) return false;
  if (r >= 0x2000 && r <= 0x200f) return false;
  if (r >= 0x2028 && r <= 0x202f) return false;
  if (r >= 0x205f && r <= 0x206f) return false;
  if (r >= 0xfff9 && r <= 0xfffb) return false;
  return true;
}

}  // namespace

// Works byte by byte, which leaves UTF-8 intact: the bytes of a multi-byte sequence are all 0x80
// or above and match no case.
void AppendHTMLEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&':
        out.append("&amp;");
        break;
      case '<':
        out.append("&lt;");
        break;
      case '>':
        out.append("&gt;");
        break;
      case '"':
        out.append("&#34;");
        break;
      case '\'':
        out.append("&#39;");
        break;
      case '\0':
        out.append("\xEF\xBF\xBD");
        break;
      default:
        out.push_back(c);
    }
  }
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendHTMLEscaped(out, s);
  return out;
}

// Only A to Z are folded; other bytes must be identical, so non-ASCII letters that differ in case
// compare unequal.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Needs i < s.size(). The lead byte gives the length and the top bits, and each further byte adds
// six: E2 82 AC starts at 0x2, goes to 0x82 and ends as 0x20AC, length 3. After a return of 0, r
// holds nothing usable.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& r) {
  auto b0 = static_cast<uint8_t>(s[i]);
  if (b0 < 0x80) {
    r = b0;
    return 1;
  }
  size_t n;
  // Bounds for the second byte only, narrowed below for some lead bytes. E0 80 80 fails because
  // 0x80 is under 0xa0; later bytes may take the full range 0x80 to 0xbf.
  uint8_t lo = 0x80, hi = 0xbf;
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
    r = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    r = b0 & 0x0f;
    if (b0 == 0xe0) lo = 0xa0;  // overlong
    if (b0 == 0xed) hi = 0x9f;  // surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    r = b0 & 0x07;
    if (b0 == 0xf0) lo = 0x90;  // overlong
    if (b0 == 0xf4) hi = 0x8f;  // above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the loop, which reads up to s[i + n - 1].
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto b = static_cast<uint8_t>(s[i + k]);
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) return 0;
    r = (r << 6) | (b & 0x3f);
  }
  return n;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    uint32_t r;
    size_t n = DecodeRune(s, i, r);
    if (n == 0) {
      auto b = static_cast<uint8_t>(s[i]);
      out.append("\\x").append(1, kLowerHex[b >> 4]).append(1, kLowerHex[b & 0xf]);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (IsPrintable(r)) {
      out.append(s.substr(i, n));
    } else {
      switch (r) {
        case '\a': out.append("\\a"); break;
        case '\b': out.append("\\b"); break;
        case '\f': out.append("\\f"); break;
        case '\n': out.append("\\n"); break;
        case '\r': out.append("\\r"); break;
        case '\t': out.append("\\t"); break;
        case '\v': out.append("\\v"); break;
        default: {
          int digits;
          // The \x form stays unambiguous: here its value is below 0x80, while an invalid byte,
          // escaped above, is at least 0x80.
          if (r < 0x20 || r == 0x7f) {
            out.append("\\x");
            digits = 2;
          } else if (r < 0x10000) {
            out.append("\\u");
            digits = 4;
          } else {
            out.append("\\U");
            digits = 8;
          }
          for (int k = digits - 1; k >= 0; --k) out.push_back(kLowerHex[(r >> (4 * k)) & 0xf]);
        }
      }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

}  // namespace emberlane
