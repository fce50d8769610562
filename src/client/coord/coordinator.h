// The coordinator as one membership sees it: the requests a member makes
// with its member token (the directory, an announcement, the event stream),
// behind an interface, so that the engine and up take whichever coordinator
// they are given and tests can give them one that answers as a case needs.
//
// Every request runs under a context: its cancellation or deadline ends the
// request at once and is the error, with the request named
// (`Get "URL/v1/directory": context deadline exceeded`). Implementations
// are safe for concurrent use; requests block, so call them from
// control-plane threads only, never from a runtime thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/records.h"
#include "client/coord/identity.h"
#include "client/coord/state.h"
#include "common/context.h"
#include "common/error.h"
#include "p2p/crypto/peer_id.h"

namespace emberlane::client {

// What a member says of itself in an announcement.
struct AnnounceRequest {
  std::vector<std::string> addrs;    // its listen addresses, as multiaddress texts
  bool exit = false;                 // it shares its internet connection
  bool relay = false;                // it forwards multi-hop traffic
  std::string label;                 // a name shown to the other members
  std::vector<std::string> subnets;  // LAN prefixes it routes (CIDR texts)

  bool operator==(const AnnounceRequest&) const = default;
};

// What a join sends: the coordinator, the invite and the addresses the new
// member listens on (none: the coordinator learns them later).
struct JoinRequest {
  std::string coordinator_url;
  std::string invite_token;
  std::vector<std::string> listen_addrs;
};

class Coordinator {
 public:
  virtual ~Coordinator() = default;

  // The membership the requests are made for.
  virtual const State& Membership() const = 0;
  // GET /v1/directory.
  virtual Result<api::DirectoryResponse> Directory(const Context& ctx) = 0;
  // POST /v1/announce.
  virtual Result<void> Announce(const Context& ctx, const AnnounceRequest& req) = 0;
  // Follows /v1/events and calls on_event once per event, reconnecting
  // kEventRetryPause after every attempt, until ctx ends.
  virtual void SubscribeEvents(const Context& ctx, const std::function<void()>& on_event) = 0;
};

// The coordinator over HTTP, at the membership's coordinator URL (the
// prefix of every request path, unchanged).
class HttpCoordinator final : public Coordinator {
 public:
  explicit HttpCoordinator(State membership) : membership_(std::move(membership)) {}

  const State& Membership() const override { return membership_; }
  Result<api::DirectoryResponse> Directory(const Context& ctx) override;
  Result<void> Announce(const Context& ctx, const AnnounceRequest& req) override;
  void SubscribeEvents(const Context& ctx, const std::function<void()>& on_event) override;

  // The same under the client's default request bound, for one-off
  // commands that have no operation of their own to bound them.
  Result<api::DirectoryResponse> Directory();
  Result<void> Announce(const AnnounceRequest& req);
  Result<std::vector<p2p::PeerId>> MemberPeerIds();

 private:
  const State membership_;
};

// Opens the coordinator of a membership; what the engine is configured with.
using CoordinatorOpener = std::function<std::shared_ptr<Coordinator>(const State&)>;
// The opener of HttpCoordinator.
CoordinatorOpener HttpCoordinators();

// The directory's members (none when it sent null).
std::vector<api::MemberInfo> MembersOf(const api::DirectoryResponse& dir);
// The decoded peer IDs of the members, in directory order; members whose
// peer ID does not decode are left out.
std::vector<p2p::PeerId> MemberPeerIds(const std::vector<api::MemberInfo>& members);
Result<std::vector<p2p::PeerId>> MemberPeerIds(const Context& ctx, Coordinator& coord);

// POST /v1/join, ended by ctx, with a proof that id holds its key. Nothing
// is written to disk.
Result<State> Enroll(const Context& ctx, const JoinRequest& req, const Identity& id);
Result<State> Enroll(const Context& ctx, const std::string& coordinator_url, const std::string& invite_token,
                     const Identity& id, const std::vector<std::string>& listen_addrs);
// The same under the client's default request bound.
Result<State> Enroll(const std::string& coordinator_url, const std::string& invite_token, const Identity& id,
                     const std::vector<std::string>& listen_addrs);

}  // namespace emberlane::client
