/*
 * Listens on loopback with one thread that accepts and one thread per connection that runs Serve.
 * Serve cuts requests out of the byte stream, records each one, wakes WaitForRequests and calls
 * the handler on the same thread, so requests on one connection are handled in turn. stop_ ends
 * the loops, and shutting the sockets in open_fds_ wakes threads blocked in recv. mu_ guards
 * requests_, open_fds_ and threads_.
 */
#include "support/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <strings.h>

namespace emberlane::testing {

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  return {};
}

bool RecordedRequest::HasHeader(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return true;
  return false;
}

bool Conn::Write(const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

bool Conn::Respond(int status, const std::string& body, const std::string& content_type) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: " + content_type +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return Write(head + body);
}

void Conn::WaitClosed(const std::atomic<bool>& stop) {
  char buf[256];
  while (!stop) {
    pollfd p{fd_, POLLIN, 0};
    // What the client sends meanwhile is read and dropped. On a quiet connection the 100 ms bound
    // is what lets the loop notice stop.
    int r = ::poll(&p, 1, 100);
    if (r < 0) return;
    if (r == 0) continue;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return;
  }
}

HttpServer::HttpServer(Handler h) : handler_(std::move(h)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // sin_port stays 0, so the kernel picks a free port, and getsockname below reads it back into
  // port_.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 1024);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The socket already listens, so a client may connect as soon as the constructor returns. The 50
  // ms poll bounds how long this thread takes to see stop_.
  accept_thread_ = std::thread([this] {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Held over both insertions, so fd is listed before Serve can remove it; Serve takes the
      // same lock on its way out.
      std::lock_guard<std::mutex> lock(mu_);
      open_fds_.push_back(fd);
      threads_.emplace_back([this, fd] { Serve(fd); });
    }
  });
}

HttpServer::~HttpServer() {
  Stop();
  if (accept_thread_.joinable()) accept_thread_.join();
  // With the accept thread joined, threads_ can't grow any more. The connection threads are joined
  // without mu_, which each needs to finish. A handler that holds a stream open must return once
  // stopping() is set, or the join waits for it.
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
  ::close(listen_fd_);
}

void HttpServer::Stop() {
  // Set before taking the lock: a connection listed after the pass below finds stop_ set when
  // Serve begins, and one listed earlier is shut down here.
  stop_ = true;
  std::lock_guard<std::mutex> lock(mu_);
  // shutdown wakes a blocked recv but leaves the descriptor to Serve, which closes it.
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
}

std::vector<RecordedRequest> HttpServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

size_t HttpServer::request_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_.size();
}

bool HttpServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
}

void HttpServer::Serve(int fd) {
  // Received bytes not used yet. Part of a following request may arrive with the current one and
  // stays here for the next round.
  std::string buf;
  char chunk[65536];
  Conn conn(fd);
  while (!stop_) {
    // Read one request head.
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) goto done;
      buf.append(chunk, static_cast<size_t>(n));
    }
    {
      RecordedRequest req;
      std::string head = buf.substr(0, head_end);
      buf.erase(0, head_end + 4);
      size_t line_end = head.find("\r\n");
      std::string first = head.substr(0, line_end);
      // The first and last spaces bound the target: in "GET /a HTTP/1.1" they are at 3 and 6,
      // which gives "/a". Spaces inside a target are kept.
      size_t s1 = first.find(' '), s2 = first.rfind(' ');
      req.method = first.substr(0, s1);
      req.target = first.substr(s1 + 1, s2 - s1 - 1);
      req.version = first.substr(s2 + 1);
      size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        size_t e = head.find("\r\n", pos);
        // head was cut before the blank line, so its last header line has no CRLF of its own.
        if (e == std::string::npos) e = head.size();
        std::string line = head.substr(pos, e - pos);
        size_t colon = line.find(':');
        if (colon != std::string::npos) {
          std::string v = line.substr(colon + 1);
          while (!v.empty() && v.front() == ' ') v.erase(0, 1);
          req.headers.emplace_back(line.substr(0, colon), v);
        }
        pos = e + 2;
      }
      size_t want = 0;
      if (req.HasHeader("Content-Length")) want = std::stoul(req.Header("Content-Length"));
      while (buf.size() < want) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) goto done;
        buf.append(chunk, static_cast<size_t>(n));
      }
      req.body = buf.substr(0, want);
      buf.erase(0, want);
      {
        // Recorded before the handler runs, so a client that has its response finds the request in
        // requests().
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(req);
      }
      cv_.notify_all();
      handler_(req, conn);
    }
  }
done:
  {
    // Taken off the list before the close, so Stop can't shut down a reused descriptor number.
    std::lock_guard<std::mutex> lock(mu_);
    open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
  }
  ::close(fd);
}

}  // namespace emberlane::testing
