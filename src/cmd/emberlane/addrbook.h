// The address book of a relaying node: each member's addresses as the last
// directory fetch gave them. It is the node's hop resolver, so a relayed
// tunnel goes only to members of the latest directory, at the addresses
// the coordinator knows, whatever the tunnel header claims.
#pragma once

#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "api/records.h"
#include "p2p/crypto/peer_id.h"

namespace emberlane::cmd {

class AddrBook {
 public:
  // Replaces the whole table; members missing from the directory disappear,
  // a later duplicate overwrites an earlier one.
  void update(const std::vector<api::MemberInfo>& members);
  // The member's addresses, or none when it is unknown.
  std::vector<std::string> lookup(const p2p::PeerId& peer) const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::vector<std::string>> m_;
};

// The -subnet text split at every comma, items kept as they are; empty
// text gives an empty list.
std::vector<std::string> SplitSubnets(const std::string& text);

}  // namespace emberlane::cmd
