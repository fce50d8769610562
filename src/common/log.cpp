/*
 * Formats messages with printf rules, stamps each with the local time and writes it to standard
 * error. Print and Fatal both build the line through FormatLine and hand it to WriteAll, whose
 * mutex keeps lines from different threads whole. Escape stands apart: nothing here applies it, so
 * callers pass outside text through it themselves.
 */
#include "common/log.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

namespace emberlane::log {
namespace {

std::string VFormat(const char* fmt, va_list ap) {
  va_list copy;
  // The first vsnprintf uses up the list it is given, so it gets a copy and ap stays fresh for a
  // second pass.
  va_copy(copy, ap);
  char small[256];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  // n leaves out the terminator: 255 characters still fit in small, 256 take the second pass.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
  return out;
}

std::mutex& WriteMutex() {
  static std::mutex mu;
  return mu;
}

void WriteAll(const std::string& line) {
  std::lock_guard<std::mutex> lock(WriteMutex());
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

std::string Sprintf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VFormat(fmt, ap);
  va_end(ap);
  return s;
}

std::string Escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    // Escaping the backslash too keeps the result unambiguous: a line feed becomes \x0a, while a
    // typed \x0a becomes \x5cx0a.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out.push_back(static_cast<char>(c));
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    }
  }
  return out;
}

std::string FormatLine(std::string_view message) {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line(stamp);
  line.append(message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

void Print(std::string_view message) { WriteAll(FormatLine(message)); }

void Printf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VFormat(fmt, ap);
  va_end(ap);
  Print(s);
}

void Fatal(std::string_view message) {
  std::fflush(nullptr);  // what was printed before stays printed
  WriteAll(FormatLine(message));
  // Skips static destructors and atexit handlers, and need not flush stdio, hence the fflush
  // above.
  std::_Exit(1);
}

void Fatalf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string s = VFormat(fmt, ap);
  va_end(ap);
  Fatal(s);
}

}  // namespace emberlane::log
