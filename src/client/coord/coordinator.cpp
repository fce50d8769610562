/*
 * Talks to the coordinator over HTTP on behalf of a node. Enroll turns an invite into a State, and
 * HttpCoordinator then uses the URL and member token of such a State to fetch the directory,
 * announce the node and follow the event stream. Ordinary requests count as successful only with
 * status 200. Overloads that take no Context run the same code under a default time limit.
 */
#include "client/coord/coordinator.h"

#include "api/json.h"
#include "client/coord/http.h"
#include "common/encoding.h"

namespace emberlane::client {
namespace {

// The URL is the stored base plus path with nothing added between them, so path must begin with a
// slash.
HttpRequest Authorized(const State& s, std::string method, const char* path) {
  HttpRequest req;
  req.method = std::move(method);
  req.url = s.coordinator_url + path;
  req.headers.emplace_back("Authorization", "Bearer " + s.member_token);
  return req;
}

// Used when an answer arrived with the wrong status, giving for example "directory failed: HTTP
// 403". Failures to get an answer at all keep the error that the HTTP client returned.
Error StatusError(const char* op, long status) {
  return Error(std::string(op) + " failed: HTTP " + std::to_string(status), ErrorKind::kRefused);
}

// Runs fn with a context that expires after kDefaultRequestTimeout and cancels it once fn has
// returned, so fn must finish all work that uses the context before returning.
template <class F>
auto WithDefaultBound(F&& fn) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), kDefaultRequestTimeout);
  auto r = fn(ctx);
  cancel();
  return r;
}

}  // namespace

// The body is parsed in the default read mode, so anything after the first JSON value is ignored.
Result<api::DirectoryResponse> HttpCoordinator::Directory(const Context& ctx) {
  EMB_TRY(resp, HttpClient::Default().Do(ctx, Authorized(membership_, "GET", "/v1/directory")));
  if (resp.status != 200) return Fail(StatusError("directory", resp.status));
  return api::ParseDirectoryResponse(resp.body);
}

// Copies the caller's request into the wire record of the same name in the api namespace. Only the
// status of the answer matters; its body is not read.
Result<void> HttpCoordinator::Announce(const Context& ctx, const AnnounceRequest& req) {
  api::AnnounceRequest wire;  // "peer_id" stays empty: the token names the member
  wire.addrs = req.addrs;
  wire.is_exit = req.exit;
  wire.is_relay = req.relay;
  wire.label = req.label;
  if (!req.subnets.empty()) wire.subnets = req.subnets;
  HttpRequest http = Authorized(membership_, "POST", "/v1/announce");
  http.headers.emplace_back("Content-Type", "application/json");
  http.body = api::ToJSON(wire) + "\n";
  EMB_TRY(resp, HttpClient::Default().Do(ctx, http));
  if (resp.status != 200) return Fail(StatusError("announce", resp.status));
  return {};
}

// Blocks until ctx ends, reconnecting after every kind of ending, and reports no errors. The
// callback gets no payload: it learns that something happened, not what.
void HttpCoordinator::SubscribeEvents(const Context& ctx, const std::function<void()>& on_event) {
  for (;;) {
    if (ctx.Done()) return;
    // One attempt: read "data:" lines until the body ends, fails or is cancelled.
    LineReader lines(kMaxEventLine);
    // Lines of other kinds, blank ones included, are skipped; a line shorter than five characters
    // just fails the comparison. The reader is new for each attempt, so half a line from a broken
    // connection never joins the next stream.
    auto on_line = [&](std::string_view line) {
      if (line.substr(0, 5) == "data:") on_event();
      return true;
    };
    bool ok_status = false;
    bool line_too_long = false;
    // Chunks need not match line ends: "da" followed by "ta: x" and a line feed still makes one
    // event. Each callback records why it returned false, because the check after the stream needs
    // to know.
    auto attempt = HttpClient::Default().Stream(
        ctx, Authorized(membership_, "GET", "/v1/events"),
        [&](long status) { return ok_status = (status == 200); },
        [&](std::string_view chunk) { return !(line_too_long = !lines.Feed(chunk, on_line)); });
    // A last line without a line feed counts when the body ended normally.
    if (attempt && ok_status && !line_too_long) lines.Finish(on_line);
    // The pause also follows a stream that ended normally, so a coordinator that closes at once is
    // not asked again in a tight loop.
    if (ctx.WaitFor(kEventRetryPause)) return;
  }
}

Result<api::DirectoryResponse> HttpCoordinator::Directory() {
  return WithDefaultBound([&](const Context& ctx) { return Directory(ctx); });
}

Result<void> HttpCoordinator::Announce(const AnnounceRequest& req) {
  return WithDefaultBound([&](const Context& ctx) { return Announce(ctx, req); });
}

// The client:: prefix is needed because this method hides the free functions of the same name.
Result<std::vector<p2p::PeerId>> HttpCoordinator::MemberPeerIds() {
  return WithDefaultBound([&](const Context& ctx) { return client::MemberPeerIds(ctx, *this); });
}

CoordinatorOpener HttpCoordinators() {
  return [](const State& st) -> std::shared_ptr<Coordinator> { return std::make_shared<HttpCoordinator>(st); };
}

// Absent and empty lists both come back as an empty vector.
std::vector<api::MemberInfo> MembersOf(const api::DirectoryResponse& dir) {
  return dir.members.value_or(std::vector<api::MemberInfo>{});
}

// Members whose peer ID does not decode are skipped, so the result can be shorter than members and
// positions need not match.
std::vector<p2p::PeerId> MemberPeerIds(const std::vector<api::MemberInfo>& members) {
  std::vector<p2p::PeerId> ids;
  for (const auto& m : members) {
    if (auto id = p2p::PeerId::Decode(m.peer_id)) ids.push_back(std::move(*id));
  }
  return ids;
}

Result<std::vector<p2p::PeerId>> MemberPeerIds(const Context& ctx, Coordinator& coord) {
  EMB_TRY(dir, coord.Directory(ctx));
  return MemberPeerIds(MembersOf(dir));
}

// Signs and sends the join request, then builds the State from the answer. The roster in the
// answer is not carried over, and nothing is saved here.
Result<State> Enroll(const Context& ctx, const JoinRequest& req, const Identity& id) {
  EMB_TRY(pub, id.PubKeyBase64());
  api::JoinRequest jr;
  jr.invite_token = req.invite_token;
  jr.peer_id = id.PeerID().ToString();
  jr.pub_key = pub;
  // An empty list stays absent and is therefore sent as null, not as "[]".
  if (!req.listen_addrs.empty()) jr.listen_addrs = req.listen_addrs;
  // Proves that this node holds the key of the peer ID it names, for this
  // coordinator and this invite only: without it, a coordinator lets no one
  // take over a member's record.
  std::string message = api::JoinProofMessage(req.coordinator_url, req.invite_token);
  auto sig = id.PrivKey().Sign(AsBytes(message));
  if (!sig) return Fail(sig.error().Wrap("sign join proof"));
  // A signature is raw bytes, which a JSON string cannot carry, hence the base64.
  jr.proof = Base64Encode(*sig);
  HttpRequest http;
  http.method = "POST";
  http.url = req.coordinator_url + "/v1/join";
  http.headers.emplace_back("Content-Type", "application/json");
  http.body = api::ToJSON(jr) + "\n";
  EMB_TRY(resp, HttpClient::Default().Do(ctx, http));
  if (resp.status != 200) return Fail(StatusError("join", resp.status));
  EMB_TRY(answer, api::ParseJoinResponse(resp.body));
  State s;
  // The URL comes from the request, not from the answer, so later calls go to the same base that
  // the proof was signed for.
  s.coordinator_url = req.coordinator_url;
  s.network_id = answer.network_id;
  s.virtual_ip = answer.virtual_ip;
  s.member_token = answer.member_token;
  s.relay = answer.relay;
  return s;
}

Result<State> Enroll(const Context& ctx, const std::string& coordinator_url, const std::string& invite_token,
                     const Identity& id, const std::vector<std::string>& listen_addrs) {
  JoinRequest req;
  req.coordinator_url = coordinator_url;
  req.invite_token = invite_token;
  req.listen_addrs = listen_addrs;
  return Enroll(ctx, req, id);
}

Result<State> Enroll(const std::string& coordinator_url, const std::string& invite_token, const Identity& id,
                     const std::vector<std::string>& listen_addrs) {
  return WithDefaultBound(
      [&](const Context& ctx) { return Enroll(ctx, coordinator_url, invite_token, id, listen_addrs); });
}

}  // namespace emberlane::client
