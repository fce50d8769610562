// What the control API needs of the connection engine. The daemon's engine
// provides it; tests use a fake.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "api/records.h"
#include "common/error.h"

namespace emberlane::control {

// Every operation may be called from several request threads at once and
// may block (a connect can take half a minute). An error's message is shown
// to the user unchanged, as the body of the error reply. Status reflects a
// change as soon as the changing operation has returned.
class Engine {
 public:
  virtual ~Engine() = default;

  // exit: a peer ID text, or "auto" for automatic selection.
  virtual Result<void> Connect(const std::string& exit) = 0;
  // A path through hops - 1 relays to the exit (hops >= 2).
  virtual Result<void> ConnectVia(const std::string& exit, int64_t hops) = 0;
  virtual Result<void> Disconnect() = 0;
  virtual Result<std::vector<api::ExitHealth>> Exits() = 0;
  virtual Result<void> Join(const std::string& coordinator_url, const std::string& invite) = 0;
  virtual Result<api::Metrics> Metrics() = 0;
  // The member list as the coordinator sent it (absent when it sent null).
  virtual Result<api::List<api::MemberInfo>> Peers() = 0;
  // Returns true when sharing was asked for without the exit operator's
  // recorded consent; nothing changed then. member_rate, when given with
  // enabled, is the cap per member in bytes per second (0: none).
  virtual Result<bool> SetProvide(bool enabled, std::optional<int64_t> member_rate) = 0;
  // Who used this node's exit and how much.
  virtual Result<api::Usage> Usage() = 0;
  virtual api::Status Status() = 0;
};

}  // namespace emberlane::control
