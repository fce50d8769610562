/*
 * Keeps the open event streams of each network and wakes them, each on its own strand, when the
 * directory changes or a member is gone. The mutex guards only the map of subscribers and its
 * running count; Publish and End copy the matching shared pointers under it and post the actual
 * work after releasing it.
 */
#include "coordinator/events.h"

#include <vector>

#include <boost/asio/post.hpp>

namespace emberlane::coordinator {

std::shared_ptr<Subscriber> EventHub::Subscribe(const std::string& network, const std::string& peer,
                                                const asio::any_io_executor& strand) {
  auto sub = std::make_shared<Subscriber>(strand, peer);
  std::lock_guard<std::mutex> lock(mu_);
  subs_[network].insert(sub);
  ++count_;
  return sub;
}

void EventHub::Unsubscribe(const std::string& network, const std::shared_ptr<Subscriber>& sub) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = subs_.find(network);
  if (it == subs_.end()) return;
  count_ -= it->second.erase(sub);
  if (it->second.empty()) subs_.erase(it);
}

void EventHub::Publish(const std::string& network, int64_t changed_at) {
  std::vector<std::shared_ptr<Subscriber>> targets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = subs_.find(network);
    if (it == subs_.end()) return;
    targets.assign(it->second.begin(), it->second.end());
  }
  // Each posted call holds a shared pointer, so a subscriber that is unsubscribed before its
  // strand gets to run the call is still alive when Mark touches it.
  for (auto& sub : targets) {
    asio::post(sub->wake().get_executor(), [sub, changed_at] { sub->Mark(changed_at); });
  }
}

void EventHub::End(const std::string& network, const std::string& peer) {
  std::vector<std::shared_ptr<Subscriber>> targets;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = subs_.find(network);
    if (it == subs_.end()) return;
    for (const auto& sub : it->second) {
      if (sub->peer() == peer) targets.push_back(sub);
    }
  }
  for (auto& sub : targets) asio::post(sub->wake().get_executor(), [sub] { sub->End(); });
}

size_t EventHub::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return count_;
}

}  // namespace emberlane::coordinator
