// Directory change notifications for the event streams of one network.
//
// Every open event stream holds a Subscriber that lives on its
// connection's strand. Publish marks each subscriber of the network as
// pending and wakes it; several changes before the stream writes coalesce
// into one "data:" line, so a slow reader never makes anything queue up.
// A stream costs one suspended coroutine and a timer, never a thread.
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
  explicit Subscriber(const asio::any_io_executor& strand) : wake_(strand) {}

  // The rest runs on the subscriber's strand only.
  asio::steady_timer& wake() { return wake_; }
  bool pending() const { return pending_; }
  int64_t changed_at() const { return changed_at_; }
  void Clear() { pending_ = false; }
  void Mark(int64_t changed_at) {
    pending_ = true;
    changed_at_ = changed_at;
    wake_.cancel();
  }

 private:
  asio::steady_timer wake_;
  bool pending_ = false;
  int64_t changed_at_ = 0;
};

class EventHub {
 public:
  // Registers a subscriber for the network; it runs on strand.
  std::shared_ptr<Subscriber> Subscribe(const std::string& network, const asio::any_io_executor& strand);
  void Unsubscribe(const std::string& network, const std::shared_ptr<Subscriber>& sub);
  // Tells every subscriber of the network that its directory changed.
  void Publish(const std::string& network, int64_t changed_at);
  size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::set<std::shared_ptr<Subscriber>>> subs_;
  size_t count_ = 0;
};

}  // namespace emberlane::coordinator
