#include "coordinator/label.h"

#include <cstdint>
#include <cstdio>

namespace emberlane::coordinator {
namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the
// bytes there are not UTF-8 (overlong forms and surrogates included).
size_t DecodeOne(std::string_view s, size_t i, uint32_t* cp) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  uint8_t c = b(0);
  size_t n;
  uint32_t v, min;
  if (c < 0x80) {
    *cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(k) & 0x3F);
  }
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

// Control characters, and the formatting characters that change how the
// text around them shows: zero-width ones, direction marks and overrides,
// the line and paragraph separators, invisible operators, the byte order
// mark.
bool Unprintable(uint32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
         (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF ||
         (cp >= 0xFFF9 && cp <= 0xFFFB);
}

std::string Hex(uint32_t v, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%0*X", digits, v);
  return buf;
}

}  // namespace

std::optional<std::string> LabelProblem(std::string_view label) {
  size_t chars = 0;
  for (size_t i = 0; i < label.size(); ++chars) {
    uint32_t cp = 0;
    size_t n = DecodeOne(label, i, &cp);
    if (n == 0) return "not UTF-8 text";
    if (Unprintable(cp)) return "holds the unprintable character U+" + Hex(cp, 4);
    i += n;
  }
  if (chars > kMaxLabelChars) return "longer than " + std::to_string(kMaxLabelChars) + " characters";
  return std::nullopt;
}

std::string TerminalText(std::string_view text) {
  bool clean = true;
  for (size_t i = 0; i < text.size() && clean;) {
    uint32_t cp = 0;
    size_t n = DecodeOne(text, i, &cp);
    clean = n != 0 && !Unprintable(cp);
    i += n;
  }
  if (clean) return std::string(text);
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = 0;
    size_t n = DecodeOne(text, i, &cp);
    if (n == 0) {
      out += "\\x" + Hex(static_cast<uint8_t>(text[i]), 2);
      ++i;
      continue;
    }
    if (Unprintable(cp)) {
      out += "\\u{" + Hex(cp, 4) + "}";
    } else {
      if (cp == '"' || cp == '\\') out += '\\';
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out + "\"";
}

}  // namespace emberlane::coordinator
