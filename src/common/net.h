// Listening sockets and their addresses, as the command-line flags and the
// log spell them.
#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/asio.h"
#include "common/error.h"

namespace emberlane {

// Listens on "host:port": an empty host means every IPv4 interface; a name
// is resolved and its first address used. Errors read like
// "listen tcp 127.0.0.1:8765: bind: address already in use".
Result<tcp::acceptor> ListenTCP(asio::any_io_executor ex, const std::string& addr);

// "host:port" of ep, an IPv6 address in brackets: "[::1]:8080".
std::string EndpointText(const tcp::endpoint& ep);

// Raises the soft limit on open descriptors to the hard limit: a proxy
// holds two descriptors per connection and a coordinator one per event
// stream, more than the soft limit's few. Failing leaves the limit as it
// was.
void RaiseFileLimit();

}  // namespace emberlane
