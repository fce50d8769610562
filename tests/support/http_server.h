// A small HTTP/1.1 server on 127.0.0.1 for tests: each connection runs on
// its own thread and every request goes to the handler, which writes the
// raw response itself (so a test can send odd status codes, hold an event
// stream open, or close early). Requests are recorded byte for byte.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace emberlane::testing {

struct RecordedRequest {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::string body;
  std::string Header(const std::string& name) const;  // case-insensitive; empty when missing
  bool HasHeader(const std::string& name) const;
};

class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  // Writes all bytes; false when the client has gone.
  bool Write(const std::string& data);
  // Writes a complete response with Content-Length.
  bool Respond(int status, const std::string& body, const std::string& content_type = "application/json");
  // Blocks until the client closes or stop is set.
  void WaitClosed(const std::atomic<bool>& stop);
  int fd() const { return fd_; }

 private:
  int fd_;
};

class HttpServer {
 public:
  using Handler = std::function<void(const RecordedRequest&, Conn&)>;
  explicit HttpServer(Handler h);
  ~HttpServer();

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RecordedRequest> requests() const;
  size_t request_count() const;
  // Waits until at least n requests arrived or the timeout passes.
  bool WaitForRequests(size_t n, std::chrono::milliseconds timeout) const;
  // Shuts every open connection.
  void Stop();
  const std::atomic<bool>& stopping() const { return stop_; }

 private:
  void Serve(int fd);
  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_thread_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
};

}  // namespace emberlane::testing
