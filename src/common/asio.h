// The Asio vocabulary of the data plane: C++20 coroutines on one
// process-wide io_context, non-throwing completion tokens.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace emberlane {

namespace asio = boost::asio;
template <class T>
using awaitable = asio::awaitable<T>;
using asio::ip::tcp;

// co_await op(..., use_nothrow) yields a tuple of (error_code, results...).
inline constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

}  // namespace emberlane
