// Failing over from an exit that stopped answering its health checks.
#pragma once

#include <functional>

#include "common/error.h"
#include "p2p/crypto/peer_id.h"

namespace emberlane::agent {

// What failing over does, as the engine provides it.
struct FailoverActions {
  // Measures the exits and answers the fastest.
  std::function<Result<p2p::PeerId>()> select_best;
  // Connects to exit in one hop; automatic: the engine chose it and may
  // choose again.
  std::function<Result<void>(const p2p::PeerId& exit, bool automatic)> connect;
  // One health check of exit.
  std::function<Result<void>(const p2p::PeerId& exit)> ping;
};

// Fails over from exit. An exit the engine chose gives way to the fastest
// one. An exit the user named is kept when it answers again after a
// reconnect; else the fastest exit takes its place, chosen automatically
// unless it is the named exit itself (back, but slow to answer its first
// ping: no reason to leave the user's choice).
void FailOver(const p2p::PeerId& exit, bool automatic, const FailoverActions& act);

}  // namespace emberlane::agent
