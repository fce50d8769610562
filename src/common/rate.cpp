/*
 * Converts between rate texts and whole bytes per second, with 0 standing for no limit. ParseRate
 * splits the text into number and unit and multiplies by the unit's factor; FormatRate writes
 * decimal units only, so a rate given in KiB comes back in another spelling.
 */
#include "common/rate.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace emberlane {

Result<int64_t> ParseRate(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return 0;
  if (s.size() >= 2 && s.substr(s.size() - 2) == "/s") s.remove_suffix(2);
  size_t i = 0;
  while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.')) ++i;
  // Only digits and dots get here, so strtod meets no sign, exponent or hex form. "1.5GB/s" splits
  // into 1.5 and GB, giving 1500000000.
  std::string number(s.substr(0, i));
  std::string_view unit = s.substr(i);
  auto bad = [&] { return Fail("invalid rate \"" + std::string(text) + "\" (for example 20MB/s)", ErrorKind::kInvalid); };
  if (number.empty() || std::count(number.begin(), number.end(), '.') > 1 || number == ".") return bad();
  double value = std::strtod(number.c_str(), nullptr);
  static const std::pair<std::string_view, double> kUnits[] = {
      {"", 1},          {"B", 1},          {"K", 1e3},        {"KB", 1e3},     {"M", 1e6},
      {"MB", 1e6},      {"G", 1e9},        {"GB", 1e9},       {"KiB", 1024.0}, {"MiB", 1048576.0},
      {"GiB", 1073741824.0}, {"k", 1e3},   {"kB", 1e3},
  };
  for (const auto& [name, factor] : kUnits) {
    if (unit != name) continue;
    double r = value * factor;
    // The bound lies just under the int64_t maximum, about 9.22e18, so llround cannot overflow.
    if (!std::isfinite(r) || r >= 9e18) return bad();
    if (r > 0 && r < 1) return bad();  // would round to no limit at all
    return static_cast<int64_t>(std::llround(r));
  }
  return bad();
}

std::string FormatRate(int64_t r) {
  if (r <= 0) return "0";
  char buf[32];
  // A unit is used only when two decimals suffice: 1500000000 gives "1.5GB/s", while 1234567 falls
  // through to "1234567B/s".
  if (r >= 1000000000 && r % 10000000 == 0) {
    std::snprintf(buf, sizeof buf, "%gGB/s", static_cast<double>(r) / 1e9);
  } else if (r >= 1000000 && r % 10000 == 0) {
    std::snprintf(buf, sizeof buf, "%gMB/s", static_cast<double>(r) / 1e6);
  } else if (r >= 1000 && r % 10 == 0) {
    std::snprintf(buf, sizeof buf, "%gKB/s", static_cast<double>(r) / 1e3);
  } else {
    std::snprintf(buf, sizeof buf, "%lldB/s", static_cast<long long>(r));
  }
  return buf;
}

}  // namespace emberlane
