/*
 * Cancellation runs down a tree of shared states. A child registers a callback with its parent,
 * and Cancel marks a state done, wakes its sleepers and runs its callbacks, which cancel the
 * children in turn. Deadlines feed the same path: one background thread keeps them in a queue and
 * calls Cancel when one passes. The links between states and from the timer are weak, so none of
 * them keeps a state alive.
 */
#include "common/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

namespace emberlane {

// mu guards done, err, deadline, next_id and callbacks, and is not held while a callback runs.
// done turns true once, in the same step that sets err.
struct Context::State : std::enable_shared_from_this<Context::State> {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  std::optional<Clock::time_point> deadline;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // Links to the parent so a cancelled child stops listening.
  std::weak_ptr<State> parent;
  uint64_t parent_cb = 0;
  bool never = false;  // the background context: nothing can cancel it

  ~State() { Detach(); }

  // Without this, a long-lived parent would gather entries for dead children. It takes the
  // parent's mutex, so Cancel calls it after releasing its own. A parent_cb of 0 means nothing is
  // registered; real ids start at 1.
  void Detach() {
    if (parent_cb == 0) return;
    if (auto p = parent.lock()) {
      std::lock_guard<std::mutex> lock(p->mu);
      p->callbacks.erase(parent_cb);
    }
    parent_cb = 0;
  }

  // The first cancellation wins; a later one returns before touching err. Callbacks are moved out
  // under the lock but run after it, since a child's callback locks this same mutex to read err
  // and would deadlock.
  void Cancel(Error why) {
    std::map<uint64_t, std::function<void()>> cbs;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done) return;
      done = true;
      err = std::move(why);
      cbs.swap(callbacks);
    }
    cv.notify_all();
    for (auto& [id, fn] : cbs) fn();
    Detach();
  }
};

namespace {

Error CanceledError() { return Error("context canceled", ErrorKind::kCancelled); }
Error DeadlineError() { return Error("context deadline exceeded", ErrorKind::kTimeout); }

// One thread fires deadlines for every context that has one.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* t = new DeadlineTimer();  // lives for the whole process
    return *t;
  }
  void Add(Context::Clock::time_point when, std::weak_ptr<Context::State> s) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      q_.push(Entry{when, std::move(s)});
    }
    cv_.notify_one();
  }

 private:
  struct Entry {
    Context::Clock::time_point when;
    std::weak_ptr<Context::State> s;
    bool operator>(const Entry& o) const { return when > o.when; }
  };
  DeadlineTimer() {
    std::thread([this] { Run(); }).detach();
  }
  // Each wait is followed by a fresh look at the top of the queue. If the thread sleeps toward a
  // deadline 30 s away and Add brings one 5 s away, it wakes and waits for the nearer one.
  void Run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto when = q_.top().when;
      if (Context::Clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      Entry e = q_.top();
      q_.pop();
      // Cancel runs callbacks that may create contexts with deadlines, and Add needs mu_.
      lock.unlock();
      if (auto s = e.s.lock()) s->Cancel(DeadlineError());
      lock.lock();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<Entry>> q_;
};

}  // namespace

Context Context::Background() {
  static auto bg = [] {
    auto s = std::make_shared<State>();
    s->never = true;
    return s;
  }();
  return Context(bg);
}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto s = std::make_shared<State>();
  {
    std::lock_guard<std::mutex> lock(parent.s_->mu);
    s->deadline = parent.s_->deadline;
  }
  std::weak_ptr<State> weak = s;
  if (!parent.s_->never) {
    s->parent = parent.s_;
    // If the parent has already ended, the callback runs inside this call, so the child is
    // cancelled at once and parent_cb stays 0.
    s->parent_cb = parent.OnCancel([weak, p = std::weak_ptr<State>(parent.s_)] {
    if (auto c = weak.lock()) {
      Error why = CanceledError();
      if (auto ps = p.lock()) {
        std::lock_guard<std::mutex> lock(ps->mu);
        why = ps->err;
      }
      c->Cancel(why);
    }
    });
  }
  CancelFunc cancel = [weak] {
    if (auto c = weak.lock()) c->Cancel(CanceledError());
  };
  return {Context(s), cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithDeadline(const Context& parent,
                                                              Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  {
    std::lock_guard<std::mutex> lock(ctx.s_->mu);
    // A child can only shorten the inherited deadline: asking for 30 s under a parent with 10 s
    // left keeps the parent's.
    if (!ctx.s_->deadline || deadline < *ctx.s_->deadline) ctx.s_->deadline = deadline;
  }
  if (Clock::now() >= deadline) {
    ctx.s_->Cancel(DeadlineError());
  } else {
    DeadlineTimer::Get().Add(deadline, ctx.s_);
  }
  return {ctx, cancel};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent,
                                                             Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->done;
}

Error Context::Err() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard<std::mutex> lock(s_->mu);
  return s_->deadline;
}

bool Context::WaitFor(Clock::duration d) const {
  std::unique_lock<std::mutex> lock(s_->mu);
  return s_->cv.wait_for(lock, d, [&] { return s_->done; });
}

void Context::Wait() const {
  std::unique_lock<std::mutex> lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->done; });
}

uint64_t Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard<std::mutex> lock(s_->mu);
    if (!s_->done) {
      uint64_t id = s_->next_id++;
      s_->callbacks.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

// Removal does not wait: once Cancel has taken the callbacks, erase finds nothing and fn may still
// run after this returns, so fn must own what it touches.
void Context::RemoveCallback(uint64_t id) const {
  if (id == 0) return;
  std::lock_guard<std::mutex> lock(s_->mu);
  s_->callbacks.erase(id);
}

}  // namespace emberlane
