// Directory change notifications for the event streams of one network.
//
// Every open event stream holds a Subscriber that lives on its
// connection's strand. Publish marks each subscriber of the network as
// pending and wakes it; several changes before the stream writes coalesce
// into one "data:" line, so a slow reader never makes anything queue up.
// A stream costs one suspended coroutine and a timer, never a thread.
// When a member leaves the network, End closes its own streams.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "common/asio.h"

namespace emberlane::coordinator {

class Subscriber {
 public:
  Subscriber(const asio::any_io_executor& strand, std::string peer) : wake_(strand), peer_(std::move(peer)) {}

  const std::string& peer() const { return peer_; }
  // The rest runs on the subscriber's strand only.
  asio::steady_timer& wake() { return wake_; }
  bool pending() const { return pending_; }
  bool ended() const { return ended_; }
  int64_t changed_at() const { return changed_at_; }
  void Clear() { pending_ = false; }
  void Mark(int64_t changed_at) {
    pending_ = true;
    changed_at_ = changed_at;
    wake_.cancel();
  }
  void End() {
    ended_ = true;
    wake_.cancel();
  }

 private:
  asio::steady_timer wake_;
  const std::string peer_;
  bool pending_ = false;
  bool ended_ = false;
  int64_t changed_at_ = 0;
};

class EventHub {
 public:
  // Registers a subscriber for the member peer of the network; it runs on
  // strand.
  std::shared_ptr<Subscriber> Subscribe(const std::string& network, const std::string& peer,
                                        const asio::any_io_executor& strand);
  void Unsubscribe(const std::string& network, const std::shared_ptr<Subscriber>& sub);
  // Tells every subscriber of the network that its directory changed.
  void Publish(const std::string& network, int64_t changed_at);
  // Ends the streams of the peer in the network: it is no member any more.
  void End(const std::string& network, const std::string& peer);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::set<std::shared_ptr<Subscriber>>> subs_;
  size_t count_ = 0;
};

}  // namespace emberlane::coordinator
