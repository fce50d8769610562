// A stand-in for "emberlane daemon" that the launcher tests place beside a
// copy of the launcher. It records its arguments and pid next to its own
// executable, writes a fresh control token the way the daemon does (before
// listening), then accepts and drops connections on the given control
// address until it is killed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "common/files.h"

using namespace emberlane;

int main(int argc, char** argv) {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return 1;
  std::string dir(self, static_cast<size_t>(n));
  dir.resize(dir.find_last_of('/'));

  std::string args;
  for (int i = 1; i < argc; ++i) args += std::string(argv[i]) + "\n";
  if (!WriteFile(JoinPath(dir, "daemon-args"), args)) return 1;
  if (!WriteFile(JoinPath(dir, "daemon-pid"), std::to_string(::getpid()))) return 1;

  std::string folder = ConfigFolder();
  (void)MkdirAll(folder, 0700);
  std::string token = "standin" + std::to_string(::getpid());
  if (!WriteFile(JoinPath(folder, "control-token"), token)) return 1;

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(8765);
  ::inet_pton(AF_INET, "127.0.0.1", &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 16) != 0) {
    std::perror("listen");
    return 1;
  }
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c >= 0) ::close(c);
  }
}
