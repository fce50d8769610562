// The process log: standard error, one line per message, prefixed with the
// local date and time ("2006/01/02 15:04:05 message"). No levels.
#pragma once

#include <string>
#include <string_view>

namespace emberlane::log {

// Formats like printf and returns the text.
std::string Sprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes one log line. A message that already ends in a line feed gets no second one.
void Print(std::string_view message);
void Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Writes one log line and ends the process with status 1, without clean-up.
[[noreturn]] void Fatal(std::string_view message);
[[noreturn]] void Fatalf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// The line that Print would write for message at the current time (no I/O).
std::string FormatLine(std::string_view message);

// Text from outside (a peer, a client) made safe for a log line: control
// characters, bytes outside ASCII and the backslash become \xNN escapes,
// so such text can neither end a line, forge another one, nor cut it short.
// Printable ASCII is left as it is.
std::string Escape(std::string_view text);

}  // namespace emberlane::log
