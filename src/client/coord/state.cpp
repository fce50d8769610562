#include "client/coord/state.h"

#include <ctime>

#include "api/json.h"
#include "client/coord/coordinator.h"
#include "client/coord/http.h"
#include "common/encoding.h"
#include "common/files.h"

namespace emberlane::client {
namespace {

std::string AddrInfoJSON(const api::AddrInfo& a) { return api::ToJSON(a); }

}  // namespace

std::string EncodeState(const State& s) {
  std::string compact = api::json::ObjectWriter()
                            .String("coordinator_url", s.CoordinatorURL)
                            .String("network_id", s.NetworkID)
                            .String("virtual_ip", s.VirtualIP)
                            .String("member_token", s.MemberToken)
                            .Raw("relay", AddrInfoJSON(s.Relay))
                            .Finish();
  return api::json::Indent(compact, "", "  ");
}

Result<FileLock> LockConfigFolder(const std::string& folder) {
  auto lock = TryLockExclusive(folder.empty() ? std::string(".") : folder);
  if (!lock && lock.error().is(ErrorKind::kRefused)) {
    return Fail(Error("another emberlane node is using " + folder, ErrorKind::kRefused));
  }
  return lock;
}

Result<void> State::Save(const std::string& path) const { return WriteFile(path, EncodeState(*this), 0600); }

Result<State> LoadState(const std::string& path) {
  EMB_TRY(text, ReadFile(path));
  EMB_TRY(obj, api::json::Object::Parse(text, /*whole=*/true));
  State s;
  EMB_CHECK(obj.String("coordinator_url", s.CoordinatorURL));
  EMB_CHECK(obj.String("network_id", s.NetworkID));
  EMB_CHECK(obj.String("virtual_ip", s.VirtualIP));
  EMB_CHECK(obj.String("member_token", s.MemberToken));
  std::optional<api::json::Object> relay;
  EMB_CHECK(obj.Child("relay", relay));
  if (relay) EMB_CHECK(api::FromObject(*relay, s.Relay));
  return s;
}

// The request methods below are the one-off forms of HttpCoordinator's.

Result<State> Enroll(const std::string& coordinator_url, const std::string& invite_token,
                     const Identity& id, const std::vector<std::string>& listen_addrs) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDefaultRequestTimeout);
  auto r = Enroll(ctx, coordinator_url, invite_token, id, listen_addrs);
  cancel();
  return r;
}

Result<State> Enroll(const Context& ctx, const std::string& coordinator_url, const std::string& invite_token,
                     const Identity& id, const std::vector<std::string>& listen_addrs) {
  return Enroll(ctx, JoinRequest{coordinator_url, invite_token, listen_addrs}, id);
}

Result<api::DirectoryResponse> State::Directory() const { return HttpCoordinator(*this).Directory(); }

Result<api::DirectoryResponse> State::Directory(const Context& ctx) const {
  return HttpCoordinator(*this).Directory(ctx);
}

Result<void> State::Announce(const std::vector<std::string>& addrs, bool is_exit, bool is_relay,
                             const std::string& label, const std::vector<std::string>& subnets) const {
  return HttpCoordinator(*this).Announce(AnnounceRequest{addrs, is_exit, is_relay, label, subnets});
}

Result<void> State::Announce(const Context& ctx, const std::vector<std::string>& addrs, bool is_exit,
                             bool is_relay, const std::string& label,
                             const std::vector<std::string>& subnets) const {
  return HttpCoordinator(*this).Announce(ctx, AnnounceRequest{addrs, is_exit, is_relay, label, subnets});
}

void State::SubscribeEvents(const Context& ctx, const std::function<void()>& on_event) const {
  HttpCoordinator(*this).SubscribeEvents(ctx, on_event);
}

Result<std::vector<p2p::PeerId>> State::MemberPeerIDs() const {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDefaultRequestTimeout);
  auto r = MemberPeerIDs(ctx);
  cancel();
  return r;
}

Result<std::vector<p2p::PeerId>> State::MemberPeerIDs(const Context& ctx) const {
  HttpCoordinator coord(*this);
  return MemberPeerIds(ctx, coord);
}

Result<void> RecordConsent(const std::string& path) {
  std::string text = "{\"accepted_at\":" + std::to_string(static_cast<long long>(std::time(nullptr))) + "}";
  return WriteFile(path, text, 0600);
}

}  // namespace emberlane::client
