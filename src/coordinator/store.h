// What the coordinator keeps: networks, invites, members with their token
// digests, virtual IPs and announcements, and a few settings.
//
// Store is the narrow seam between the HTTP service and its database: the
// handful of operations the service needs, each one atomic. SqliteStore is
// the implementation for a coordinator on one machine; PgStore keeps the
// same data in PostgreSQL, for several coordinators on one database.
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
  // The request proved that it holds the peer's private key. Only such a
  // join may replace the record of a peer that is a member already.
  bool key_proven = false;
};

struct Joined {
  std::string network;
  std::string virtual_ip;
  bool rejoined = false;  // the peer was a member already and kept its row and address
};

struct Member {
  int64_t id = 0;
  std::string network;
  api::MemberInfo info;  // as the directory shows it
  // The operator named the member: its label is the operator's, and what
  // the member announces as its label does not show.
  bool labelled = false;
};

// A member as the operator names it: by peer ID, and by network when the
// peer belongs to more than one (empty: whichever single network it is in).
struct MemberRef {
  std::string peer_id;
  std::string network;
};

struct InviteInfo {
  Digest digest;
  std::string network;
  int64_t uses_left = 0;
  int64_t expires_at = 0;  // Unix seconds; 0 = never
  int64_t created_at = 0;
};

// A change that another process (the operator's commands, or another
// server on the same database) made to a network's directory, for the
// running server to pass on.
struct Change {
  int64_t id = 0;  // increasing
  std::string network;
  int64_t at = 0;            // Unix seconds
  std::string removed_peer;  // the peer that left the network; empty for other changes
  bool still_member = false;  // the removed peer is still a member of another network
};

// How long the virtual IP of a removed member stays out of use: members'
// routes and their operators' notes may still point at it, and must not
// reach a newcomer.
inline constexpr int64_t kRetiredIPSeconds = 30 * 24 * 3600;

class Store {
 public:
  virtual ~Store() = default;

  virtual Result<void> CreateInvite(const Digest& invite, const InviteTerms& terms, int64_t now) = 0;

  // Takes one use of the invite and makes the peer a member of the
  // invite's network with the new token: a new member gets the next free
  // virtual IP, a member that joins again keeps its row and address and
  // its old token stops working, provided the join proved the key (else
  // nothing changes). Errors: "unknown invite" (kNotFound); "invite used
  // up", "invite expired", "network is full", kNotProven (kRefused).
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

  // The operator's side. Members of the network (every network when it is
  // empty), by network name and in join order.
  virtual Result<std::vector<Member>> ListMembers(const std::string& network) = 0;

  // Sets the label the directory shows for the member; an empty label
  // drops the operator's label. Errors: "no member with peer ID ..."
  // (kNotFound), "... is a member of several networks ..." (kInvalid).
  virtual Result<Member> SetLabel(const MemberRef& who, const std::string& label, int64_t now) = 0;

  // Removes the member from its network: its token stops working, it
  // leaves the directory and its virtual IP is retired for
  // kRetiredIPSeconds. The same errors as SetLabel. Returns the member as
  // it was.
  virtual Result<Member> RemoveMember(const MemberRef& who, int64_t now) = 0;

  // Every invite, oldest first, used up and expired ones included.
  virtual Result<std::vector<InviteInfo>> Invites() = 0;

  // Deletes the one invite whose digest begins with the lower-case hex
  // prefix. Errors: "no invite with digest prefix ..." (kNotFound),
  // "digest prefix ... matches N invites" (kInvalid).
  virtual Result<InviteInfo> RevokeInvite(const std::string& hex_prefix) = 0;

  // The id of the newest recorded change (0 when there is none).
  virtual Result<int64_t> LastChange() = 0;
  // The changes recorded after the one with id after, oldest first. Cheap
  // when no other connection has written to the database since the last
  // call: then nothing is read at all. A store shared by several servers
  // returns the changes that reached it since the last call instead, in
  // the order they were committed; after is not needed there.
  virtual Result<std::vector<Change>> ChangesSince(int64_t after) = 0;

  // A descriptor that turns readable when changes from other servers may
  // be waiting for ChangesSince, so that a server need not wait for its
  // next periodic look; -1 when there is none. The caller only waits on a
  // duplicate of it, never reads it; it may change with every ChangesSince.
  virtual int ChangeSignal() { return -1; }

  // Tells the other servers on the same database of a change this one made
  // to the network's directory (a join, an announcement), for them to pass
  // on to their event streams. Nothing to do where one server has the
  // database to itself.
  virtual Result<void> Publish(const std::string& network, int64_t at) {
    (void)network;
    (void)at;
    return {};
  }

  // The relay of the network: every member of a network must use the same
  // one. Where several servers share the database, the first to serve the
  // network records its own relay (mine) for it and every server names that
  // one from then on; a server whose relay is the recorded one refreshes its
  // addresses. Where one server has the database to itself, its relay is
  // every network's.
  virtual Result<api::AddrInfo> ClaimRelay(const std::string& network, const api::AddrInfo& mine) {
    (void)network;
    return mine;
  }

  // Small named settings (the public URL the coordinator last served under).
  virtual Result<void> SetSetting(std::string_view key, std::string_view value) = 0;
  virtual Result<std::optional<std::string>> Setting(std::string_view key) = 0;
};

inline constexpr std::string_view kPublicURLSetting = "public_url";

// The refusal of a join without a proof of the key for a peer that is a
// member of the invite's network already.
inline constexpr std::string_view kNotProven =
    "peer is a member already: joining again needs a proof of its key";

}  // namespace emberlane::coordinator
