// "host:port" addresses as people write them and listeners and dialers take
// them.
#pragma once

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

}  // namespace emberlane
