// Transfer rates as people write them ("20MB/s").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace emberlane {

// A rate such as "20MB/s", "512KiB/s", "1.5GB" or "800000" (bytes per
// second; the "/s" is optional; K, M, G are powers of 1000, Ki, Mi, Gi of
// 1024). "0" and "" mean no limit and give 0.
Result<int64_t> ParseRate(std::string_view text);
// The rate for people: "20MB/s", "512KB/s", "0" for none.
std::string FormatRate(int64_t bytes_per_second);

}  // namespace emberlane
