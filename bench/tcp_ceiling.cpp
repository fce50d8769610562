// Plain loopback TCP between two processes: the ceiling the libp2p stacks
// are measured against. "tcp_ceiling serve" prints its port, then sends N
// bytes to each client; "tcp_ceiling fetch PORT N" reads them and prints
// "BENCH <bytes> <seconds> <MB/s>".
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) {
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
      std::thread([c] {
        uint64_t n = 0;
        if (::recv(c, &n, sizeof n, MSG_WAITALL) != sizeof n) {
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
  std::fprintf(stderr, "usage: tcp_ceiling serve | tcp_ceiling fetch PORT BYTES\n");
  return 2;
}
