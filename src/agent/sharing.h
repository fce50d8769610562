// Sharing this member's connection: the node's exit service under the
// default exit policy, and the "providing" file that keeps sharing on
// across restarts with its cap per member.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/node/node.h"
#include "common/error.h"

namespace emberlane::agent {

// The "providing" file: present while sharing is on; it holds "1" when no
// cap per member is set, else {"member_rate":N}.
class SharingRecord {
 public:
  explicit SharingRecord(std::string path) : path_(std::move(path)) {}

  bool On() const;
  // The recorded cap in bytes per second; 0 for none, or for a file that
  // holds no valid cap.
  int64_t MemberRate() const;
  // Writes the file (mode 0600) or removes it.
  Result<void> Set(bool on, int64_t member_rate);

 private:
  std::string path_;
};

// Turns the node's exit service on under the default exit policy, with
// member_rate (bytes per second, 0: none) as the cap per member.
void StartSharing(const std::shared_ptr<client::Node>& node, int64_t member_rate);
void StopSharing(const std::shared_ptr<client::Node>& node);

}  // namespace emberlane::agent
