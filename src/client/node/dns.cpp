#include "client/node/dns.h"

#include <ares.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/posix/stream_descriptor.hpp>

#include "common/coro.h"

namespace emberlane::client {

using Clock = std::chrono::steady_clock;
using Addresses = std::vector<asio::ip::address>;

namespace {

std::atomic<size_t> g_active{0};

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

Addresses ToAddresses(const ares_addrinfo* res) {
  Addresses out;
  for (auto* n = res ? res->nodes : nullptr; n; n = n->ai_next) {
    if (n->ai_family == AF_INET && n->ai_addrlen >= static_cast<int>(sizeof(sockaddr_in))) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(n->ai_addr);
      out.emplace_back(asio::ip::address_v4(ntohl(sa->sin_addr.s_addr)));
    } else if (n->ai_family == AF_INET6 && n->ai_addrlen >= static_cast<int>(sizeof(sockaddr_in6))) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(n->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::copy_n(sa->sin6_addr.s6_addr, b.size(), b.begin());
      out.emplace_back(asio::ip::address_v6(b, sa->sin6_scope_id));
    }
  }
  return out;
}

// One lookup: its channel and the watches on the channel's sockets. Lives on
// one strand; every c-ares call and every callback runs there.
class Lookup : public std::enable_shared_from_this<Lookup> {
 public:
  Lookup(asio::any_io_executor strand, std::string name)
      : strand_(strand), name_(std::move(name)), retry_(strand), wake_(strand) {}
  ~Lookup() { Destroy(); }

  Result<void> Init(const ResolverConfig& cfg) {
    InitLibrary();
    ares_options opts{};
    int mask = ARES_OPT_SOCK_STATE_CB;
    opts.sock_state_cb = &Lookup::SockState;
    opts.sock_state_cb_data = this;
    if (!cfg.resolv_conf.empty()) {
      opts.resolvconf_path = const_cast<char*>(cfg.resolv_conf.c_str());
      mask |= ARES_OPT_RESOLVCONF;
    }
    int rc = ares_init_options(&ch_, &opts, mask);
    if (rc != ARES_SUCCESS) {
      ch_ = nullptr;
      return Fail(std::string("resolver: ") + ares_strerror(rc));
    }
    g_active.fetch_add(1);
    if (!cfg.servers.empty()) {
      if (rc = ares_set_servers_ports_csv(ch_, cfg.servers.c_str()); rc != ARES_SUCCESS)
        return Fail("resolver: name servers " + cfg.servers + ": " + ares_strerror(rc), ErrorKind::kInvalid);
    }
    return {};
  }

  // Asks for every address of the name. The answer may come at once (the
  // hosts file, a name that cannot be asked for).
  void Start() {
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    ares_getaddrinfo(ch_, name_.c_str(), nullptr, &hints, &Lookup::Done, this);
    ScheduleRetry();
  }

  // Waits for the answer until the deadline or the caller's cancellation.
  awaitable<Result<Addresses>> Wait(Clock::time_point deadline) {
    if (!result_) {
      wake_.expires_at(deadline);
      auto [ec] = co_await wake_.async_wait(use_nothrow);
      if (!result_) {
        result_ = ec ? Fail(Error("lookup " + name_ + ": operation canceled", ErrorKind::kCancelled))
                     : Fail(Error("lookup " + name_ + ": i/o timeout", ErrorKind::kTimeout));
      }
    }
    co_return std::move(*result_);
  }

  // Ends every query of the channel and closes its sockets; the callbacks
  // still queued on the strand find nothing to do.
  void Destroy() {
    if (!ch_) return;
    ending_ = true;
    ares_channel ch = ch_;
    ares_destroy(ch);  // reports the sockets closed through SockState
    ch_ = nullptr;
    retry_.cancel();
    wake_.cancel();
    g_active.fetch_sub(1);
  }

 private:
  struct Watch {
    explicit Watch(asio::any_io_executor ex, ares_socket_t fd) : fd(fd), d(ex, fd) {}
    ares_socket_t fd;
    asio::posix::stream_descriptor d;
    bool want_read = false, want_write = false;
    bool reading = false, writing = false;
    bool gone = false;
  };

  static void Done(void* arg, int status, int /*timeouts*/, ares_addrinfo* res) {
    auto* self = static_cast<Lookup*>(arg);
    if (!self->ending_ && !self->result_) {
      Addresses addrs = ToAddresses(res);
      auto fail = [&](std::string why, ErrorKind kind = ErrorKind::kGeneric) {
        self->result_ = Fail(Error("lookup " + self->name_ + ": " + why, kind));
      };
      switch (status) {
        case ARES_SUCCESS:
          if (addrs.empty()) fail("no such host");
          else self->result_ = std::move(addrs);
          break;
        case ARES_ENOTFOUND:
        case ARES_ENODATA:
        case ARES_EBADNAME:
        case ARES_ENONAME:
          fail("no such host");
          break;
        case ARES_ETIMEOUT:
          fail("i/o timeout", ErrorKind::kTimeout);
          break;
        default:
          fail(ares_strerror(status));
      }
      self->wake_.cancel();
    }
    if (res) ares_freeaddrinfo(res);
  }

  // c-ares opens, watches and closes its sockets through this: a socket it
  // reads or writes is watched on the strand, one it closes is let go of
  // first (c-ares closes it itself).
  static void SockState(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<Lookup*>(data);
    auto it = self->watches_.find(fd);
    if (!readable && !writable) {
      if (it == self->watches_.end()) return;
      auto w = it->second;
      self->watches_.erase(it);
      w->gone = true;
      (void)w->d.release();  // pending waits end with operation_aborted
      return;
    }
    std::shared_ptr<Watch> w;
    if (it != self->watches_.end()) {
      w = it->second;
    } else {
      w = std::make_shared<Watch>(self->strand_, fd);
      self->watches_.emplace(fd, w);
    }
    w->want_read = readable;
    w->want_write = writable;
    // While ending, the channel is going away and no new wait may hold it.
    if (!self->ending_) self->Arm(w);
  }

  // Starts the waits the socket needs. A wait is armed before the socket is
  // read, so a datagram that lands while c-ares reads is never missed: the
  // descriptor's readiness is edge-triggered.
  void Arm(const std::shared_ptr<Watch>& w) {
    if (w->want_read && !w->reading) {
      w->reading = true;
      w->d.async_wait(asio::posix::stream_descriptor::wait_read,
                      [self = shared_from_this(), w](boost::system::error_code ec) {
                        w->reading = false;
                        if (w->gone || !self->ch_ || ec == asio::error::operation_aborted) return;
                        if (w->want_read) self->Arm(w);
                        self->Process(w->fd, ARES_SOCKET_BAD);
                      });
    }
    if (w->want_write && !w->writing) {
      w->writing = true;
      w->d.async_wait(asio::posix::stream_descriptor::wait_write,
                      [self = shared_from_this(), w](boost::system::error_code ec) {
                        w->writing = false;
                        if (w->gone || !self->ch_ || ec == asio::error::operation_aborted) return;
                        self->Process(ARES_SOCKET_BAD, w->fd);
                        if (!w->gone && w->want_write) self->Arm(w);
                      });
    }
  }

  void Process(ares_socket_t read_fd, ares_socket_t write_fd) {
    if (!ch_ || ending_) return;
    ares_process_fd(ch_, read_fd, write_fd);
    ScheduleRetry();
  }

  // c-ares's own clock: resends and the move to the next server.
  void ScheduleRetry() {
    if (!ch_ || ending_ || result_) return;
    timeval tv{};
    if (!ares_timeout(ch_, nullptr, &tv)) return;
    retry_.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    retry_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec == asio::error::operation_aborted) return;
      self->Process(ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    });
  }

  asio::any_io_executor strand_;
  std::string name_;
  ares_channel ch_ = nullptr;
  bool ending_ = false;
  asio::steady_timer retry_;
  asio::steady_timer wake_;
  std::map<ares_socket_t, std::shared_ptr<Watch>> watches_;
  std::optional<Result<Addresses>> result_;
};

// The lookup on the strand it runs on; whatever way it ends (an answer, the
// deadline, a cancelled caller), the channel is gone when it returns.
awaitable<Result<Addresses>> ResolveOnStrand(std::string name, ResolverConfig cfg, Clock::time_point deadline) {
  auto lookup = std::make_shared<Lookup>(co_await asio::this_coro::executor, name);
  struct End {
    std::shared_ptr<Lookup> l;
    ~End() { l->Destroy(); }
  } end{lookup};
  if (auto r = lookup->Init(cfg); !r) co_return Fail(r.error());
  lookup->Start();
  co_return co_await lookup->Wait(deadline);
}

}  // namespace

awaitable<Result<Addresses>> Resolve(std::string name, ResolverConfig cfg, Clock::time_point deadline) {
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto [ep, r] = co_await RunOn(strand, ResolveOnStrand(name, std::move(cfg), deadline));
  if (ep) co_return Fail(Error("lookup " + name + ": operation canceled", ErrorKind::kCancelled));
  co_return std::move(r);
}

size_t ActiveLookups() { return g_active.load(); }

}  // namespace emberlane::client
