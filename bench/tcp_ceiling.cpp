// Plain loopback TCP between two processes: the ceiling the libp2p stacks
// are measured against. "tcp_ceiling serve" prints its port, then sends N
// bytes to each client; "tcp_ceiling fetch PORT N" reads them and prints
// "BENCH <bytes> <seconds> <MB/s>".
//
// "tcp_ceiling serve-zerocopy" sends with MSG_ZEROCOPY instead (handling
// every completion, as a sender would have to before reusing its buffers)
// and prints, per client, "ZEROCOPY <sends> <completions> <copied>": the
// sends the kernel reported it had to copy after all. Run both servers and
// compare their CPU seconds per GB (bench/zerocopy-tcp).
#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// Sends n bytes with MSG_ZEROCOPY; the buffers are a ring, and a buffer is
// only reused once the send that used it has completed.
void SendZerocopy(int c, uint64_t n) {
  int one = 1;
  if (::setsockopt(c, SOL_SOCKET, SO_ZEROCOPY, &one, sizeof one) != 0) {
    std::perror("SO_ZEROCOPY");
    return;
  }
  constexpr size_t kBuf = 256 * 1024, kRing = 16;
  std::vector<char> ring(kBuf * kRing, 'x');
  uint64_t sends = 0, completed = 0, copied = 0, notes = 0;
  // Reads the completions queued so far; waits for one when block is set.
  auto drain = [&](bool block) {
    for (;;) {
      if (block) {
        pollfd p{c, 0, 0};
        ::poll(&p, 1, 1000);
      }
      char control[128];
      msghdr msg{};
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      if (::recvmsg(c, &msg, MSG_ERRQUEUE | MSG_DONTWAIT) < 0) {
        if (block) continue;
        return;
      }
      for (cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(&msg, cm)) {
        auto* ee = reinterpret_cast<sock_extended_err*>(CMSG_DATA(cm));
        if (ee->ee_origin != SO_EE_ORIGIN_ZEROCOPY) continue;
        ++notes;
        const uint64_t count = uint64_t{ee->ee_data} - ee->ee_info + 1;
        completed += count;
        if (ee->ee_code & SO_EE_CODE_ZEROCOPY_COPIED) copied += count;
      }
      block = false;
    }
  };
  while (n > 0) {
    while (sends - completed >= kRing) drain(true);
    char* buf = ring.data() + (sends % kRing) * kBuf;
    ssize_t w = ::send(c, buf, n < kBuf ? n : kBuf, MSG_NOSIGNAL | MSG_ZEROCOPY);
    if (w <= 0) {
      if (errno == ENOBUFS) {
        drain(true);
        continue;
      }
      break;
    }
    ++sends;
    n -= static_cast<uint64_t>(w);
    drain(false);
  }
  while (completed < sends) drain(true);
  std::printf("ZEROCOPY %llu %llu %llu\n", static_cast<unsigned long long>(sends),
              static_cast<unsigned long long>(notes), static_cast<unsigned long long>(copied));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const bool zerocopy = argc >= 2 && std::strcmp(argv[1], "serve-zerocopy") == 0;
  if (zerocopy || (argc >= 2 && std::strcmp(argv[1], "serve") == 0)) {
    int l = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(l, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(l, 16);
    socklen_t len = sizeof sa;
    ::getsockname(l, reinterpret_cast<sockaddr*>(&sa), &len);
    std::printf("READY %d\n", ntohs(sa.sin_port));
    std::fflush(stdout);
    for (;;) {
      int c = ::accept(l, nullptr, nullptr);
      if (c < 0) continue;
      std::thread([c, zerocopy] {
        uint64_t n = 0;
        if (::recv(c, &n, sizeof n, MSG_WAITALL) != sizeof n) {
          ::close(c);
          return;
        }
        if (zerocopy) {
          SendZerocopy(c, n);
          ::close(c);
          return;
        }
        std::vector<char> buf(256 * 1024, 'x');
        while (n > 0) {
          ssize_t w = ::send(c, buf.data(), n < buf.size() ? n : buf.size(), MSG_NOSIGNAL);
          if (w <= 0) break;
          n -= static_cast<uint64_t>(w);
        }
        ::close(c);
      }).detach();
    }
  }
  if (argc >= 4 && std::strcmp(argv[1], "fetch") == 0) {
    int port = std::atoi(argv[2]);
    uint64_t n = std::strtoull(argv[3], nullptr, 10);
    int c = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return 1;
    auto start = std::chrono::steady_clock::now();
    ::send(c, &n, sizeof n, 0);
    std::vector<char> buf(256 * 1024);
    uint64_t got = 0;
    for (;;) {
      ssize_t r = ::recv(c, buf.data(), buf.size(), 0);
      if (r <= 0) break;
      got += static_cast<uint64_t>(r);
    }
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("BENCH %llu %.3f %.1f\n", static_cast<unsigned long long>(got), secs, got / secs / 1e6);
    return got == n ? 0 : 1;
  }
  std::fprintf(stderr, "usage: tcp_ceiling serve | serve-zerocopy | fetch PORT BYTES\n");
  return 2;
}
