/*
 * Converts IPv4 addresses between dotted text and integers with the first part in the top byte,
 * turns an offset into a member's address, and cuts the host out of a URL. The IPv4 parsers accept
 * one strict spelling and nothing else.
 */
#include "coordinator/netaddr.h"

namespace emberlane::coordinator {
namespace {

// A decimal number without sign or leading zeros, at most max.
std::optional<uint32_t> ParseDecimal(std::string_view s, uint32_t max) {
  // Three digits at most keep v below 1000, so the sum cannot overflow before the check against
  // max.
  if (s.empty() || s.size() > 3 || (s.size() > 1 && s[0] == '0')) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > max) return std::nullopt;
  return v;
}

}  // namespace

std::optional<uint32_t> ParseIPv4(std::string_view text) {
  uint32_t addr = 0;
  for (int part = 0; part < 4; ++part) {
    size_t dot = text.find('.');
    // A dot must follow each of the first three parts and not the fourth: "1.2.3" and "1.2.3.4.5"
    // both fail here.
    if ((part < 3) != (dot != std::string_view::npos)) return std::nullopt;
    auto v = ParseDecimal(text.substr(0, dot), 255);
    if (!v) return std::nullopt;
    addr = (addr << 8) | *v;
    text = part < 3 ? text.substr(dot + 1) : std::string_view();
  }
  return addr;
}

std::string FormatIPv4(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." + std::to_string((a >> 8) & 0xff) +
         "." + std::to_string(a & 0xff);
}

bool IsIPv4Prefix(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  return ParseIPv4(text.substr(0, slash)) && ParseDecimal(text.substr(slash + 1), 32);
}

std::optional<std::string> VirtualIPAt(uint32_t offset) {
  if (offset == 0 || offset >= kVirtualSize - 1) return std::nullopt;
  uint32_t last = offset & 0xff;
  if (last == 0 || last == 0xff) return std::nullopt;
  return FormatIPv4(kVirtualBase + offset);
}

std::string URLHost(std::string_view url) {
  std::string_view s = url;
  auto scheme = s.find("://");
  if (scheme == std::string_view::npos) return {};
  s.remove_prefix(scheme + 3);
  s = s.substr(0, s.find_first_of("/?#"));
  // The last '@' ends the user part, so an '@' inside a password does not cut the host short.
  if (auto at = s.rfind('@'); at != std::string_view::npos) s.remove_prefix(at + 1);
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    return close == std::string_view::npos ? std::string() : std::string(s.substr(1, close - 1));
  }
  return std::string(s.substr(0, s.find(':')));
}

}  // namespace emberlane::coordinator
