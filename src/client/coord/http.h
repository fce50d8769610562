// The HTTP client used for the coordinator: libcurl underneath, one shared
// connection cache, proxy environment variables honoured, redirects
// followed. Blocking: call it from control-plane threads only.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"

namespace emberlane::client {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// The largest answer body Do reads (the directory of a network of some
// ten thousand members takes a few MiB).
inline constexpr size_t kMaxResponseBody = 32u << 20;

// The bound of a request made without a context.
inline constexpr std::chrono::seconds kDefaultRequestTimeout{60};

struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  // The process-wide client; safe for concurrent use.
  static HttpClient& Default();

  // Sends the request and reads the whole response body (at most
  // kMaxResponseBody). A transport failure is returned as an error; any
  // status is a response. Only http and https URLs are followed. The end of
  // ctx (its cancellation or deadline) aborts the request at once and is
  // the error.
  Result<HttpResponse> Do(const Context& ctx, const HttpRequest& req);
  // The same under a deadline of kDefaultRequestTimeout, for one-off
  // commands that have no operation of their own to bound it.
  Result<HttpResponse> Do(const HttpRequest& req);

  // Sends the request and hands the body to on_data as it arrives, until
  // the body ends, on_data returns false, or ctx ends (which aborts the
  // transfer at once). on_status is called once with the status code before
  // any body byte; returning false from it ends the transfer.
  Result<void> Stream(const Context& ctx, const HttpRequest& req,
                      const std::function<bool(long status)>& on_status,
                      const std::function<bool(std::string_view chunk)>& on_data);

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient();

  struct Impl;

 private:
  HttpClient();
  Impl* impl_;
};

// Splits a byte stream into lines for an event stream: a line ends at a
// line feed, a carriage return before it is dropped, and a line that does
// not fit into max_line bytes (with its line end) is an error.
class LineReader {
 public:
  explicit LineReader(size_t max_line = 65536) : max_(max_line) {}
  // Calls on_line for every complete line in chunk; returns false when a
  // line is too long or on_line returned false.
  bool Feed(std::string_view chunk, const std::function<bool(std::string_view line)>& on_line);
  // Delivers a last line without a line feed, if any.
  bool Finish(const std::function<bool(std::string_view line)>& on_line);

 private:
  size_t max_;
  std::string pending_;
};

}  // namespace emberlane::client
