/*
 * Keeps a connection's end on its strand: MarkClosed records the cause, RunClosedHandlers then
 * passes it to the waiting handlers, and Watch stays alive as the group's task until the
 * connection has closed and its loops are done.
 */
#include "p2p/net/strand_conn.h"

#include <boost/asio/dispatch.hpp>

namespace emberlane::p2p::net {

StrandConn::StrandConn(const asio::any_io_executor& ex)
    : strand_(StrandFor(ex)), watch_(strand_, std::chrono::steady_clock::time_point::max()) {}

void StrandConn::OnClosed(ClosedHandler fn) {
  asio::dispatch(strand_, [self = Self(), fn = std::move(fn)]() mutable {
    if (self->closed_) {
      fn(*self->cause_);
    } else {
      self->closed_handlers_.push_back(std::move(fn));
    }
  });
}

void StrandConn::MarkClosed(Error cause) {
  closed_ = true;
  FlagClosed();
  cause_ = std::move(cause);
}

void StrandConn::RunClosedHandlers() {
  watch_.cancel();
  auto handlers = std::move(closed_handlers_);
  closed_handlers_.clear();
  for (auto& h : handlers) h(*cause_);
}

void StrandConn::WatchIn(TaskGroup* group, const char* name) {
  if (!group) return;
  std::weak_ptr<StrandConn> weak = Self();
  auto stop = [weak] {
    if (auto c = weak.lock()) c->Close();
  };
  if (!group->Spawn(strand_, name, Watch(Self()), stop)) Close();
}

awaitable<void> StrandConn::Watch(std::shared_ptr<StrandConn> self) {
  // The timer is set never to expire, so a cancel is what ends a wait; the condition is then
  // checked again, since closing and the last loop's end may come in either order.
  while (!closed_ || loops_ > 0) {
    watch_.expires_at(std::chrono::steady_clock::time_point::max());
    co_await watch_.async_wait(use_nothrow);
  }
}

void StrandConn::LoopDone() {
  if (--loops_ == 0) watch_.cancel();
}

}  // namespace emberlane::p2p::net
