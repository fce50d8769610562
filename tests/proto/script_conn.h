// A scripted in-memory Conn for codec tests: reads hand out fixed chunks in
// order (one chunk per read at most, so a test controls how the peer's bytes
// are cut) and then end of stream; writes are recorded one per call, and a
// chosen write call can be made to fail.
#pragma once

#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "common/asio.h"
#include "p2p/net/conn.h"

namespace emberlane::proto::testing {

class ScriptConn final : public p2p::net::Conn {
 public:
  explicit ScriptConn(std::vector<std::string> chunks = {}) : chunks_(chunks.begin(), chunks.end()) {}

  awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    while (!chunks_.empty() && chunks_.front().empty()) chunks_.pop_front();
    if (chunks_.empty()) co_return Fail(p2p::net::EndOfStream());
    auto& c = chunks_.front();
    size_t n = std::min(buf.size(), c.size());
    std::memcpy(buf.data(), c.data(), n);
    c.erase(0, n);
    co_return n;
  }
  awaitable<Result<void>> Write(ByteSpan data) override {
    if (fail_write_ && writes.size() == *fail_write_) co_return Fail("broken pipe");
    writes.emplace_back(AsString(data));
    co_return Result<void>{};
  }
  awaitable<Result<void>> CloseWrite() override { co_return Result<void>{}; }
  void Close() override {}

  // Makes write call n (from 0) fail with "broken pipe".
  void FailWrite(size_t n) { fail_write_ = n; }
  // The bytes no read has taken yet.
  std::string Unread() const {
    std::string s;
    for (const auto& c : chunks_) s += c;
    return s;
  }

  std::vector<std::string> writes;

 private:
  std::deque<std::string> chunks_;
  std::optional<size_t> fail_write_;
};

// Runs a coroutine to completion on a private io_context. The scripted conn
// never suspends, so this never waits on anything.
template <class T>
T RunSync(awaitable<T> a) {
  asio::io_context ioc;
  std::optional<T> out;
  auto body = [&]() -> awaitable<void> { out.emplace(co_await std::move(a)); };
  asio::co_spawn(ioc, body(), asio::detached);
  ioc.run();
  return std::move(*out);
}

// Every way to cut s into two reads, plus s whole and s one byte per read.
inline std::vector<std::vector<std::string>> Cuts(const std::string& s) {
  std::vector<std::vector<std::string>> out;
  out.push_back({s});
  for (size_t i = 1; i < s.size(); ++i) out.push_back({s.substr(0, i), s.substr(i)});
  std::vector<std::string> bytes;
  for (char c : s) bytes.emplace_back(1, c);
  out.push_back(bytes);
  return out;
}

}  // namespace emberlane::proto::testing
