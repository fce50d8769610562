// A coordinator in memory for the engine's and up's tests: it answers
// from a member list the test sets, fails or never answers when told to,
// records every announcement, and delivers events when the test publishes
// one. Requests that never answer end with their context, with the same
// error text as over HTTP.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "client/coord/coordinator.h"

namespace emberlane::testing {

// The stored record of a member that has joined a network whose
// coordinator is a fake: URL, network, virtual IP and token filled in.
client::State JoinedMember();

class FakeCoordinator : public client::Coordinator {
 public:
  explicit FakeCoordinator(client::State membership);

  // The opener that hands out this coordinator for every membership.
  static client::CoordinatorOpener OpenerOf(std::shared_ptr<FakeCoordinator> fake);

  const client::State& Membership() const override { return membership_; }
  Result<api::DirectoryResponse> Directory(const Context& ctx) override;
  Result<void> Announce(const Context& ctx, const client::AnnounceRequest& req) override;
  void SubscribeEvents(const Context& ctx, const std::function<void()>& on_event) override;

  // What the directory lists.
  void SetMembers(std::vector<api::MemberInfo> members);
  // Every later directory request (or announcement) fails with err; none:
  // they are answered again.
  void FailDirectory(std::optional<Error> err);
  void FailAnnounce(std::optional<Error> err);
  // Every later request waits until its context ends (or Silence(false)).
  void Silence(bool on);
  // Calls on_event of every subscriber once.
  void Publish();

  size_t DirectoryRequests() const;
  size_t Subscribers() const;
  std::vector<client::AnnounceRequest> Announcements() const;

 private:
  // Waits while silent; the context's error, with the request named, when
  // it ends first.
  Result<void> Answer(const Context& ctx, std::unique_lock<std::mutex>& lock, const char* method, const char* path);

  const client::State membership_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<api::MemberInfo> members_;
  std::optional<Error> directory_error_, announce_error_;
  bool silent_ = false;
  size_t directory_requests_ = 0;
  size_t subscribers_ = 0;
  uint64_t events_ = 0;
  std::vector<client::AnnounceRequest> announcements_;
};

// A member entry as a directory lists it.
api::MemberInfo MemberEntry(const std::string& peer_id, int64_t last_seen, bool exit = false, bool relay = false,
                            std::vector<std::string> addrs = {});

}  // namespace emberlane::testing
