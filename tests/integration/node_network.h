// A real network on this machine for end-to-end tests: the coordinator with
// its relay, emberlane nodes each with a HOME of their own, a destination
// server inside a network namespace on an address the default exit policy
// allows, and a small blocking SOCKS5 client.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/invite.h"
#include "support/process.h"
#include "support/wait.h"

namespace emberlane::testing {

// A network namespace "NAME" joined to this one by a veth pair:
// 203.0.113.1/24 here, 203.0.113.2/24 inside (TEST-NET-3: documentation
// space, not among the ranges the default exit policy refuses). Create first
// moves the calling process into a network namespace of its own, so that
// concurrent runs on one machine do not meet; call it before starting any
// thread or process that should share the test's network.
class NetNamespace {
 public:
  static constexpr const char* kHostAddr = "203.0.113.1";
  static constexpr const char* kInsideAddr = "203.0.113.2";

  // Empty error text on success. net is the first three numbers of the
  // /24 the pair uses instead of TEST-NET-3, ".1" here and ".2" inside: a
  // test that should not meet another test's namespace on this machine
  // takes one of its own (198.51.100, TEST-NET-2, is allowed by the
  // default exit policy too).
  static std::unique_ptr<NetNamespace> Create(std::string* err, const std::string& net = "203.0.113");
  ~NetNamespace();
  const std::string& name() const { return name_; }
  const std::string& inside_addr() const { return inside_; }
  // A TCP listening socket bound inside the namespace.
  int ListenInside(uint16_t port, std::string* err) const;

 private:
  std::string name_, veth_, inside_;
};

// The destination: one line of command, then
//   "GET N"   N bytes of Pattern(seed 1) and the end of the connection
//   "PUT N"   reads N bytes and answers the hex Digest of them
//   "ECHO"    echoes until the end
//   "GET /..." an HTTP request: the page "ok"
class DestServer {
 public:
  explicit DestServer(int listen_fd);
  ~DestServer();
  uint16_t port() const { return port_; }

 private:
  void AcceptLoop();
  static void Serve(int fd);
  int fd_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A deterministic byte stream and a digest over it.
class Pattern {
 public:
  explicit Pattern(uint64_t seed) : s_(seed * 0x9E3779B97F4A7C15ULL + 1) {}
  void Fill(uint8_t* p, size_t n);

 private:
  uint64_t s_;
};
class Digest {
 public:
  void Add(const uint8_t* p, size_t n);
  std::string Hex() const;

 private:
  uint64_t a_ = 0xcbf29ce484222325ULL, b_ = 0;
};

// A blocking SOCKS5 client connection (CONNECT to an IPv4, IPv6 or name).
class SocksClient {
 public:
  ~SocksClient();
  // Connects to the proxy and asks for host:port; returns the reply code
  // (0 success) or -1 when the proxy closed before replying.
  int Connect(uint16_t proxy_port, const std::string& host, uint16_t port);
  // The same without waiting for the proxy: the greeting, the request and
  // first (the first payload bytes) go out in one write, and only then are
  // the method choice and the reply read.
  int ConnectEager(uint16_t proxy_port, const std::string& host, uint16_t port, const std::string& first);
  int fd() const { return fd_; }
  bool SendAll(const void* p, size_t n);
  bool SendLine(const std::string& s) { return SendAll(s.data(), s.size()); }
  // Reads until the end; returns the bytes (or only their digest when
  // digest_only, keeping memory small for large downloads).
  std::string ReadAll(size_t* total = nullptr, Digest* digest = nullptr);
  // Reads until at least n bytes have come or the connection ends.
  std::string ReadUpTo(size_t n);
  // True when the connection ends (read gives 0 or an error) within timeout
  // without any data.
  bool ClosedWithoutData(std::chrono::milliseconds timeout);

 private:
  bool Open(uint16_t proxy_port);
  int fd_ = -1;
};

// One HTTP/1.1 GET of path from 127.0.0.1:port with "Connection: close";
// the whole response as it came (empty when nothing could be read).
std::string HttpGet(uint16_t port, const std::string& path);

// A free TCP port on 127.0.0.1 (bound and released).
uint16_t FreePort();

// "emberlane-coordinator serve" on 127.0.0.1 with its relay, on the given
// ports (0: free ones).
class CoordinatorProc {
 public:
  // extra: further flags of serve.
  explicit CoordinatorProc(const std::string& db, uint16_t port = 0, uint16_t relay_port = 0,
                           const std::vector<std::string>& extra = {});
  const std::string& url() const { return url_; }
  std::string Stderr() const { return proc_.Stderr(); }
  int pid() const { return proc_.pid(); }
  api::InviteLink Invite(int uses) const;
  // Sends sig and waits for the exit.
  int Stop(int sig) { return proc_.Stop(sig); }

 private:
  std::string db_;
  BackgroundProcess proc_;
  std::string url_;
};

// A member with a HOME of its own.
class MemberHome {
 public:
  std::map<std::string, std::string> Env() const;
  ProcessResult Run(std::vector<std::string> args) const;
  // Joins and returns the peer ID (empty on failure).
  std::string Join(const api::InviteLink& link);
  std::string state_path() const { return home_ / ".config/emberlane/state.json"; }
  std::string key_path() const { return home_ / ".config/emberlane/id.key"; }
  const std::string& peer_id() const { return peer_; }
  // Starts "emberlane up ARGS" and waits for the line that ends start-up.
  std::unique_ptr<BackgroundProcess> Up(std::vector<std::string> args, const std::string& ready_line,
                                        std::string* err);

 private:
  TempDir home_;
  std::string peer_;
};


}  // namespace emberlane::testing
