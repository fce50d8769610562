// A UDP peer on 127.0.0.1 for dial tests: each datagram it receives goes to
// a function whose answers it sends back, on a thread of its own. No
// answers make a silent server.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <thread>
#include <vector>

namespace emberlane::testing {

class UdpPeer {
 public:
  using Datagram = std::vector<uint8_t>;
  using Answer = std::function<std::vector<Datagram>(std::span<const uint8_t>)>;

  explicit UdpPeer(Answer answer = nullptr);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  uint16_t port() const { return port_; }
  // Datagrams received so far.
  size_t received() const { return received_; }

 private:
  void Run();

  const Answer answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<size_t> received_{0};
  std::thread thread_;
};

}  // namespace emberlane::testing
