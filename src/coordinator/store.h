// What the coordinator keeps: networks, invites, members with their token
// digests, virtual IPs and announcements, and a few settings.
//
// Store is the narrow seam between the HTTP service and its database: the
// handful of operations the service needs, each one atomic. SqliteStore is
// the implementation for a coordinator on one machine; a server database
// can take its place behind the same interface.
//
// Store operations block. The service runs them on a thread of their own
// (StoreThread), never on the threads of the io_context.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "common/error.h"
#include "coordinator/tokens.h"

namespace emberlane::coordinator {

struct InviteTerms {
  std::string network;     // created when it does not exist yet
  int64_t uses = 1;        // how many joins the invite admits, at least 1
  int64_t expires_at = 0;  // Unix seconds; 0 = never
};

struct JoinRecord {
  Digest invite;        // digest of the invite token presented
  std::string peer_id;  // the joining peer, already checked against pubkey
  std::string pubkey;   // its public key text as sent
  Digest token;         // digest of the member token issued by this join
  int64_t now = 0;      // Unix seconds
};

struct Joined {
  std::string network;
  std::string virtual_ip;
  bool rejoined = false;  // the peer was a member already and kept its row and address
};

struct Member {
  int64_t id = 0;
  std::string network;
  api::MemberInfo info;
};

class Store {
 public:
  virtual ~Store() = default;

  virtual Result<void> CreateInvite(const Digest& invite, const InviteTerms& terms, int64_t now) = 0;

  // Takes one use of the invite and makes the peer a member of the
  // invite's network with the new token: a new member gets the next free
  // virtual IP, a member that joins again keeps its row and address and
  // its old token stops working. Errors: "unknown invite" (kNotFound);
  // "invite used up", "invite expired", "network is full" (kRefused).
  virtual Result<Joined> Join(const JoinRecord& join) = 0;

  // The member that holds the token with this digest, if any.
  virtual Result<std::optional<Member>> MemberByToken(const Digest& token) = 0;

  // Replaces the member's announced addresses, roles, label and subnets and
  // sets its last-seen time.
  virtual Result<void> Announce(int64_t member_id, const api::AnnounceRequest& a, int64_t now) = 0;

  // Whether the peer (base58 peer ID) is a member of any network: the
  // embedded relay serves only members.
  virtual Result<bool> IsMember(const std::string& peer_id) = 0;

  // Every member of the network, in join order.
  virtual Result<std::vector<api::MemberInfo>> Members(const std::string& network) = 0;

  // Small named settings (the public URL the coordinator last served under).
  virtual Result<void> SetSetting(std::string_view key, std::string_view value) = 0;
  virtual Result<std::optional<std::string>> Setting(std::string_view key) = 0;
};

inline constexpr std::string_view kPublicURLSetting = "public_url";

}  // namespace emberlane::coordinator
