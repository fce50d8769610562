#include "coordinator/server.h"

#include <fcntl.h>

#include <array>
#include <ctime>
#include <string_view>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/write.hpp>
#include "api/json.h"
#include "common/encoding.h"
#include "common/hostport.h"
#include "common/http_server.h"
#include "common/log.h"
#include "coordinator/netaddr.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/peer_id.h"

namespace emberlane::coordinator {

using Request = HttpRequest;
using Reply = HttpResponse;

namespace {

Reply JSONReply(std::string body) { return Reply(200, {}, std::move(body)); }

Reply ErrorReply(int status, std::string_view message) {
  return Reply(status, {}, api::json::ObjectWriter().String("error", message).Finish());
}

// Every reply is JSON that no cache keeps.
Reply Finish(Reply r) {
  r.headers.insert(r.headers.begin(), {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}});
  return r;
}

Reply Refusal(int status) {
  switch (status) {
    case 413:
      return Finish(ErrorReply(status, "request body too large"));
    case 431:
      return Finish(ErrorReply(status, "request headers too large"));
    case 400:
      return Finish(ErrorReply(status, "malformed request"));
    default:
      return Finish(ErrorReply(status, "internal error"));
  }
}

Reply Unauthorized() {
  Reply r = ErrorReply(401, "unauthorized");
  r.headers.emplace_back("WWW-Authenticate", "Bearer");
  return r;
}

Reply StoreFailure(std::string_view op, const Error& e) {
  log::Printf("%.*s: %s", static_cast<int>(op.size()), op.data(), e.message().c_str());
  return ErrorReply(500, "internal error");
}

// Surrounding blanks are dropped from a subnet text ("-subnet a, b" on the
// node's command line announces " b").
std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Checks an announcement and brings its subnets into their stored form.
// Returns the text of a 400 reply, or nothing.
std::optional<std::string> CheckAnnouncement(api::AnnounceRequest& a) {
  if (a.addrs) {
    if (a.addrs->size() > kMaxAddrs) return "too many addrs";
    for (const auto& addr : *a.addrs) {
      if (addr.empty() || addr.size() > kMaxTextLength) return "invalid address";
    }
  }
  if (a.label.size() > kMaxTextLength) return "label too long";
  if (a.subnets) {
    if (a.subnets->size() > kMaxSubnets) return "too many subnets";
    for (auto& s : *a.subnets) {
      std::string_view t = TrimBlanks(s);
      if (!IsIPv4Prefix(t)) {
        std::string q;
        api::json::AppendQuoted(q, s.size() > 64 ? s.substr(0, 64) : s);
        return "invalid subnet " + q + ": not an IPv4 prefix";
      }
      s = std::string(t);
    }
  }
  return std::nullopt;
}

// True when an announcement changes what the directory shows of a member
// beyond a heartbeat's refreshed last-seen time. Heartbeats of live members
// are not changes: with every member announcing every 30 seconds, waking
// every stream of the network for each of them would have every member
// re-read the directory all the time.
// A label the operator set stays whatever the member announces.
bool AnnouncementChanges(const Member& m, const api::AnnounceRequest& a, int64_t now) {
  const api::MemberInfo& before = m.info;
  if (before.addrs != a.addrs || before.is_exit != a.is_exit || before.is_relay != a.is_relay ||
      (!m.labelled && before.label != a.label)) {
    return true;
  }
  auto norm = [](const api::List<std::string>& l) { return l ? *l : std::vector<std::string>(); };
  if (norm(before.subnets) != norm(a.subnets)) return true;
  return before.last_seen <= 0 || now - before.last_seen > kLiveWindowSeconds;
}

// The key of the join limit for a client address: IPv6 clients are
// limited per /64, since one host usually holds a whole /64.
std::string LimitKey(std::string_view text) {
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(std::string(text), ec);
  if (ec) return std::string(text);
  if (addr.is_v6() && !addr.to_v6().is_v4_mapped()) {
    auto bytes = addr.to_v6().to_bytes();
    for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
    return asio::ip::address_v6(bytes).to_string() + "/64";
  }
  if (addr.is_v6()) return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  return addr.to_string();
}

}  // namespace

// The request handlers. They run on the connection's strand and reach the
// store through the store thread.
//
// No co_await expression here holds a temporary with a destructor other
// than the awaitable itself (store operations are built first and awaited
// by name): g++ 12 can destroy such temporaries twice.
class Handlers {
 public:
  explicit Handlers(Server& s) : s_(s) {}

  int64_t Now() const { return s_.opts_.clock ? s_.opts_.clock() : static_cast<int64_t>(std::time(nullptr)); }

  // The member whose bearer token the request carries; a Reply (401 or
  // 500) when there is none.
  awaitable<std::variant<Member, Reply>> Authenticate(const Request& req) {
    auto auth = req.Header("Authorization");
    if (!auth) co_return Unauthorized();
    std::string_view token = BearerToken(*auth);
    if (token.empty()) co_return Unauthorized();
    Digest digest = HashToken(token);
    auto op = s_.store_->Run([digest](Store& st) { return st.MemberByToken(digest); });
    auto m = co_await std::move(op);
    if (!m) co_return StoreFailure("authenticate", m.error());
    if (!*m) co_return Unauthorized();
    co_return std::move(**m);
  }

  // Serves one request: the route for its method and path, 404 for an
  // unknown path, 405 for a method that the path's route does not take.
  static awaitable<Reply> Serve(Server& s, const Request& req) {
    Handlers h(s);
    auto match = Routes().Find(req.method, req.Path());
    Reply r;
    if (match.handler) {
      auto op = (h.*(*match.handler))(req);
      r = co_await std::move(op);
    } else if (match.path_known()) {
      r = ErrorReply(405, "method not allowed");
      r.headers.emplace_back("Allow", HttpRoutes<Route>::Allow(std::move(match.allowed)));
    } else {
      r = ErrorReply(404, "not found");
    }
    if (r.stream) co_return r;
    co_return Finish(std::move(r));
  }

  awaitable<Reply> Join(const Request& req) {
    if (!s_.join_limiter_.Allow(LimitKey(ClientAddress(req)))) {
      Reply r = ErrorReply(429, "too many join requests");
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(s_.opts_.join_limit.interval).count();
      r.headers.emplace_back("Retry-After", std::to_string(std::max<int64_t>(1, secs)));
      co_return r;
    }
    auto jr = api::ParseJoinRequest(req.body);
    if (!jr) co_return ErrorReply(400, "malformed join request: " + jr.error().message());
    if (jr->invite_token.empty()) co_return ErrorReply(400, "missing invite_token");
    auto claimed = p2p::PeerId::Decode(jr->peer_id);
    if (!claimed) co_return ErrorReply(400, "invalid peer_id");
    auto raw_key = Base64Decode(jr->pub_key);
    if (!raw_key) co_return ErrorReply(400, "invalid pubkey: not standard base64");
    auto key = p2p::crypto::UnmarshalPublicKey(*raw_key);
    if (!key) co_return ErrorReply(400, "invalid pubkey: " + key.error().message());
    auto derived = p2p::PeerId::FromPublicKey(*key);
    if (!derived) co_return ErrorReply(400, "invalid pubkey: " + derived.error().message());
    if (*derived != *claimed) co_return ErrorReply(400, "peer_id does not match pubkey");
    // The proof binds the key to this coordinator and this invite; one made
    // for another of either proves nothing here.
    bool proven = false;
    if (!jr->proof.empty()) {
      auto sig = Base64Decode(jr->proof);
      if (!sig) co_return ErrorReply(400, "invalid proof: not standard base64");
      std::string message = api::JoinProofMessage(s_.opts_.public_url, jr->invite_token);
      if (!key->Verify(AsBytes(message), *sig)) {
        co_return ErrorReply(403, "join proof does not hold for this key, coordinator and invite");
      }
      proven = true;
    }

    auto token = NewToken();
    if (!token) co_return StoreFailure("join", token.error());
    JoinRecord rec{HashToken(jr->invite_token), derived->ToString(), jr->pub_key, HashToken(*token), Now(), proven};
    auto join_op = s_.store_->Run([rec](Store& st) { return st.Join(rec); });
    auto joined = co_await std::move(join_op);
    if (!joined) {
      const Error& e = joined.error();
      if (e.is(ErrorKind::kNotFound) || e.is(ErrorKind::kRefused)) {
        co_return ErrorReply(403, e.message());
      }
      co_return StoreFailure("join", e);
    }
    auto roster_op = s_.store_->Run([net = joined->network](Store& st) { return st.Members(net); });
    auto roster = co_await std::move(roster_op);
    if (!roster) co_return StoreFailure("join", roster.error());
    if (!joined->rejoined) {
      s_.events_.Publish(joined->network, rec.now);
      co_await PublishElsewhere(joined->network, rec.now);
    }
    log::Printf("join: %s %s network %s as %s", rec.peer_id.c_str(), joined->rejoined ? "rejoined" : "joined",
                joined->network.c_str(), joined->virtual_ip.c_str());

    api::JoinResponse resp;
    resp.network_id = joined->network;
    resp.virtual_ip = joined->virtual_ip;
    resp.member_token = std::move(*token);
    resp.relay = co_await RelayFor(joined->network);
    resp.roster = std::move(*roster);
    co_return JSONReply(api::ToJSON(resp));
  }

  awaitable<Reply> Directory(const Request& req) {
    auto who = co_await Authenticate(req);
    if (auto* r = std::get_if<Reply>(&who)) co_return std::move(*r);
    const Member& m = std::get<Member>(who);
    auto op = s_.store_->Run([net = m.network](Store& st) { return st.Members(net); });
    auto members = co_await std::move(op);
    if (!members) co_return StoreFailure("directory", members.error());
    api::DirectoryResponse resp;
    resp.relay = co_await RelayFor(m.network);
    resp.members = std::move(*members);
    co_return JSONReply(api::ToJSON(resp));
  }

  awaitable<Reply> Announce(const Request& req) {
    auto who = co_await Authenticate(req);
    if (auto* r = std::get_if<Reply>(&who)) co_return std::move(*r);
    const Member& m = std::get<Member>(who);
    auto a = api::ParseAnnounceRequest(req.body);
    if (!a) co_return ErrorReply(400, "malformed announce request: " + a.error().message());
    if (auto bad = CheckAnnouncement(*a)) co_return ErrorReply(400, *bad);
    int64_t now = Now();
    bool changed = AnnouncementChanges(m, *a, now);
    auto op = s_.store_->Run([id = m.id, a = *a, now](Store& st) { return st.Announce(id, a, now); });
    auto r = co_await std::move(op);
    if (!r) co_return StoreFailure("announce", r.error());
    if (changed) {
      s_.events_.Publish(m.network, now);
      co_await PublishElsewhere(m.network, now);
    }
    co_return JSONReply("{}");
  }

  // Turns the connection into the member's event stream.
  awaitable<Reply> Events(const Request& req);

  // Tells the other servers on the database of a change made here. Their
  // streams miss it when this fails, but the request itself succeeded.
  awaitable<void> PublishElsewhere(const std::string& network, int64_t at) {
    auto op = s_.store_->Run([network, at](Store& st) { return st.Publish(network, at); });
    auto r = co_await std::move(op);
    if (!r) log::Printf("publish change: %s", r.error().message().c_str());
  }

  // The relay that join answers and directories name for the network: this
  // server's own, unless another server on the same database recorded its
  // relay for the network first.
  awaitable<api::AddrInfo> RelayFor(const std::string& network) {
    if (!s_.relay_) co_return api::AddrInfo{};
    api::AddrInfo mine = s_.relay_();
    auto now = std::chrono::steady_clock::now();
    {
      std::lock_guard<std::mutex> lock(s_.relays_mu_);
      auto it = s_.relays_.find(network);
      if (it != s_.relays_.end() && now - it->second.read_at < Server::kRelayRecheck) {
        co_return it->second.other ? *it->second.other : mine;
      }
    }
    auto op = s_.store_->Run([network, mine](Store& st) { return st.ClaimRelay(network, mine); });
    auto claimed = co_await std::move(op);
    if (!claimed) {
      log::Printf("network relay: %s", claimed.error().message().c_str());
      co_return mine;
    }
    std::lock_guard<std::mutex> lock(s_.relays_mu_);
    // Our own relay's addresses are read fresh every time.
    auto other = claimed->peer_id == mine.peer_id ? std::nullopt : std::optional<api::AddrInfo>(*claimed);
    s_.relays_[network] = Server::NetworkRelay{std::move(other), now};
    co_return *claimed;
  }

 private:
  using Route = awaitable<Reply> (Handlers::*)(const Request&);
  static const HttpRoutes<Route>& Routes() {
    // HEAD is no method of this API.
    static const HttpRoutes<Route> kRoutes(
        {
            {"POST", "/v1/join", &Handlers::Join},
            {"GET", "/v1/directory", &Handlers::Directory},
            {"POST", "/v1/announce", &Handlers::Announce},
            {"GET", "/v1/events", &Handlers::Events},
        },
        /*get_answers_head=*/false);
    return kRoutes;
  }

  // The client's address, for the join limit: the peer's, or behind a
  // proxy the last entry of X-Forwarded-For.
  std::string ClientAddress(const Request& req) const {
    if (s_.opts_.behind_proxy) {
      std::string_view v = req.Header("X-Forwarded-For").value_or("");
      if (auto comma = v.rfind(','); comma != std::string_view::npos) v = v.substr(comma + 1);
      v = TrimBlanks(v);
      if (!v.empty()) return std::string(v);
    }
    return req.remote_address;
  }

  Server& s_;
};

namespace {

constexpr std::string_view kEventHeaders =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream\r\n"
    "Cache-Control: no-cache\r\n"
    "X-Accel-Buffering: no\r\n"
    "Connection: close\r\n"
    "\r\n"
    ": connected\n\n";

// Whether the running coroutine was asked to stop. The coroutines here turn
// off Asio's throw-on-cancelled and check this where they loop, so that a
// cancellation ends them through their normal exits, never by an exception.
awaitable<bool> Cancelled() {
  auto state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// Writes all of data unless the deadline passes first (then the socket's
// operations are cancelled and the write fails).
awaitable<bool> WriteAll(const std::shared_ptr<tcp::socket>& s, asio::steady_timer& deadline,
                         std::chrono::milliseconds timeout, std::string_view data) {
  deadline.expires_after(timeout);
  deadline.async_wait([weak = std::weak_ptr<tcp::socket>(s)](const boost::system::error_code& ec) {
    if (auto sock = weak.lock(); sock && !ec) {
      boost::system::error_code ignored;
      sock->cancel(ignored);
    }
  });
  auto [ec, n] = co_await asio::async_write(*s, asio::buffer(data.data(), data.size()), use_nothrow);
  deadline.cancel();
  co_return !ec;
}

// Writes a "data:" line for every change and a comment while idle, until a
// write fails, the stream is cancelled, or the client closes its side (or
// sends anything: an event stream takes no further requests), which the
// read started here notices.
awaitable<void> EventLoop(std::shared_ptr<tcp::socket> s, std::shared_ptr<Subscriber> sub,
                          std::chrono::milliseconds keepalive, std::chrono::milliseconds io_timeout) {
  auto closed = std::make_shared<bool>(false);
  auto scratch = std::make_shared<std::array<char, 256>>();
  s->async_read_some(asio::buffer(*scratch), [closed, scratch, sub](const boost::system::error_code&, size_t) {
    *closed = true;
    sub->wake().cancel();
  });
  asio::steady_timer deadline(s->get_executor());
  while (!*closed && !sub->ended() && !co_await Cancelled()) {
    if (!sub->pending()) {
      sub->wake().expires_after(keepalive);
      auto [ec] = co_await sub->wake().async_wait(use_nothrow);
      if (ec && !sub->pending()) break;  // closed, ended or cancelled, not woken by a change
      if (!sub->pending()) {
        if (!co_await WriteAll(s, deadline, io_timeout, ": keep-alive\n\n")) break;
        continue;
      }
    }
    if (sub->ended()) break;  // the member left: not even the news of that
    sub->Clear();
    std::string line = "data: {\"changed\":" + std::to_string(sub->changed_at()) + "}\n\n";
    if (!co_await WriteAll(s, deadline, io_timeout, line)) break;
  }
  boost::system::error_code ignored;
  s->shutdown(tcp::socket::shutdown_both, ignored);
  s->close(ignored);
}

// The event stream of peer in network on s, until EventLoop ends.
awaitable<void> EventStream(std::shared_ptr<tcp::socket> sock, EventHub& hub, std::string network, std::string peer,
                            std::chrono::milliseconds keepalive, std::chrono::milliseconds io_timeout) {
  asio::steady_timer deadline(sock->get_executor());
  auto sub = hub.Subscribe(network, peer, sock->get_executor());
  struct Unsubscribe {
    EventHub& hub;
    const std::string& network;
    const std::shared_ptr<Subscriber>& sub;
    ~Unsubscribe() { hub.Unsubscribe(network, sub); }
  } unsubscribe{hub, network, sub};
  if (co_await WriteAll(sock, deadline, io_timeout, kEventHeaders)) {
    co_await EventLoop(sock, sub, keepalive, io_timeout);
  }
}

}  // namespace

awaitable<Reply> Handlers::Events(const Request& req) {
  auto who = co_await Authenticate(req);
  if (auto* r = std::get_if<Reply>(&who)) co_return std::move(*r);
  const Member& m = std::get<Member>(who);
  // The connection becomes the event stream and ends with it.
  Reply r;
  r.stream = [hub = &s_.events_, network = m.network, peer = m.info.peer_id, keepalive = s_.opts_.keepalive,
              io_timeout = s_.opts_.io_timeout](std::shared_ptr<tcp::socket> sock) {
    return EventStream(std::move(sock), *hub, network, peer, keepalive, io_timeout);
  };
  co_return r;
}

Server::Server(asio::any_io_executor ex, ServerOptions opts, std::shared_ptr<StoreThread> store, RelayInfo relay)
    : ex_(std::move(ex)),
      opts_(std::move(opts)),
      store_(std::move(store)),
      relay_(std::move(relay)),
      join_limiter_(opts_.join_limit) {}

Server::~Server() { Close(); }

Result<std::unique_ptr<Server>> Server::Start(asio::any_io_executor ex, ServerOptions opts,
                                              std::shared_ptr<StoreThread> store, RelayInfo relay) {
  std::string listen = opts.listen;
  auto hp = SplitHostPort(listen);
  if (!hp) return Fail("listen " + hp.error().message(), ErrorKind::kInvalid);
  auto [host, port] = std::move(*hp);
  std::string host_text = listen.substr(0, listen.rfind(':'));  // as given, brackets and all
  if (host.empty()) host = "0.0.0.0";

  boost::system::error_code ec;
  tcp::resolver resolver(ex);
  auto results = resolver.resolve(host, port, tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return Fail("listen " + listen + ": " + (ec ? ec.message() : std::string("no address")), ErrorKind::kInvalid);
  }
  tcp::endpoint ep = results.begin()->endpoint();

  auto s = std::unique_ptr<Server>(new Server(ex, std::move(opts), std::move(store), std::move(relay)));
  HttpServerOptions http_opts;
  http_opts.name = "coordinator";
  http_opts.max_header = s->opts_.max_header;
  http_opts.max_body = s->opts_.max_body;
  http_opts.idle_timeout = s->opts_.io_timeout;
  http_opts.refusal = Refusal;
  // No connection limit: every member holds an event stream open.
  s->http_ = std::make_unique<HttpServer>(std::move(http_opts), [srv = s.get()](HttpRequest& req) {
    return Handlers::Serve(*srv, req);
  });
  auto acc = std::make_unique<tcp::acceptor>(ex);
  acc->open(ep.protocol(), ec);
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail("listen " + listen + ": " + ec.message());
  s->endpoint_ = acc->local_endpoint(ec);
  s->acceptor_ = std::move(acc);
  if (s->opts_.public_url.empty()) {
    s->opts_.public_url = "http://" + host_text + ":" + std::to_string(s->endpoint_.port());
  }
  // On a strand, like every task of the group: cancellation is delivered
  // through the task's executor and must not race the task itself.
  s->tasks_.Spawn(asio::make_strand(s->ex_), "coordinator accept", s->AcceptLoop());
  if (s->opts_.watch_interval.count() > 0) s->tasks_.Spawn(asio::make_strand(s->ex_), "coordinator change watch", s->WatchLoop());
  return s;
}

void Server::Close() {
  if (closed_) return;
  closed_ = true;
  // Cancelling the tasks ends the accept loop too; once it has returned,
  // nothing else touches the acceptor.
  tasks_.Close("coordinator", std::chrono::seconds(10));
  if (http_) http_->Close("coordinator", std::chrono::seconds(10));
  if (acceptor_) {
    boost::system::error_code ec;
    acceptor_->close(ec);
  }
}

awaitable<void> Server::AcceptLoop() {
  auto r = co_await http_->Serve(*acceptor_);
  if (!r && !r.error().is(ErrorKind::kCancelled)) log::Printf("coordinator: %s", r.error().message().c_str());
}

awaitable<void> Server::WatchLoop() {
  using namespace asio::experimental::awaitable_operators;
  co_await asio::this_coro::throw_if_cancelled(false);
  auto ex = co_await asio::this_coro::executor;
  // What was logged before the server started has no stream to reach.
  auto last_op = store_->Run([](Store& st) { return std::make_pair(st.LastChange(), st.ChangeSignal()); });
  auto [last, signal_fd] = co_await std::move(last_op);
  if (!last) log::Printf("watch changes: %s", last.error().message().c_str());
  int64_t seen = last.value_or(0);
  // Where the store has a descriptor that turns readable when changes
  // arrive, they are passed on at once; the periodic look stays for the
  // rest (and for a store without one).
  std::optional<asio::posix::stream_descriptor> signal;
  int watched = -1;
  auto watch = [&](int fd) {
    if (fd == watched) return;
    signal.reset();
    watched = -1;
    if (fd < 0) return;
    int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (own < 0) return;
    signal.emplace(ex, own);
    watched = fd;
  };
  watch(signal_fd);
  bool use_signal = true;
  asio::steady_timer tick(ex);
  while (!co_await Cancelled()) {
    tick.expires_after(opts_.watch_interval);
    bool signalled = false;
    if (signal && use_signal) {
      auto woke = co_await (tick.async_wait(use_nothrow) ||
                            signal->async_wait(asio::posix::descriptor_base::wait_read, use_nothrow));
      if (co_await Cancelled()) co_return;
      // The descriptor woke the loop, or failed: either way the next look is
      // a periodic one unless this one finds something.
      signalled = woke.index() == 1;
    } else {
      auto [ec] = co_await tick.async_wait(use_nothrow);
      if (ec) co_return;
    }
    auto op = store_->Run([seen](Store& st) { return std::make_pair(st.ChangesSince(seen), st.ChangeSignal()); });
    auto [changes, fd] = co_await std::move(op);
    // A descriptor that keeps turning readable with nothing to read (a
    // connection the store has replaced since) must not make this loop
    // spin: the next look is a periodic one, on a fresh duplicate.
    use_signal = !signalled || (changes && !changes->empty());
    if (!use_signal) watch(-1);
    watch(fd);
    if (!changes) {
      log::Printf("watch changes: %s", changes.error().message().c_str());
      continue;
    }
    for (const Change& c : *changes) {
      seen = c.id;
      events_.Publish(c.network, c.at);
      if (c.removed_peer.empty()) continue;
      events_.End(c.network, c.removed_peer);
      log::Printf("member %s removed from network %s", c.removed_peer.c_str(), c.network.c_str());
      if (!c.still_member && opts_.on_departed) opts_.on_departed(c.removed_peer);
    }
  }
}

}  // namespace emberlane::coordinator
