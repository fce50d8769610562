// DCUtR, both roles. When a relayed connection arrives, the side that
// accepted it (B) opens /libp2p/dcutr over it, sends CONNECT with its
// addresses and times the answer; the other side (A) answers with its own
// CONNECT. B then sends SYNC and, after half the round trip, both dial each
// other's addresses from their listen port at the same moment: a TCP
// simultaneous open that opens both NATs. On the resulting connection A is the
// Noise initiator and yamux client, B the responder. B tries three times; on
// the third attempt both sides swap those roles, which is what go-libp2p does
// to stay compatible with its older releases that had them reversed.
#pragma once

#include <chrono>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

#include "common/asio.h"
#include "common/error.h"
#include "p2p/host/host.h"
#include "p2p/protocols/dcutr/message.h"

namespace emberlane::p2p::dcutr {

struct Config {
  int max_attempts = 3;
  // The CONNECT, CONNECT, SYNC exchange of one attempt.
  std::chrono::milliseconds exchange_timeout{10'000};
  // The simultaneous dial and the upgrade of one attempt.
  std::chrono::milliseconds dial_timeout{10'000};
  // How long to wait for the peer's identify before the first attempt.
  std::chrono::milliseconds identify_wait{5'000};
  // Offer and dial loopback addresses (tests on one machine).
  bool allow_loopback = false;
};

// A relayed connection: limited, or unlimited through a relay that sets no
// limits (its address is then still a circuit address).
bool Relayed(const ConnInfo& c);

// The direction the punched connection is upgraded with, for the side that
// opened the DCUtR stream (initiator) or answered it, in attempt 1, 2, 3...
Direction UpgradeRole(bool initiator, int attempt);

class HolePuncher : public std::enable_shared_from_this<HolePuncher> {
 public:
  // Serves /libp2p/dcutr on host and starts the initiating side on every
  // relayed connection the host accepts.
  static std::shared_ptr<HolePuncher> Start(const std::shared_ptr<Host>& host, Config cfg = {});

  // Runs the initiating side against peer over its relayed connection until
  // a direct connection exists or the attempts are spent.
  awaitable<Result<void>> HolePunch(PeerId peer);

  // Called with the outcome of every initiating run started by a connection.
  using ResultHandler = std::function<void(const PeerId&, const Result<void>&)>;
  void OnResult(ResultHandler fn);

  // The addresses this host offers in CONNECT: those peers observed, then
  // the listen addresses.
  std::vector<Multiaddr> OwnAddrs() const;

  // Stops serving and starts no more runs; runs in progress are tasks of the
  // host and end with it.
  void Close();

 private:
  HolePuncher(std::weak_ptr<Host> host, Config cfg) : host_(std::move(host)), cfg_(cfg) {}
  void OnConnection(const std::shared_ptr<Connection>& c);
  awaitable<void> RunForConnection(PeerId peer);
  awaitable<void> ServeStream(StreamPtr s);
  awaitable<Result<void>> Attempt(std::shared_ptr<Host> host, PeerId peer, int attempt);
  // Dials every address at once from the listen port; true when a direct
  // connection to peer exists afterwards.
  awaitable<bool> PunchDial(std::shared_ptr<Host> host, PeerId peer, std::vector<Multiaddr> addrs, Direction role);
  static bool HasDirect(const Host& host, const PeerId& peer);

  std::weak_ptr<Host> host_;
  Config cfg_;
  mutable std::mutex mu_;
  std::unordered_set<PeerId> active_;         // initiating runs in progress
  std::map<uint64_t, int> answered_;          // attempts answered per relayed connection
  ResultHandler on_result_;
  std::atomic<bool> closed_{false};
};

}  // namespace emberlane::p2p::dcutr
