// The read-only status page of the foreground node: this member's virtual
// IP, the exit it routes through and the network's member directory. No
// controls, no script, no authentication; every request fetches the
// directory afresh and renders the page from it.
//
// The page knows nothing of the node: the owner hands it a function that
// fetches the directory (State::Directory in practice) and the two texts.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "api/records.h"
#include "common/asio.h"
#include "common/error.h"

namespace emberlane::client {

// Fetches the member directory. It may block (it is an HTTP request to the
// coordinator), so the server calls it off the runtime threads.
using DirectoryFetcher = std::function<Result<api::DirectoryResponse>()>;

// The exit's usage report, or nullopt when this node is no exit. Called on
// the page's blocking threads.
using UsageFetcher = std::function<std::optional<api::Usage>()>;

// Appends the page for dir to out. Every inserted value is escaped for the
// HTML context it stands in, so member-supplied texts (labels, subnets,
// peer IDs) cannot inject markup.
// With usage, a section on the members who used this exit follows.
void RenderStatusHTML(std::string& out, const api::DirectoryResponse& dir, std::string_view self,
                      std::string_view exit, const api::Usage* usage = nullptr);

// A byte count for people: "512 B", "1.5 MB" (powers of 1000).
std::string HumanBytes(int64_t n);

// What the page answers to any request, whatever its method, path or body.
struct StatusResponse {
  int status = 200;
  std::string content_type;
  std::string body;
};

class StatusPage {
 public:
  // self: the own virtual IP; exit: the exit peer ID text, empty for none.
  // Both are fixed for the life of the page.
  // usage, when given, adds the exit's usage section.
  StatusPage(DirectoryFetcher fetch, std::string self, std::string exit, UsageFetcher usage = {});

  // Fetches the directory (blocking) and renders: 200 with
  // "text/html; charset=utf-8" and the page, or 502 with
  // "text/plain; charset=utf-8" and the fetch error's text and a line end.
  StatusResponse Handle() const;

 private:
  DirectoryFetcher fetch_;
  std::string self_;
  std::string exit_;
  UsageFetcher usage_;
};

// Serves page over HTTP/1.1 (common/http_server.h) on every connection
// accepted from acceptor, until accepting fails or the acceptor is closed;
// returns that error. Only request headers are read (at most 16 KiB); a
// connection idle for a minute is closed. Each request's
// Handle() runs on blocking_ex (a small thread pool that is not a runtime
// thread) and is awaited. Connections are served on the acceptor's
// executor, one task each.
awaitable<Result<void>> ServeStatusPage(tcp::acceptor& acceptor, std::shared_ptr<const StatusPage> page,
                                        asio::any_io_executor blocking_ex);

}  // namespace emberlane::client
