// What the fuzz targets share: a cursor over the fuzzer's input, an
// in-memory Conn that hands a peer's bytes out in pieces the input chooses,
// and a way to run a coroutine to its end.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.h"
#include "common/encoding.h"
#include "common/error.h"
#include "p2p/net/conn.h"

namespace emberlane::fuzz {

// Takes bytes off the front of the input; past the end everything is zero
// or empty.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), n_(size) {}

  bool empty() const { return n_ == 0; }
  size_t size() const { return n_; }
  uint8_t Byte() {
    if (n_ == 0) return 0;
    --n_;
    return *p_++;
  }
  ByteSpan Take(size_t k) {
    k = std::min(k, n_);
    ByteSpan s(p_, k);
    p_ += k;
    n_ -= k;
    return s;
  }
  ByteSpan Rest() { return Take(n_); }
  std::string_view RestText() {
    auto s = Rest();
    return std::string_view(reinterpret_cast<const char*>(s.data()), s.size());
  }

 private:
  const uint8_t* p_;
  size_t n_;
};

// Cuts data into pieces whose sizes come from cuts (cycled; 0 means the
// rest), so one input reaches the readers split at many places.
inline std::vector<ByteSpan> Split(ByteSpan data, ByteSpan cuts) {
  std::vector<ByteSpan> out;
  size_t i = 0;
  while (!data.empty()) {
    size_t n = cuts.empty() ? data.size() : cuts[i++ % cuts.size()];
    if (n == 0 || n > data.size()) n = data.size();
    out.push_back(data.first(n));
    data = data.subspan(n);
  }
  return out;
}

// The remote end of a connection: reads return the pieces in order, then end
// of stream; what we write is counted and dropped.
class ScriptConn final : public p2p::net::Conn {
 public:
  explicit ScriptConn(std::vector<ByteSpan> pieces) : pieces_(std::move(pieces)) {}

  awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (closed_) co_return Fail("closed", ErrorKind::kCancelled);
    while (next_ < pieces_.size() && pieces_[next_].empty()) ++next_;
    if (next_ == pieces_.size()) co_return Fail(p2p::net::EndOfStream());
    auto& p = pieces_[next_];
    const size_t n = std::min(buf.size(), p.size());
    std::memcpy(buf.data(), p.data(), n);
    p = p.subspan(n);
    co_return n;
  }
  awaitable<Result<void>> Write(ByteSpan data) override {
    if (closed_) co_return Fail("closed", ErrorKind::kCancelled);
    written += data.size();
    co_return Result<void>{};
  }
  awaitable<Result<void>> CloseWrite() override { co_return Result<void>{}; }
  void Close() override { closed_ = true; }

  size_t written = 0;

 private:
  std::vector<ByteSpan> pieces_;
  size_t next_ = 0;
  bool closed_ = false;
};

// Runs a to completion on a private io_context (the scripted conn never
// waits, so neither does this).
template <class T>
T RunSync(awaitable<T> a) {
  asio::io_context io;
  std::optional<T> out;
  auto body = [&]() -> awaitable<void> { out.emplace(co_await std::move(a)); };
  asio::co_spawn(io, body(), asio::detached);
  io.run();
  return std::move(*out);
}

// Stops the run on a broken promise of the code under test, so the fuzzer
// keeps the input.
inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace emberlane::fuzz
