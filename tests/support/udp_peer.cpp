/*
 * The constructor binds a loopback socket and learns its port before starting the thread, so
 * port() is valid as soon as the object exists. The thread then receives, counts and answers
 * datagrams until the destructor sets a flag and joins it.
 */
#include "support/udp_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace emberlane::testing {

UdpPeer::UdpPeer(Answer answer) : answer_(std::move(answer)) {
  fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  // The port stays zero here, so the system picks a free one, which getsockname then reports.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  timeval tv{0, 100 * 1000};  // how often the thread looks for its end
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  thread_ = std::thread([this] { Run(); });
}

UdpPeer::~UdpPeer() {
  stop_ = true;
  // Joining comes before the close because Run still uses the descriptor; the receive timeout
  // bounds an idle wait to about 100 ms.
  thread_.join();
  ::close(fd_);
}

void UdpPeer::Run() {
  uint8_t buf[2048];
  while (!stop_) {
    sockaddr_storage from{};
    socklen_t len = sizeof(from);
    const ssize_t n = ::recvfrom(fd_, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    ++received_;
    if (!answer_) continue;
    for (const auto& d : answer_(std::span<const uint8_t>(buf, static_cast<size_t>(n)))) {
      ::sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }
}


}  // namespace emberlane::testing
