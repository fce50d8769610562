// A client of a server the fuzz target runs on loopback: writes the input as
// it is, half-closes, and reads the answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "common/encoding.h"
#include "fuzz/fuzz.h"

namespace emberlane::fuzz {

// Connects to 127.0.0.1:port, sends all of data and half-closes, then reads
// until the server closes, up to 1 MiB, or 200 ms pass without a byte (an
// event stream stays open: stop reading a little after it goes quiet).
inline void SendToLoopback(uint16_t port, ByteSpan data) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  Check(fd >= 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Check(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0);
  timeval tv{0, 200 * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  size_t total = 0;
  while (total < (1u << 20)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace emberlane::fuzz
