// Name resolution for the exit, asynchronous on the caller's event loop,
// with c-ares: the hosts file and the name servers of /etc/resolv.conf as
// the system's resolver uses them, IPv4 and IPv6 at once, the answers in
// the system's preferred order.
//
// Every lookup has a channel of its own, watched by Asio on a strand of its
// own. c-ares can only cancel all queries of a channel at once, so a private
// channel is what lets a deadline or a cancelled caller end exactly one
// lookup: its queries, its sockets and its retries go away when it returns,
// and a name server that never answers holds up no other lookup.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/asio.h"
#include "common/error.h"

namespace emberlane::client {

struct ResolverConfig {
  // A resolv.conf to read instead of /etc/resolv.conf; empty: the system's.
  std::string resolv_conf;
  // Name servers to ask instead of those the configuration names, as
  // "127.0.0.1:5353,[::1]:53"; empty: the configuration's.
  std::string servers;
};

// The addresses of name by the deadline, in the order the system prefers
// them. Errors read "lookup NAME: no such host", "lookup NAME: i/o timeout"
// (kTimeout, the deadline passed), "lookup NAME: operation canceled"
// (kCancelled, the caller was cancelled) and the like.
awaitable<Result<std::vector<asio::ip::address>>> Resolve(std::string name, ResolverConfig cfg,
                                                          std::chrono::steady_clock::time_point deadline);

// How many lookups hold a channel (with its sockets) right now.
size_t ActiveLookups();

}  // namespace emberlane::client
