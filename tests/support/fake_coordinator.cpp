/*
 * Answers coordinator calls from state that the tests set, all of it guarded by one mutex, with
 * one condition variable for every wait. Directory and Announce pass through Answer, which holds
 * them while the fake is silenced, and then return the configured error or their result.
 * SubscribeEvents keeps its caller's thread until the context ends and turns increments of an
 * event counter into callbacks. Each of the three registers a WakeOnCancel before locking, so that
 * the end of its context wakes the wait.
 */
#include "support/fake_coordinator.h"

namespace emberlane::testing {
namespace {

// Wakes the waits on cv while a request's context ends. Made before the
// lock is taken: a context that has already ended runs the callback at once.
class WakeOnCancel {
 public:
  WakeOnCancel(const Context& ctx, std::mutex& mu, std::condition_variable& cv) : ctx_(ctx) {
    id_ = ctx_.OnCancel([&mu, &cv] {
      // The lock is needed although nothing is written: without it the notification could fall
      // between a waiter's check of ctx.Done() and its going to sleep, and be lost.
      std::lock_guard<std::mutex> lock(mu);
      cv.notify_all();
    });
  }
  // The callers declare their lock after this object, so it is released before the callback is
  // removed.
  ~WakeOnCancel() { ctx_.RemoveCallback(id_); }

 private:
  const Context& ctx_;
  uint64_t id_ = 0;
};

}  // namespace

client::State JoinedMember() {
  client::State st;
  st.coordinator_url = "http://coordinator.invalid";
  st.network_id = "default";
  st.virtual_ip = "100.64.0.2";
  st.member_token = "token";
  return st;
}

FakeCoordinator::FakeCoordinator(client::State membership) : membership_(std::move(membership)) {}

client::CoordinatorOpener FakeCoordinator::OpenerOf(std::shared_ptr<FakeCoordinator> fake) {
  // The captured shared_ptr keeps the fake alive as long as the opener, and each call returns the
  // same instance.
  return [fake](const client::State&) -> std::shared_ptr<client::Coordinator> { return fake; };
}

Result<void> FakeCoordinator::Answer(const Context& ctx, std::unique_lock<std::mutex>& lock, const char* method,
                                     const char* path) {
  // Entered with the lock held; the wait gives it up while sleeping, so Silence and the setters
  // can get in.
  cv_.wait(lock, [&] { return !silent_ || ctx.Done(); });
  // An ended context wins even if the fake is not silent.
  if (ctx.Done()) return Fail(ctx.Err().Wrap(std::string(method) + " \"" + membership_.coordinator_url + path + "\""));
  return {};
}

Result<api::DirectoryResponse> FakeCoordinator::Directory(const Context& ctx) {
  WakeOnCancel wake(ctx, mu_, cv_);
  std::unique_lock<std::mutex> lock(mu_);
  // Counted before the wait, so a request held by silence already shows in DirectoryRequests().
  ++directory_requests_;
  cv_.notify_all();
  EMB_CHECK(Answer(ctx, lock, "Get", "/v1/directory"));
  if (directory_error_) return Fail(*directory_error_);
  api::DirectoryResponse dir;
  dir.relay = membership_.relay;
  dir.members = members_;
  return dir;
}

Result<void> FakeCoordinator::Announce(const Context& ctx, const client::AnnounceRequest& req) {
  WakeOnCancel wake(ctx, mu_, cv_);
  std::unique_lock<std::mutex> lock(mu_);
  EMB_CHECK(Answer(ctx, lock, "Post", "/v1/announce"));
  // Recorded before the configured error is looked at, so a refused announcement is listed too.
  announcements_.push_back(req);
  if (announce_error_) return Fail(*announce_error_);
  return {};
}

void FakeCoordinator::SubscribeEvents(const Context& ctx, const std::function<void()>& on_event) {
  WakeOnCancel wake(ctx, mu_, cv_);
  std::unique_lock<std::mutex> lock(mu_);
  ++subscribers_;
  // Starts at the current count: events published before the subscription are not delivered.
  uint64_t seen = events_;
  for (;;) {
    cv_.wait(lock, [&] { return ctx.Done() || events_ != seen; });
    if (ctx.Done()) break;
    // A counter keeps events that arrive during callbacks: with seen at 2 and events_ at 5,
    // on_event runs three times.
    uint64_t now = events_;
    // Callbacks run unlocked, since mu_ is not recursive and on_event may call back into the fake.
    lock.unlock();
    for (; seen < now; ++seen) on_event();
    lock.lock();
  }
  // The loop is left with the lock held, so the count changes under it.
  --subscribers_;
}

void FakeCoordinator::SetMembers(std::vector<api::MemberInfo> members) {
  std::lock_guard<std::mutex> lock(mu_);
  members_ = std::move(members);
}

void FakeCoordinator::FailDirectory(std::optional<Error> err) {
  std::lock_guard<std::mutex> lock(mu_);
  directory_error_ = std::move(err);
}

void FakeCoordinator::FailAnnounce(std::optional<Error> err) {
  std::lock_guard<std::mutex> lock(mu_);
  announce_error_ = std::move(err);
}

void FakeCoordinator::Silence(bool on) {
  std::lock_guard<std::mutex> lock(mu_);
  silent_ = on;
  // Wakes held requests when silence is lifted; when it is turned on, they find their condition
  // still false and sleep again.
  cv_.notify_all();
}

void FakeCoordinator::Publish() {
  std::lock_guard<std::mutex> lock(mu_);
  ++events_;
  cv_.notify_all();
}

size_t FakeCoordinator::DirectoryRequests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return directory_requests_;
}

size_t FakeCoordinator::Subscribers() const {
  std::lock_guard<std::mutex> lock(mu_);
  return subscribers_;
}

std::vector<client::AnnounceRequest> FakeCoordinator::Announcements() const {
  std::lock_guard<std::mutex> lock(mu_);
  return announcements_;
}

api::MemberInfo MemberEntry(const std::string& peer_id, int64_t last_seen, bool exit, bool relay,
                            std::vector<std::string> addrs) {
  api::MemberInfo m;
  m.peer_id = peer_id;
  m.last_seen = last_seen;
  m.is_exit = exit;
  m.is_relay = relay;
  m.addrs = std::move(addrs);
  return m;
}

}  // namespace emberlane::testing
