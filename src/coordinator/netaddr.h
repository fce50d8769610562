// The IPv4 texts the coordinator hands out and checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace emberlane::coordinator {

// Members' virtual IPs come from 100.64.0.0/10 (shared address space,
// RFC 6598), which the mesh routes.
inline constexpr uint32_t kVirtualBase = 0x64400000;  // 100.64.0.0
inline constexpr int kVirtualPrefixBits = 10;
inline constexpr uint32_t kVirtualSize = 1u << (32 - kVirtualPrefixBits);

// Dotted-decimal IPv4 text, four decimal parts of 0 to 255 without leading
// zeros; nullopt for anything else.
std::optional<uint32_t> ParseIPv4(std::string_view text);
std::string FormatIPv4(uint32_t addr);

// True for "A.B.C.D/N" with N from 0 to 32 (host bits may be set, as in the
// prefixes a user types).
bool IsIPv4Prefix(std::string_view text);

// The virtual IP with the given offset into 100.64.0.0/10. Offsets of the
// network and broadcast addresses, and of any address whose last part is 0
// or 255, are refused (nullopt) so that no tool mistakes a member for a
// network or broadcast address of a /24.
std::optional<std::string> VirtualIPAt(uint32_t offset);

// The host part of a URL ("https://user@name:8443/x" gives "name",
// "http://[::1]:80" gives "::1"); empty when there is none.
std::string URLHost(std::string_view url);

}  // namespace emberlane::coordinator
