// Runs Store operations on one thread of their own, so that the io_context
// threads never wait on the disk. Coroutines co_await the result and resume
// on their own executor. One thread is enough: SQLite serialises writers
// anyway, and every operation is a handful of indexed statements.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "common/asio.h"
#include "common/error.h"
#include "coordinator/store.h"

namespace emberlane::coordinator {

class StoreThread {
 public:
  explicit StoreThread(std::unique_ptr<Store> store) : store_(std::move(store)) {}
  ~StoreThread() { pool_.join(); }
  StoreThread(const StoreThread&) = delete;
  StoreThread& operator=(const StoreThread&) = delete;

  // co_await Run([](Store& s) { return s.Members(net); }): fn runs on the
  // store thread and returns a Result; the awaiting coroutine resumes on
  // its own executor.
  template <class F>
  awaitable<std::invoke_result_t<F, Store&>> Run(F fn) {
    using R = std::invoke_result_t<F, Store&>;
    return asio::async_initiate<const asio::use_awaitable_t<>, void(R)>(
        [store = store_.get(), pool = pool_.get_executor()](auto handler, F f) {
          asio::post(pool, [store, f = std::move(f), handler = std::move(handler)]() mutable {
            R r = f(*store);
            auto home = asio::get_associated_executor(handler);
            asio::post(home, [handler = std::move(handler), r = std::move(r)]() mutable {
              std::move(handler)(std::move(r));
            });
          });
        },
        asio::use_awaitable, std::move(fn));
  }

 private:
  std::unique_ptr<Store> store_;
  asio::thread_pool pool_{1};
};

}  // namespace emberlane::coordinator
