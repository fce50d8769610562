#include "client/coord/state.h"

#include <ctime>

#include "api/json.h"
#include "client/coord/http.h"
#include "common/encoding.h"
#include "common/files.h"

namespace emberlane::client {
namespace {

std::string AddrInfoJSON(const api::AddrInfo& a) { return api::ToJSON(a); }

HttpRequest Authorized(const State& s, std::string method, const char* path) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = s.CoordinatorURL + path;
  req.headers.emplace_back("Authorization", "Bearer " + s.MemberToken);
  return req;
}

Error StatusError(const char* op, long status) {
  return Error(std::string(op) + " failed: HTTP " + std::to_string(status), ErrorKind::kRefused);
}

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

Result<State> Enroll(const std::string& coordinator_url, const std::string& invite_token,
                     const Identity& id, const std::vector<std::string>& listen_addrs) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDefaultRequestTimeout);
  auto r = Enroll(ctx, coordinator_url, invite_token, id, listen_addrs);
  cancel();
  return r;
}

Result<State> Enroll(const Context& ctx, const std::string& coordinator_url, const std::string& invite_token,
                     const Identity& id, const std::vector<std::string>& listen_addrs) {
  EMB_TRY(pub, id.PubKeyBase64());
  api::JoinRequest jr;
  jr.InviteToken = invite_token;
  jr.PeerID = id.PeerID().ToString();
  jr.PubKey = pub;
  if (!listen_addrs.empty()) jr.ListenAddrs = listen_addrs;
  // Proves that this node holds the key of the peer ID it names, for this
  // coordinator and this invite only: without it, a coordinator lets no one
  // take over a member's record.
  std::string message = api::JoinProofMessage(coordinator_url, invite_token);
  auto sig = id.PrivKey().Sign(AsBytes(message));
  if (!sig) return Fail(sig.error().Wrap("sign join proof"));
  jr.Proof = Base64Encode(*sig);
  HttpRequest req;
  req.method = "POST";
  req.url = coordinator_url + "/v1/join";
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = api::ToJSON(jr) + "\n";
  EMB_TRY(resp, HttpClient::Default().Do(ctx, req));
  if (resp.status != 200) return Fail(StatusError("join", resp.status));
  EMB_TRY(answer, api::ParseJoinResponse(resp.body));
  State s;
  s.CoordinatorURL = coordinator_url;
  s.NetworkID = answer.NetworkID;
  s.VirtualIP = answer.VirtualIP;
  s.MemberToken = answer.MemberToken;
  s.Relay = answer.Relay;
  return s;
}

Result<api::DirectoryResponse> State::Directory() const {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDefaultRequestTimeout);
  auto r = Directory(ctx);
  cancel();
  return r;
}

Result<void> State::Announce(const std::vector<std::string>& addrs, bool is_exit, bool is_relay,
                             const std::string& label, const std::vector<std::string>& subnets) const {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDefaultRequestTimeout);
  auto r = Announce(ctx, addrs, is_exit, is_relay, label, subnets);
  cancel();
  return r;
}

Result<api::DirectoryResponse> State::Directory(const Context& ctx) const {
  EMB_TRY(resp, HttpClient::Default().Do(ctx, Authorized(*this, "GET", "/v1/directory")));
  if (resp.status != 200) return Fail(StatusError("directory", resp.status));
  return api::ParseDirectoryResponse(resp.body);
}

Result<void> State::Announce(const Context& ctx, const std::vector<std::string>& addrs, bool is_exit,
                             bool is_relay, const std::string& label,
                             const std::vector<std::string>& subnets) const {
  api::AnnounceRequest ar;
  ar.Addrs = addrs;
  ar.IsExit = is_exit;
  ar.IsRelay = is_relay;
  ar.Label = label;
  if (!subnets.empty()) ar.Subnets = subnets;
  HttpRequest req = Authorized(*this, "POST", "/v1/announce");
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = api::ToJSON(ar) + "\n";
  EMB_TRY(resp, HttpClient::Default().Do(ctx, req));
  if (resp.status != 200) return Fail(StatusError("announce", resp.status));
  return {};
}

void State::SubscribeEvents(const Context& ctx, const std::function<void()>& on_event) const {
  for (;;) {
    if (ctx.Done()) return;
    // One attempt: read "data:" lines until the body ends, fails or is cancelled.
    LineReader lines(kMaxEventLine);
    auto on_line = [&](std::string_view line) {
      if (line.substr(0, 5) == "data:") on_event();
      return true;
    };
    bool ok_status = false;
    bool line_too_long = false;
    auto attempt = HttpClient::Default().Stream(
        ctx, Authorized(*this, "GET", "/v1/events"),
        [&](long status) { return ok_status = (status == 200); },
        [&](std::string_view chunk) { return !(line_too_long = !lines.Feed(chunk, on_line)); });
    // A last line without a line feed counts when the body ended normally.
    if (attempt && ok_status && !line_too_long) lines.Finish(on_line);
    if (ctx.WaitFor(kEventRetryPause)) return;
  }
}

Result<std::vector<p2p::PeerId>> State::MemberPeerIDs() const {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDefaultRequestTimeout);
  auto r = MemberPeerIDs(ctx);
  cancel();
  return r;
}

Result<std::vector<p2p::PeerId>> State::MemberPeerIDs(const Context& ctx) const {
  EMB_TRY(dir, Directory(ctx));
  std::vector<p2p::PeerId> ids;
  if (dir.Members) {
    for (const auto& m : *dir.Members) {
      auto id = p2p::PeerId::Decode(m.PeerID);
      if (id) ids.push_back(std::move(*id));
    }
  }
  return ids;
}

Result<void> RecordConsent(const std::string& path) {
  std::string text = "{\"accepted_at\":" + std::to_string(static_cast<long long>(std::time(nullptr))) + "}";
  return WriteFile(path, text, 0600);
}

}  // namespace emberlane::client
