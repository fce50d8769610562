/*
 * Takes apart and builds "host:port" text without resolving or checking the names. SplitHostPort
 * returns the host without brackets, which is the form JoinHostPort expects: it adds them itself,
 * so a host passed with brackets would get a second pair.
 */
#include "common/hostport.h"

namespace emberlane {

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr) {
  auto bad = [&](const char* why) {
    return Fail("address " + std::string(addr) + ": " + why, ErrorKind::kInvalid);
  };
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return bad("missing port in address");
  std::string_view host;
  if (!addr.empty() && addr[0] == '[') {
    const size_t end = addr.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    // In "[::1]:80" the bracket is at 4 and the last colon at 5, so it passes. In "[::1]" the last
    // colon lies inside the brackets and nothing follows them, so the port is missing.
    if (end + 1 != colon) return bad(end + 1 == addr.size() ? "missing port in address" : "unexpected ']' in address");
    host = addr.substr(1, end - 1);
  } else {
    host = addr.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
    if (host.find('[') != std::string_view::npos) return bad("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return bad("unexpected ']' in address");
  }
  return std::make_pair(std::string(host), std::string(addr.substr(colon + 1)));
}

std::string JoinHostPort(std::string_view host, uint16_t port) {
  std::string out;
  // 8 covers two brackets, the colon and a port of up to five digits.
  out.reserve(host.size() + 8);
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(std::to_string(port));
  return out;
}

}  // namespace emberlane
