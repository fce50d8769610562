#include "common/watchdog.h"

#include <boost/asio/post.hpp>

namespace emberlane {

Watchdog::Watchdog(const asio::any_io_executor& ex, std::chrono::steady_clock::time_point deadline,
                   std::function<void()> on_expire)
    : timer_(std::make_shared<asio::steady_timer>(ex, deadline)), fired_(std::make_shared<std::atomic<bool>>(false)) {
  timer_->async_wait([fired = fired_, fn = std::move(on_expire)](const boost::system::error_code& ec) {
    if (ec) return;
    *fired = true;
    fn();
  });
}

Watchdog::~Watchdog() {
  // The timer's handler owns copies of everything it touches, and the timer
  // is cancelled on its own executor, whatever thread this runs on.
  asio::post(timer_->get_executor(), [t = timer_] { t->cancel(); });
}

}  // namespace emberlane
