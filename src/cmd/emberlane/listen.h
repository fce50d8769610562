// Listening on a TCP address as the command-line flags spell it.
#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "common/asio.h"
#include "common/error.h"

namespace emberlane::cmd {

// Listens on "host:port": an empty host means every interface; a name is
// resolved and its first address used. Errors read like
// "listen tcp 127.0.0.1:8765: bind: address already in use".
Result<tcp::acceptor> listenTCP(asio::any_io_executor ex, const std::string& addr);

}  // namespace emberlane::cmd
