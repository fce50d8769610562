/*
 * Defines typed flags, fills them from a list of arguments and prints their usage text. Each
 * definition stores a Flag in flags_ and hands out a pointer to its heap-held value; Parse later
 * writes through the same storage, so callers define first, parse next and read their pointers
 * last. Parse finds names and values, and SetValue converts the text by the flag's kind.
 * ParseDuration and FormatDuration turn durations into nanoseconds and back, and also serve the
 * duration flags and their listed defaults.
 */
#include "common/flags.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/text.h"

namespace emberlane {

// The value lives in its own allocation, so the pointer stays good when the Flag is moved into the
// map. Each name must be defined once: a second definition replaces the Flag and frees the value
// that the first pointer refers to.
std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  Flag f{Kind::kString, std::move(usage), def, std::make_unique<std::string>(def), {}, {}, {}};
  auto* p = f.s.get();
  flags_[name] = std::move(f);
  return p;
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  Flag f{Kind::kBool, std::move(usage), def ? "true" : "false", {}, std::make_unique<bool>(def), {}, {}};
  auto* p = f.b.get();
  flags_[name] = std::move(f);
  return p;
}

int64_t* FlagSet::Int(const std::string& name, int64_t def, std::string usage) {
  Flag f{Kind::kInt, std::move(usage), std::to_string(def), {}, {}, std::make_unique<int64_t>(def), {}};
  auto* p = f.i.get();
  flags_[name] = std::move(f);
  return p;
}

std::chrono::nanoseconds* FlagSet::Duration(const std::string& name, std::chrono::nanoseconds def,
                                            std::string usage) {
  // The default is kept as text for Listing, so 90 seconds is listed as "1m30s".
  Flag f{Kind::kDuration, std::move(usage), FormatDuration(def), {}, {}, {},
         std::make_unique<std::chrono::nanoseconds>(def)};
  auto* p = f.d.get();
  flags_[name] = std::move(f);
  return p;
}

bool FlagSet::IsSet(const std::string& name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.set;
}

namespace {

// Takes exactly these spellings; "yes" or "tRUE" is a parse error.
Result<bool> ParseBool(const std::string& v) {
  static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (const char* t : kTrue)
    if (v == t) return true;
  for (const char* f : kFalse)
    if (v == f) return false;
  return Fail("parse error");
}

Result<int64_t> ParseInt(const std::string& v) {
  if (v.empty()) return Fail("parse error");
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise be taken for a new one.
  errno = 0;
  char* end = nullptr;
  // Base 0 lets the prefix choose: "0x10" is 16 and "010" is 8. In "08" the octal reading stops at
  // the 8, and the check of end rejects it.
  long long n = std::strtoll(v.c_str(), &end, 0);
  if (*end != '\0') return Fail("parse error");
  if (errno == ERANGE) return Fail("value out of range");
  return static_cast<int64_t>(n);
}

}  // namespace

// Converts value and stores it in the one pointer that belongs to f.kind. On a conversion error
// the flag keeps its earlier value and set stays as it was.
Result<void> FlagSet::SetValue(const std::string& name, Flag& f, const std::string& value) {
  switch (f.kind) {
    case Kind::kString:
      *f.s = value;
      break;
    case Kind::kBool: {
      auto b = ParseBool(value);
      if (!b) return Fail("invalid boolean value " + Quote(value) + " for -" + name + ": " + b.error().message(), ErrorKind::kInvalid);
      *f.b = *b;
      break;
    }
    case Kind::kInt: {
      auto i = ParseInt(value);
      if (!i) return Fail("invalid value " + Quote(value) + " for flag -" + name + ": " + i.error().message(), ErrorKind::kInvalid);
      *f.i = *i;
      break;
    }
    case Kind::kDuration: {
      auto d = ParseDuration(value);
      if (!d) return Fail("invalid value " + Quote(value) + " for flag -" + name + ": parse error", ErrorKind::kInvalid);
      *f.d = *d;
      break;
    }
  }
  f.set = true;
  return {};
}

// Applies flags from left to right, so the last of a repeated flag wins. On an error the flags
// before it keep their new values and rest_ stays empty.
Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An empty argument or a lone "-" is an ordinary argument and ends the flags.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags and is consumed
        ++i;
        break;
      }
    }
    std::string body = a.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Fail("bad flag syntax: " + a, ErrorKind::kInvalid);
    }
    std::string name = body;
    std::string value;
    bool has_value = false;
    // Splits at the first '=', so "-o=a=b" gives the name "o" and the value "a=b".
    if (auto eq = body.find('='); eq != std::string::npos) {
      name = body.substr(0, eq);
      value = body.substr(eq + 1);
      has_value = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Looked at only after the lookup has failed, so a program may define its own "h" or "help".
      if (name == "help" || name == "h") return Fail("flag: help requested", ErrorKind::kHelp);
      return Fail("flag provided but not defined: -" + name, ErrorKind::kInvalid);
    }
    Flag& f = it->second;
    // A boolean does not take the next argument: in "-v false" v becomes true and "false" starts
    // the remaining arguments. Only "-v=false" turns it off.
    if (f.kind == Kind::kBool) {
      if (has_value) {
        EMB_CHECK(SetValue(name, f, value));
      } else {
        *f.b = true;
        f.set = true;
      }
      continue;
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Fail("flag needs an argument: -" + name, ErrorKind::kInvalid);
      // Taken as it stands, even with a leading dash, so "-n -5" gives n the value -5.
      value = args[++i];
    }
    EMB_CHECK(SetValue(name, f, value));
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

void FlagSet::ParseOrExit(const std::vector<std::string>& args) {
  auto r = Parse(args);
  if (r) return;
  std::string out;
  if (!r.error().is(ErrorKind::kHelp)) out = r.error().message() + "\n";
  out += Listing();
  // Flushes earlier normal output first, so that it comes before the error text when both streams
  // go to the same place.
  std::fflush(stdout);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
  std::exit(r.error().is(ErrorKind::kHelp) ? 0 : 2);
}

std::string FlagSet::Listing() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    std::string line = "  -" + name;
    const char* kind = "";
    switch (f.kind) {
      case Kind::kString: kind = "string"; break;
      case Kind::kInt: kind = "int"; break;
      case Kind::kDuration: kind = "duration"; break;
      case Kind::kBool: break;
    }
    if (*kind) line.append(" ").append(kind);
    // A one-letter boolean fits on its own line's tab stop.
    if (line.size() <= 4) {
      line += "\t";
    } else {
      line += "\n    \t";
    }
    for (char c : f.usage) {
      line += c;
      // Further lines of a usage text are indented to line up with the first.
      if (c == '\n') line += "    \t";
    }
    bool zero = f.def_text.empty() || f.def_text == "false" || f.def_text == "0" || f.def_text == "0s";
    if (!zero) {
      if (f.kind == Kind::kString) {
        line += " (default " + Quote(f.def_text) + ")";
      } else {
        line += " (default " + f.def_text + ")";
      }
    }
    out += line + "\n";
  }
  return out;
}

// Adds up number and unit pairs: "1h30m" is 1 * 3600e9 + 30 * 60e9 = 5.4e12 nanoseconds. Only "0",
// with or without a sign, may go without a unit.
Result<std::chrono::nanoseconds> ParseDuration(const std::string& in) {
  std::string s = in;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s = s.substr(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail("time: invalid duration " + Quote(in));
  long double total = 0;
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    if (start == i) return Fail("time: invalid duration " + Quote(in));
    long double num = std::strtold(s.substr(start, i - start).c_str(), nullptr);
    size_t ustart = i;
    while (i < s.size() && !((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
    // The unit is everything up to the next digit or dot, so in "1h 30m" it is "h " with the
    // space, which is refused.
    std::string unit = s.substr(ustart, i - ustart);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") mult = 1e3;
    else if (unit == "ms") mult = 1e6;
    else if (unit == "s") mult = 1e9;
    else if (unit == "m") mult = 60e9;
    else if (unit == "h") mult = 3600e9;
    else if (unit.empty()) return Fail("time: missing unit in duration " + Quote(in));
    else return Fail("time: unknown unit " + Quote(unit) + " in duration " + Quote(in));
    total += num * mult;
  }
  // Checked before the conversion, as llround has no defined result for a value beyond its range.
  // The bound lies just under the int64_t maximum of about 9.223e18.
  if (total > 9.2e18L) return Fail("time: invalid duration " + Quote(in));
  auto ns = static_cast<int64_t>(std::llround(total));
  return std::chrono::nanoseconds(neg ? -ns : ns);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign = ns < 0 ? "-" : "";
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-ns) : static_cast<uint64_t>(ns);
  char buf[64];
  if (u < 1000000000ULL) {
    // Below one second: the largest unit that keeps a whole part.
    const char* unit = "ns";
    double v = static_cast<double>(u);
    if (u >= 1000000ULL) { unit = "ms"; v /= 1e6; }
    else if (u >= 1000ULL) { unit = "\xc2\xb5s"; v /= 1e3; }
    // %.9g drops trailing zeros: 1500000 ns becomes 1.5 and prints as "1.5ms".
    std::snprintf(buf, sizeof buf, "%.9g%s", v, unit);
    return sign + buf;
  }
  uint64_t h = u / 3600000000000ULL;
  u %= 3600000000000ULL;
  uint64_t m = u / 60000000000ULL;
  u %= 60000000000ULL;
  double s = static_cast<double>(u) / 1e9;
  std::string out = sign;
  if (h) out += std::to_string(h) + "h";
  // Minutes follow hours even when they are zero, so 3605 seconds reads "1h0m5s".
  if (h || m) out += std::to_string(m) + "m";
  std::snprintf(buf, sizeof buf, "%.9g", s);
  out += std::string(buf) + "s";
  return out;
}

}  // namespace emberlane
