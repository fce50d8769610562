// The socket endpoints a transport dials for the host part of an address.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/asio.h"
#include "common/error.h"
#include "common/deadline.h"
#include "p2p/multiaddr/multiaddr.h"

namespace emberlane::p2p::transport {

namespace detail {

// One name lookup; the resolver's cancel ends it.
template <class Protocol>
awaitable<Result<typename Protocol::resolver::results_type>> Lookup(
    std::shared_ptr<typename Protocol::resolver> resolver, std::string host, uint16_t port, std::string what) {
  auto [ec, results] = co_await resolver->async_resolve(host, std::to_string(port), use_nothrow);
  if (ec) co_return Fail(Error(what + ": resolving " + host + ": " + ec.message(), ErrorKind::kNotFound));
  co_return results;
}

}  // namespace detail

// The endpoints for host:port, where host_code says what host is: the
// literal address for /ip4 and /ip6, else what the name resolves to before
// deadline (only IPv4 for /dns4, only IPv6 for /dns6). Errors start with
// what.
template <class Protocol>
awaitable<Result<std::vector<typename Protocol::endpoint>>> ResolveEndpoints(
    uint32_t host_code, std::string host, uint16_t port, std::chrono::steady_clock::time_point deadline,
    std::string what) {
  std::vector<typename Protocol::endpoint> eps;
  if (host_code == ma::kIp4 || host_code == ma::kIp6) {
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (ec) co_return Fail(what + ": bad address", ErrorKind::kInvalid);
    eps.emplace_back(ip, port);
    co_return eps;
  }
  auto ex = co_await asio::this_coro::executor;
  auto resolver = std::make_shared<typename Protocol::resolver>(ex);
  auto lookup = detail::Lookup<Protocol>(resolver, host, port, what);
  auto bounded = WithDeadline(deadline, Error(what + ": resolving " + host + ": i/o timeout", ErrorKind::kTimeout),
                              std::move(lookup), [resolver] { resolver->cancel(); });
  auto results = co_await std::move(bounded);
  if (!results) co_return Fail(results.error());
  for (const auto& r : *results) {
    auto ep = r.endpoint();
    if (host_code == ma::kDns4 && !ep.address().is_v4()) continue;
    if (host_code == ma::kDns6 && !ep.address().is_v6()) continue;
    eps.push_back(ep);
  }
  if (eps.empty()) co_return Fail(Error(what + ": " + host + " has no usable address", ErrorKind::kNotFound));
  co_return eps;
}

// The deadline for dialling the address at index i of count, at now: a
// server that does not answer shows only as silence over UDP, so each
// address gets an equal share of what is left of deadline, the last one all
// of it.
inline std::chrono::steady_clock::time_point AddressDeadline(std::chrono::steady_clock::time_point now,
                                                             std::chrono::steady_clock::time_point deadline,
                                                             size_t i, size_t count) {
  return i + 1 >= count ? deadline : now + (deadline - now) / static_cast<int>(count - i);
}

}  // namespace emberlane::p2p::transport
