/*
 * Builds a request as text, sends it over a blocking loopback socket and parses what came back.
 * HttpDo runs the whole path on one fresh connection: DialLocal, SendAll, ReadToEnd,
 * ParseHttpReply. It relies on the default "Connection: close", because ReadToEnd stops at the
 * peer's close, an error or the receive timeout, not at the end of a body.
 */
#include "support/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>

namespace emberlane::testing {

std::string HttpReply::Header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
  }
  return "<none>";
}

std::string HttpRequestBytes(const std::string& method, const std::string& target, const HttpHeaders& headers,
                             const std::string& body, bool keep_alive) {
  std::string r = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) r += k + ": " + v + "\r\n";
  // A POST without a body still announces length 0. A Content-Length among the caller's headers is
  // sent as well, not replaced.
  if (!body.empty() || method == "POST") r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (!keep_alive) r += "Connection: close\r\n";
  return r + "\r\n" + body;
}

HttpReply ParseHttpReply(const std::string& raw, bool head, std::string* rest) {
  HttpReply r;
  size_t end = raw.find("\r\n\r\n");
  // Without a complete head or the HTTP/1.1 prefix, status stays 0 and rest is left untouched.
  if (end == std::string::npos || raw.compare(0, 9, "HTTP/1.1 ") != 0) return r;
  r.status = std::stoi(raw.substr(9, 3));
  size_t at = raw.find("\r\n") + 2;
  // end + 2 lies just past the last header line's CRLF, so the loop takes that line and stops
  // before the blank one.
  while (at < end + 2) {
    size_t eol = raw.find("\r\n", at);
    std::string line = raw.substr(at, eol - at);
    size_t colon = line.find(':');
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    r.headers.emplace_back(line.substr(0, colon), value);
    at = eol + 2;
  }
  size_t body_at = end + 4;
  size_t len = 0;
  // A reply to HEAD may announce a length that no bytes follow. Without Content-Length the body
  // stays empty, and what follows the head goes to rest.
  if (!head && r.Header("Content-Length") != "<none>") len = std::stoul(r.Header("Content-Length"));
  r.body = raw.substr(body_at, len);
  if (rest) *rest = raw.substr(std::min(raw.size(), body_at + len));
  return r;
}

int DialLocal(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{60, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE that would end the
    // test program.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string ReadToEnd(int fd) {
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

HttpReply HttpDo(uint16_t port, const std::string& method, const std::string& target, const HttpHeaders& headers,
                 const std::string& body) {
  int fd = DialLocal(port);
  if (fd < 0) return {};
  std::string raw;
  if (SendAll(fd, HttpRequestBytes(method, target, headers, body))) raw = ReadToEnd(fd);
  ::close(fd);
  return ParseHttpReply(raw, method == "HEAD");
}

}  // namespace emberlane::testing
