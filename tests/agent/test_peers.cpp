/*
 * Provides the remote ends that agent tests connect to, on loopback: a TCP forwarder that adds
 * latency, a listener that accepts and stays silent, and members enrolled with a coordinator that
 * announce themselves as exits. A working exit starts its node first, puts the forwarder in front
 * if a delay is asked for, and then announces whichever address peers should dial. After that,
 * coordinator events refresh the peers its node allows. The accepting threads watch a stop flag,
 * and the destructors join them before closing the descriptors they use.
 */
#include "agent/test_peers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>

#include "client/node/exit.h"
#include "exitpolicy/exitpolicy.h"

namespace emberlane::testing {

namespace {

int ListenLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(fd, 64);
  // The port was left at zero, so the kernel picked a free one at bind; it has to be read back for
  // callers to know where to connect.
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  *port = ntohs(sa.sin_port);
  return fd;
}

int DialLoopback(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Waits for a connection on fd until stop is set; -1 then.
int AcceptUntil(int fd, const std::atomic<bool>& stop) {
  while (!stop) {
    pollfd p{fd, POLLIN, 0};
    // The 100 ms limit lets the loop see stop even when nobody connects, so a destructor waits
    // about that long at most for this thread.
    if (::poll(&p, 1, 100) <= 0) continue;
    int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) return c;
  }
  return -1;
}

}  // namespace

DelayForwarder::DelayForwarder(uint16_t target, std::chrono::milliseconds delay) : target_(target), delay_(delay) {
  // The listener must exist before the thread starts, since AcceptLoop reads fd_ at once.
  fd_ = ListenLoopback(&port_);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

DelayForwarder::~DelayForwarder() {
  stop_ = true;
  // Once the acceptor has ended, no descriptor or thread can be added, so the lists below are
  // complete.
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Shutdown wakes the pipes blocked in read but keeps the descriptor numbers taken. Closing
    // waits until the pipes are joined, or a number could be reused while a pipe still works on
    // it.
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : fds_) ::close(fd);
  ::close(fd_);
}

void DelayForwarder::AcceptLoop() {
  for (;;) {
    int c = AcceptUntil(fd_, stop_);
    if (c < 0) return;
    // Counted before the target is dialled, so a connection the target refuses counts too.
    ++accepted_;
    int up = DialLoopback(target_);
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the dial result is checked, so the destructor closes it in either case.
    fds_.push_back(c);
    if (up < 0) {
      ::shutdown(c, SHUT_RDWR);
      continue;
    }
    fds_.push_back(up);
    threads_.emplace_back([this, c, up] { pipe(c, up); });
    threads_.emplace_back([this, c, up] { pipe(up, c); });
  }
}

// Reads chunks as they come and writes each one delay_ after it was read,
// in order: a fixed latency, not a bandwidth limit.
void DelayForwarder::pipe(int from, int to) {
  using Clock = std::chrono::steady_clock;
  // The reader stamps each chunk with its due time and a second thread sends it, so delays do not
  // add up: with 50 ms, chunks read at 0 and 10 ms leave at 50 and 60 ms, not at 50 and 100.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::pair<Clock::time_point, std::string>> q;
  bool eof = false;
  std::thread writer([&] {
    for (;;) {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return eof || !q.empty(); });
      // An empty queue here means the end was reached; chunks still queued at that point are sent
      // first.
      if (q.empty()) break;
      auto [at, data] = std::move(q.front());
      q.pop_front();
      // Released before the sleep so that the reader can go on queueing and stamping chunks on
      // time.
      lock.unlock();
      std::this_thread::sleep_until(at);
      if (::send(to, data.data(), data.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(data.size())) break;
    }
    ::shutdown(to, SHUT_WR);
  });
  char buf[16384];
  for (;;) {
    ssize_t r = ::read(from, buf, sizeof buf);
    if (r <= 0) break;
    std::lock_guard<std::mutex> lock(mu);
    q.emplace_back(Clock::now() + delay_, std::string(buf, static_cast<size_t>(r)));
    cv.notify_one();
  }
  {
    std::lock_guard<std::mutex> lock(mu);
    // Set under the lock, so the writer cannot miss it between testing its condition and going to
    // sleep.
    eof = true;
    cv.notify_one();
  }
  // The writer uses this function's locals by reference and must end before they go.
  writer.join();
}

BlackHole::BlackHole() {
  fd_ = ListenLoopback(&port_);
  thread_ = std::thread([this] {
    for (;;) {
      int c = AcceptUntil(fd_, stop_);
      if (c < 0) return;
      ++accepted_;
      std::lock_guard<std::mutex> lock(mu_);
      // Kept open and never read, so a dialler sees a connection that succeeds and then no reply,
      // rather than a refusal.
      held_.push_back(c);
    }
  });
}

BlackHole::~BlackHole() {
  stop_ = true;
  thread_.join();
  for (int fd : held_) ::close(fd);
  ::close(fd_);
}

Member Member::Join(const api::InviteLink& link) {
  Member m;
  auto key = p2p::crypto::PrivateKey::GenerateEd25519().value();
  m.id = std::make_unique<client::Identity>(key, p2p::PeerId::FromPublicKey(key.GetPublic()).value());
  // The coordinator lets one address join ten times at once and then once
  // every six seconds.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  for (;;) {
    auto st = client::Enroll(link.coord, link.invite, *m.id, {});
    if (st) {
      m.st = *st;
      break;
    }
    // Only the rate-limit answer is retried; any other failure ends the loop at once and leaves
    // m.st as it was constructed.
    if (st.error().message() != "join failed: HTTP 429" || std::chrono::steady_clock::now() > until) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return m;
}

LocalExit::LocalExit(Runtime& rt, const api::InviteLink& link, std::chrono::milliseconds delay)
    : m_(Member::Join(link)) {
  client::NodeOption loopback = [](client::NodeConfig& cfg) { cfg.listen_addrs = {"/ip4/127.0.0.1/tcp/0"}; };
  node_ = client::Node::NewNode(rt.executor(), Context::Background(), *m_.id, {}, {loopback}).value();
  client::EnableExit(node_, std::make_shared<const exitpolicy::Policy>(exitpolicy::Default()));
  std::vector<std::string> addrs = client::HostAddrStrings(*node_);
  if (delay.count() > 0 && !addrs.empty()) {
    const std::string& a = addrs.front();
    uint16_t port = static_cast<uint16_t>(std::stoi(a.substr(a.rfind('/') + 1)));
    fwd_ = std::make_unique<DelayForwarder>(port, delay);
    addrs = {"/ip4/127.0.0.1/tcp/" + std::to_string(fwd_->port())};
  }
  (void)client::HttpCoordinator(m_.st).Announce(
      {.addrs = addrs, .exit = true, .relay = false, .label = "", .subnets = {}});
  // Admits the members that joined earlier, without waiting for the first event.
  refresh();
  std::tie(ctx_, cancel_) = Context::WithCancel(Context::Background());
  events_ = std::thread([this] { client::HttpCoordinator(m_.st).SubscribeEvents(ctx_, [this] { refresh(); }); });
}

LocalExit::~LocalExit() {
  // Ends the subscription, and the join then makes sure no refresh touches the node while it
  // closes.
  cancel_();
  events_.join();
  node_->Close();
  fwd_.reset();
}

void LocalExit::refresh() {
  // When the list cannot be fetched, the node keeps the peers it already allows.
  if (auto ids = client::HttpCoordinator(m_.st).MemberPeerIds()) node_->SetAllowedPeers(*ids);
}

// No node runs behind the announced port, only the hole, so the directory lists an exit that
// accepts connections and never answers.
SilentExit::SilentExit(const api::InviteLink& link) : m(Member::Join(link)) {
  (void)client::HttpCoordinator(m.st).Announce(
      {.addrs = {"/ip4/127.0.0.1/tcp/" + std::to_string(hole.port())},
       .exit = true,
       .relay = false,
       .label = "",
       .subnets = {}});
}

}  // namespace emberlane::testing
