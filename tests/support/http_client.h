// A raw HTTP/1.1 client for tests: requests are written byte for byte (so a
// test can send what ordinary clients would tidy up: doubled slashes, odd
// headers, bodies on any method) and responses are parsed as they came.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace emberlane::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;  // 0 when nothing parseable came
  HttpHeaders headers;
  std::string body;
  // The first value of a header (case-insensitive), or "<none>".
  std::string Header(const std::string& name) const;
};

// The bytes of one request with "Host" and, for a body or a POST,
// "Content-Length"; "Connection: close" unless keep_alive.
std::string HttpRequestBytes(const std::string& method, const std::string& target, const HttpHeaders& headers,
                             const std::string& body, bool keep_alive = false);

// Parses the first response in raw; a reply to HEAD has no body. The bytes
// after it go to rest.
HttpReply ParseHttpReply(const std::string& raw, bool head = false, std::string* rest = nullptr);

// A TCP connection to 127.0.0.1:port whose reads give up after a minute
// (so a server that never answers fails a test instead of hanging it);
// -1 when the connection fails.
int DialLocal(uint16_t port);
bool SendAll(int fd, const std::string& data);
// Reads until the peer closes (or the read bound passes).
std::string ReadToEnd(int fd);

// One request on a fresh connection, read until the server closes it.
HttpReply HttpDo(uint16_t port, const std::string& method, const std::string& target, const HttpHeaders& headers = {},
                 const std::string& body = "");

}  // namespace emberlane::testing
