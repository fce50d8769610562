// The stored membership ("state.json") and the exit operator's consent
// record ("exit-consent.json"). The requests made on a membership are
// Coordinator's (client/coord/coordinator.h).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "api/records.h"
#include "client/coord/identity.h"
#include "common/context.h"
#include "common/error.h"
#include "common/files.h"
#include "p2p/crypto/peer_id.h"

namespace emberlane::client {

struct State {
  std::string coordinator_url;  // "coordinator_url": the prefix of every request path, unchanged
  std::string network_id;       // "network_id"
  std::string virtual_ip;       // "virtual_ip"
  std::string member_token;     // "member_token"
  api::AddrInfo relay;         // "relay"

  bool operator==(const State&) const = default;

  // Writes the state file: indented JSON, no line end, mode 0600 when created.
  Result<void> Save(const std::string& path) const;
};

// The state file's exact text.
std::string EncodeState(const State& s);
Result<State> LoadState(const std::string& path);

// One node per configuration folder: the long-running commands (up, daemon)
// take this exclusive lock on the folder itself before they touch the
// identity, and hold it while the process lives. Two nodes with one identity
// would take each other's connections at the relay and at every peer. When
// another process holds it, the error reads "another emberlane node is using
// FOLDER" (kind kRefused).
Result<FileLock> LockConfigFolder(const std::string& folder);

// Writes {"accepted_at":N} with the current Unix time.
Result<void> RecordConsent(const std::string& path);

// The pause between two event stream attempts.
inline constexpr std::chrono::seconds kEventRetryPause{3};
// The longest event stream line, line end included.
inline constexpr size_t kMaxEventLine = 65536;

}  // namespace emberlane::client
