/*
 * Sets up and drives end-to-end tests with real sockets and child processes. NetNamespace::Create
 * has to come first, because it moves the calling process into a new network that later threads
 * and children inherit. ListenInside then yields a listening socket on the far side of the veth
 * pair, and DestServer takes that descriptor over and serves it from its own threads.
 * CoordinatorProc starts the coordinator and hands out the invites with which MemberHome joins and
 * brings up a node. SocksClient finally sends traffic through a node's proxy to the destination,
 * where Pattern and Digest let both ends agree on the bytes without storing them.
 */
#include "integration/node_network.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <regex>

namespace emberlane::testing {

namespace {

// True only for exit status 0. The shell's error output goes to one fixed file that the next call
// overwrites, so after a failure it holds the text of the command named in err.
bool Sh(const std::string& cmd, std::string* err) {
  int rc = std::system((cmd + " 2>/tmp/emberlane-netns.err").c_str());
  if (rc != 0 && err) *err = "command failed: " + cmd;
  return rc == 0;
}

}  // namespace

// ---- namespace ----------------------------------------------------------------------

std::unique_ptr<NetNamespace> NetNamespace::Create(std::string* err, const std::string& net) {
  // Both unshare and the ip commands below need this privilege. err is written without a null
  // check, so the caller must pass a string.
  if (::geteuid() != 0) {
    *err = "needs root to create a network namespace";
    return nullptr;
  }
  // First this process leaves the machine's network for one of its own, with
  // only a loopback interface: other runs on the machine use the same test
  // addresses, and their veth pairs would otherwise take this one's routes.
  // Everything the tests start later (threads, processes) is born in here.
  if (::unshare(CLONE_NEWNET) != 0) {
    *err = std::string("unshare: ") + std::strerror(errno);
    return nullptr;
  }
  // Loopback starts out down in a new network namespace, and the proxies, the coordinator and
  // HttpGet all talk over 127.0.0.1.
  if (!Sh("ip link set lo up", err)) return nullptr;
  // From here on the object owns the names, so an early return below runs the destructor, which
  // removes whatever had been created by then.
  auto ns = std::unique_ptr<NetNamespace>(new NetNamespace());
  std::string id = std::to_string(::getpid());
  ns->name_ = "emb-dest-" + id;
  ns->veth_ = "embd" + id;
  // The usage test builds this same name, "embp" plus the PID, to attach its traffic shaping;
  // change both together.
  std::string peer = "embp" + id;
  ns->inside_ = net + ".2";
  // A leftover of an earlier run with the same PID would clash.
  (void)std::system(("ip netns del " + ns->name_ + " 2>/dev/null; ip link del " + ns->veth_ + " 2>/dev/null").c_str());
  // So would that of a run that was killed before it could remove its own:
  // its veth keeps the host address and takes the route to the destination
  // (and the namespace may live on in programs that run inside it).
  auto gone = [](const std::string& name, size_t prefix) {
    // prefix is the length of the fixed part: "embd4711" with 4 gives 4711. A name without digits
    // there gives 0, which the next line rejects.
    const long pid = std::strtol(name.c_str() + prefix, nullptr, 10);
    // Signal 0 delivers nothing and only asks whether the process exists. ESRCH alone counts as
    // gone; a process that exists but may not be signalled gives EPERM, and its link is kept.
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
  };
  // With an error code the iterators start out at the end instead of throwing when a directory
  // cannot be opened; /var/run/netns may not exist before the first namespace is added.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/sys/class/net", ec)) {
    const std::string link = e.path().filename().string();
    if (link.rfind("embd", 0) == 0 && gone(link, 4)) (void)std::system(("ip link del " + link + " 2>/dev/null").c_str());
  }
  for (const auto& e : std::filesystem::directory_iterator("/var/run/netns", ec)) {
    const std::string other = e.path().filename().string();
    if (other.rfind("emb-dest-", 0) == 0 && gone(other, 9)) {
      (void)std::system(("ip netns del " + other + " 2>/dev/null").c_str());
    }
  }
  // The order matters: an interface loses its addresses when it changes namespace, so the peer is
  // moved first and configured from inside afterwards. The chain stops at the first failure,
  // leaving that command in err.
  if (!Sh("ip netns add " + ns->name_, err) ||
      !Sh("ip link add " + ns->veth_ + " type veth peer name " + peer, err) ||
      !Sh("ip link set " + peer + " netns " + ns->name_, err) ||
      !Sh("ip addr add " + net + ".1/24 dev " + ns->veth_, err) ||
      !Sh("ip link set " + ns->veth_ + " up", err) ||
      !Sh("ip netns exec " + ns->name_ + " ip addr add " + ns->inside_ + "/24 dev " + peer, err) ||
      !Sh("ip netns exec " + ns->name_ + " ip link set " + peer + " up", err) ||
      !Sh("ip netns exec " + ns->name_ + " ip link set lo up", err)) {
    return nullptr;
  }
  return ns;
}

// Deleting one end of a veth pair deletes the other too, so the link goes even if running programs
// keep the namespace itself alive.
NetNamespace::~NetNamespace() {
  (void)std::system(("ip link del " + veth_ + " 2>/dev/null; ip netns del " + name_ + " 2>/dev/null").c_str());
}

// Returns a descriptor the caller owns, or -1 with err set. A socket stays in the namespace it was
// created in, so any thread may accept on it later. Port 0 lets the kernel choose, and DestServer
// reads the choice back.
int NetNamespace::ListenInside(uint16_t port, std::string* err) const {
  int result = -1;
  // setns changes only the calling thread: make the socket on a thread of
  // its own, which the namespace switch then dies with.
  std::thread t([&] {
    int nsfd = ::open(("/var/run/netns/" + name_).c_str(), O_RDONLY);
    if (nsfd < 0 || ::unshare(CLONE_FS) != 0 || ::setns(nsfd, CLONE_NEWNET) != 0) {
      *err = "setns failed";
      // The open may have worked and a later step failed, so the descriptor is closed only if
      // there is one.
      if (nsfd >= 0) ::close(nsfd);
      return;
    }
    ::close(nsfd);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, inside_.c_str(), &sa.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 1024) != 0) {
      *err = std::string("bind inside: ") + std::strerror(errno);
      ::close(fd);
      return;
    }
    result = fd;
  });
  // The thread writes result and err by reference; they may be read only after this join.
  t.join();
  return result;
}

// ---- destination ----------------------------------------------------------------------

void Pattern::Fill(uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    // One xorshift step yields eight bytes, handed out from the lowest up. The index restarts with
    // each call, so the stream continues unbroken only across calls whose length is a multiple of
    // 8: Fill(3) then Fill(5) differs from Fill(8).
    if ((i & 7) == 0) {
      s_ ^= s_ << 13;
      s_ ^= s_ >> 7;
      s_ ^= s_ << 17;
    }
    p[i] = static_cast<uint8_t>(s_ >> ((i & 7) * 8));
  }
}

// a_ takes an FNV-1a step per byte and b_ sums the successive values of a_. Both depend on byte
// order but not on how the data is split into calls, so the two ends may read in different chunk
// sizes.
void Digest::Add(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    a_ = (a_ ^ p[i]) * 0x100000001b3ULL;
    b_ += a_;
  }
}

std::string Digest::Hex() const {
  // Two values of 16 hex digits and the terminator need 33 bytes.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%016llx", static_cast<unsigned long long>(a_),
                static_cast<unsigned long long>(b_));
  return buf;
}

// Takes ownership of listen_fd, which must already be listening; the destructor closes it. The
// port is read back before the thread starts.
DestServer::DestServer(int listen_fd) : fd_(listen_fd) {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
  port_ = ntohs(sa.sin_port);
  thread_ = std::thread([this] { AcceptLoop(); });
}

DestServer::~DestServer() {
  // Set before the shutdown, so that the accept it wakes finds the flag and the loop returns.
  stop_ = true;
  ::shutdown(fd_, SHUT_RDWR);
  // The join comes before the close: otherwise the loop could call accept on a descriptor number
  // already reused for something else. Connections still being served are not waited for.
  thread_.join();
  ::close(fd_);
}

void DestServer::AcceptLoop() {
  while (!stop_) {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) {
      if (stop_) return;
      continue;
    }
    // One thread per connection keeps parallel transfers from blocking each other. Serve is static
    // and gets only the descriptor, so a detached thread may outlive the server object.
    std::thread([c] { Serve(c); }).detach();
  }
}

// Writes with MSG_NOSIGNAL: a client that goes away mid-transfer must end
// only its own connection, not the test process with SIGPIPE.
void DestServer::Serve(int fd) {
  // Read byte by byte, so that nothing after the newline is consumed: payload sent right behind a
  // PUT or ECHO line stays in the socket for the loops below.
  std::string line;
  char ch;
  while (line.size() < 64 && ::read(fd, &ch, 1) == 1 && ch != '\n') line += ch;
  std::vector<uint8_t> buf(64 * 1024);
  // Must be tested before "GET ", which also matches such a line and would then try to parse the
  // path as a number.
  if (line.rfind("GET /", 0) == 0) {
    // An HTTP client (curl): the rest of its header up to the empty line,
    // then a short page.
    for (std::string h;; h.clear()) {
      while (h.size() < 8192 && ::read(fd, &ch, 1) == 1 && ch != '\n') h += ch;
      if (h.empty() || h == "\r" || h.size() >= 8192) break;
    }
    static const std::string kPage = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
    (void)!::write(fd, kPage.data(), kPage.size());
  } else if (line.rfind("GET ", 0) == 0) {
    uint64_t n = std::stoull(line.substr(4));
    Pattern p(1);
    while (n > 0) {
      // Full buffers, then the rest: 100000 bytes go out as 65536 and 34464. The buffer size is a
      // multiple of 8, so Pattern runs on without a break between them.
      size_t k = std::min<uint64_t>(n, buf.size());
      p.Fill(buf.data(), k);
      size_t off = 0;
      // send may accept only part of the buffer; off marks where to go on.
      while (off < k) {
        ssize_t w = ::send(fd, buf.data() + off, k - off, MSG_NOSIGNAL);
        if (w <= 0) goto done;
        off += w;
      }
      n -= k;
    }
  } else if (line.rfind("PUT ", 0) == 0) {
    uint64_t n = std::stoull(line.substr(4));
    Digest d;
    while (n > 0) {
      ssize_t r = ::read(fd, buf.data(), std::min<uint64_t>(n, buf.size()));
      if (r <= 0) goto done;
      d.Add(buf.data(), r);
      n -= r;
    }
    // Reached only when all announced bytes came; a client that stops early gets no digest.
    std::string hex = d.Hex() + "\n";
    (void)!::send(fd, hex.data(), hex.size(), MSG_NOSIGNAL);
  } else if (line == "ECHO") {
    for (;;) {
      ssize_t r = ::read(fd, buf.data(), buf.size());
      if (r <= 0) break;
      if (::send(fd, buf.data(), r, MSG_NOSIGNAL) != r) break;
    }
  }
// Every branch ends here, an unknown command included. For "GET N" this close is the client's sign
// that the data is complete.
done:
  ::close(fd);
}

// ---- SOCKS5 client ------------------------------------------------------------------

SocksClient::~SocksClient() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {

// TCP may deliver a reply in pieces, so this reads on until exactly n bytes are there. An end, an
// error or a timeout gives false, and the bytes read so far are not reported.
bool ReadN(int fd, uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= r;
  }
  return true;
}

// The CONNECT request for host:port: an IPv4 or IPv6 literal as such,
// anything else as a name.
std::vector<uint8_t> ConnectRequest(const std::string& host, uint16_t port) {
  std::vector<uint8_t> req = {5, 1, 0};
  in_addr a4{};
  in6_addr a6{};
  if (::inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    req.push_back(1);
    // inet_pton already stores the address in network order, so its bytes are copied as they lie.
    auto* b = reinterpret_cast<uint8_t*>(&a4);
    req.insert(req.end(), b, b + 4);
  } else if (::inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    req.push_back(4);
    auto* b = reinterpret_cast<uint8_t*>(&a6);
    req.insert(req.end(), b, b + 16);
  } else {
    req.push_back(3);
    // The length has one byte, so a name may have at most 255 characters.
    req.push_back(static_cast<uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  // High byte first: port 443 becomes 1, 187.
  req.push_back(static_cast<uint8_t>(port >> 8));
  req.push_back(static_cast<uint8_t>(port & 0xff));
  return req;
}

// A TCP connection to 127.0.0.1:port whose reads give up after
// recv_timeout_s seconds; -1 when the connect fails.
int DialLoopback(uint16_t port, int recv_timeout_s) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{recv_timeout_s, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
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

}  // namespace

bool SocksClient::Open(uint16_t proxy_port) {
  // Each object carries one connection, closed in the destructor. The 60 seconds apply to each
  // read, so a long transfer is fine as long as data keeps coming.
  fd_ = DialLoopback(proxy_port, 60);
  return fd_ >= 0;
}

int SocksClient::Connect(uint16_t proxy_port, const std::string& host, uint16_t port) {
  if (!Open(proxy_port)) return -1;
  const uint8_t greet[3] = {5, 1, 0};
  if (!SendAll(greet, 3)) return -1;
  uint8_t choice[2];
  if (!ReadN(fd_, choice, 2)) return -1;
  std::vector<uint8_t> req = ConnectRequest(host, port);
  if (!SendAll(req.data(), req.size())) return -1;
  // Four header bytes, an IPv4 address and a port. Reading exactly ten leaves the payload behind
  // them untouched; it relies on the proxy answering with an IPv4 address.
  uint8_t reply[10];
  if (!ReadN(fd_, reply, 10)) return -1;
  return reply[1];
}

int SocksClient::ConnectEager(uint16_t proxy_port, const std::string& host, uint16_t port,
                              const std::string& first) {
  if (!Open(proxy_port)) return -1;
  std::vector<uint8_t> all = {5, 1, 0};
  std::vector<uint8_t> req = ConnectRequest(host, port);
  all.insert(all.end(), req.begin(), req.end());
  all.insert(all.end(), first.begin(), first.end());
  // A partial send counts as failure here, since the point is that everything leaves in one call.
  if (::send(fd_, all.data(), all.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(all.size())) return -1;
  uint8_t choice[2], reply[10];
  if (!ReadN(fd_, choice, 2) || !ReadN(fd_, reply, 10)) return -1;
  return reply[1];
}

bool SocksClient::SendAll(const void* p, size_t n) {
  auto* b = static_cast<const uint8_t*>(p);
  while (n > 0) {
    ssize_t w = ::send(fd_, b, n, MSG_NOSIGNAL);
    // After false, part of the data may already have been sent.
    if (w <= 0) return false;
    b += w;
    n -= w;
  }
  return true;
}

std::string SocksClient::ReadAll(size_t* total, Digest* digest) {
  std::string out;
  std::vector<uint8_t> buf(64 * 1024);
  size_t sum = 0;
  for (;;) {
    ssize_t r = ::read(fd_, buf.data(), buf.size());
    // A timeout or an error ends the loop just like a regular close, so a caller that needs the
    // whole transfer should compare total with the expected size.
    if (r <= 0) break;
    sum += r;
    if (digest) {
      digest->Add(buf.data(), r);
    } else {
      out.append(reinterpret_cast<char*>(buf.data()), r);
    }
  }
  if (total) *total = sum;
  return out;
}

std::string SocksClient::ReadUpTo(size_t n) {
  std::string got;
  while (got.size() < n) {
    char buf[4096];
    // Takes whatever is there, so the result can be longer than n: asking for 10 bytes may return
    // up to 4096.
    ssize_t r = ::read(fd_, buf, sizeof buf);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  return got;
}

bool SocksClient::ClosedWithoutData(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  // poll also reports a hangup or an error, and the read below tells these from data. No event in
  // time gives false, and a byte that did arrive is consumed.
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char c;
  return ::read(fd_, &c, 1) <= 0;
}

std::string HttpGet(uint16_t port, const std::string& path) {
  int fd = DialLoopback(port, 10);
  if (fd < 0) return "";
  std::string out;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    char buf[4096];
    // No length is parsed: the request asks the server to close, and that close ends the response.
    for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, r);
  }
  ::close(fd);
  return out;
}

uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  // Nothing holds the port after the close, so the caller should bind it soon.
  return ntohs(sa.sin_port);
}

// ---- processes ----------------------------------------------------------------------

namespace {
std::vector<std::string> ServeArgs(const std::string& db, uint16_t port, uint16_t relay_port,
                                   const std::vector<std::string>& extra) {
  std::vector<std::string> argv{BinDir() + "/emberlane-coordinator", "serve", "-listen",
                                "127.0.0.1:" + std::to_string(port), "-db", db, "-relay-port",
                                std::to_string(relay_port)};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}
}  // namespace

CoordinatorProc::CoordinatorProc(const std::string& db, uint16_t port, uint16_t relay_port,
                                 const std::vector<std::string>& extra)
    : db_(db), proc_(ServeArgs(db, port, relay_port, extra)) {
  static const std::regex kListening(R"(listening on 127\.0\.0\.1:(\d+), public URL (\S+))");
  // The result is not checked here: if the line does not come within ten seconds, url_ stays
  // empty, which is what callers test. With port 0 this line is also where the chosen address
  // becomes known.
  WaitUntil(
      [&] {
        std::smatch m;
        std::string err = proc_.Stderr();
        if (!std::regex_search(err, m, kListening)) return false;
        url_ = m[2];
        return true;
      },
      std::chrono::seconds(10));
}

api::InviteLink CoordinatorProc::Invite(int uses) const {
  auto r = RunProcess({BinDir() + "/emberlane-coordinator", "invite", "-db", db_, "-uses", std::to_string(uses)});
  // Only the first output line is the link; without a newline the whole output is parsed. A
  // failure gives a default InviteLink.
  auto link = api::ParseInviteLink(r.out.substr(0, r.out.find('\n')));
  return link.value_or(api::InviteLink{});
}

std::map<std::string, std::string> MemberHome::Env() const {
  // state_path and key_path expect the files under .config in this home, and an inherited
  // XDG_CONFIG_HOME would point elsewhere.
  return {{"HOME", home_.path()}, {"XDG_CONFIG_HOME", "<unset>"}};
}

ProcessResult MemberHome::Run(std::vector<std::string> args) const {
  args.insert(args.begin(), BinDir() + "/emberlane");
  return RunProcess(args, Env(), home_.path());
}

std::string MemberHome::Join(const api::InviteLink& link) {
  // The coordinator takes ten joins at once from one address and one every
  // six seconds after that: a suite with many members waits its turn.
  ProcessResult r;
  for (int attempt = 0; attempt < 30; ++attempt) {
    r = Run({"join", "-coord", link.coord, "-invite", link.invite});
    // Only the rate limit is worth another try; success or another error leaves the loop at once.
    // Thirty tries a second apart cover about five of the six-second slots.
    if (r.err.find("join failed: HTTP 429") == std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  static const std::regex kJoined(R"(joined network \S+ as (\S+) )");
  std::smatch m;
  // peer_ changes only on success: "joined network lab as abc " sets it to "abc".
  if (r.exit_code == 0 && std::regex_search(r.out, m, kJoined)) peer_ = m[1];
  return peer_;
}

std::unique_ptr<BackgroundProcess> MemberHome::Up(std::vector<std::string> args, const std::string& ready_line,
                                                  std::string* err) {
  // Inserted at the front in reverse, giving the binary, "up", then the caller's arguments.
  args.insert(args.begin(), "up");
  args.insert(args.begin(), BinDir() + "/emberlane");
  auto p = std::make_unique<BackgroundProcess>(args, Env(), home_.path());
  bool ok = WaitUntil([&] { return p->Stderr().find(ready_line) != std::string::npos; }, std::chrono::seconds(40));
  if (!ok) *err = "no \"" + ready_line + "\" from up: " + p->Stderr();
  // The process is returned even when the line never came, and err is left alone on success.
  // Callers must pass an empty string and check that, not the pointer.
  return p;
}

}  // namespace emberlane::testing
