// "host:port" addresses as people write them and listeners and dialers take
// them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace emberlane {

// Splits "host:port", "[v6]:port" or "[v6%zone]:port" at its last colon into
// host (without the brackets) and port, both as written: an empty host
// (":1080") or port ("host:") passes, and the port is not checked, for the
// caller decides what an empty host means and which ports it takes. Fails
// (kInvalid, "address ADDR: why") without a port, with a colon in an
// unbracketed host, and with a bracket out of place.
Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view addr);

// "host:port", with the host in square brackets when it contains a colon.
std::string JoinHostPort(std::string_view host, uint16_t port);

}  // namespace emberlane
