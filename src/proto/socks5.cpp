/*
 * Runs the server side of a SOCKS5 handshake up to the request and turns the requested address
 * into a target string. The parser sees its input as a chain of fields of known size: Expect sets
 * the size, Feed gathers the bytes in buf_, and Complete interprets a full field and chooses the
 * next. Socks5Handshake drives it from a ReadBuffer, doing the reads and writes that the parser's
 * events call for.
 */
#include "proto/socks5.h"

#include <algorithm>
#include <cstring>

#include "common/hostport.h"

namespace emberlane::proto {

namespace {

std::string FormatIPv4(const uint8_t* b) {
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
         std::to_string(b[3]);
}

}  // namespace

std::string FormatIPv6(const std::array<uint8_t, 16>& ip) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.data(), kMappedPrefix, sizeof(kMappedPrefix)) == 0) return FormatIPv4(ip.data() + 12);

  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>((ip[2 * i] << 8) | ip[2 * i + 1]);
  // The longest run of zero groups, the first of equal ones; a single zero
  // group is not shortened.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 has runs of two at
    // groups 2 and 5, and prints as 2001:db8::1:0:0:1.
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(39);
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out.append("::");
      // Together with the loop's own ++i this lands on the first group after the run. With no run,
      // best stays -1 and is never met.
      i += best_len - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out.push_back(':');
    bool lead = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      int d = (g[i] >> shift) & 0xf;
      // Drops leading zeros but keeps the last digit, so 0x0db8 prints as "db8" and a lone zero
      // group as "0".
      if (lead && d == 0 && shift > 0) continue;
      lead = false;
      out.push_back(kHex[d]);
    }
  }
  return out;
}

// buf_ is reused from its start for each field, so Complete must take what it needs from the old
// field before the next one arrives. Sizes taken from a length byte reach at most 255 and fit its
// 256 bytes.
void Socks5Parser::Expect(State s, size_t n) {
  state_ = s;
  want_ = n;
  got_ = 0;
}

Socks5Parser::Event Socks5Parser::Failed(std::string message, std::optional<uint8_t> reply) {
  state_ = State::kError;
  error_ = Error(std::move(message), ErrorKind::kInvalid);
  reply_ = reply;
  return Event::kError;
}

Socks5Parser::Event Socks5Parser::Complete() {
  switch (state_) {
    case State::kGreeting:
      if (buf_[0] != 5) return Failed("not socks5: ver=" + std::to_string(buf_[0]));
      // The count may be 0; Feed then completes the empty methods field on its next pass without
      // needing more input.
      Expect(State::kMethods, buf_[1]);
      return Event::kNeedMore;
    case State::kMethods:
      // The offered methods are ignored: no authentication is ever asked for.
      Expect(State::kRequest, 4);
      return Event::kGreeting;
    case State::kRequest:
      if (buf_[0] != 5 || buf_[1] != 1) {
        // A request of another version is no SOCKS5 request to answer.
        std::optional<uint8_t> reply;
        if (buf_[0] == 5) reply = kSocks5CommandNotSupported;
        return Failed("unsupported socks request ver=" + std::to_string(buf_[0]) +
                          " cmd=" + std::to_string(buf_[1]),
                      reply);
      }
      atyp_ = buf_[3];
      switch (atyp_) {
        case 1:
          Expect(State::kAddress, 4);
          break;
        case 3:
          name_len_read_ = false;
          Expect(State::kAddress, 1);
          break;
        case 4:
          Expect(State::kAddress, 16);
          break;
        default:
          return Failed("unsupported atyp " + std::to_string(atyp_), kSocks5AddressTypeNotSupported);
      }
      return Event::kNeedMore;
    case State::kAddress:
      if (atyp_ == 1) {
        host_ = FormatIPv4(buf_.data());
      } else if (atyp_ == 4) {
        std::array<uint8_t, 16> ip;
        std::copy_n(buf_.begin(), 16, ip.begin());
        host_ = FormatIPv6(ip);
      } else if (!name_len_read_) {
        name_len_read_ = true;
        // The name is read in the same state as its length byte; name_len_read_ tells the two
        // apart when Complete runs again.
        Expect(State::kAddress, buf_[0]);
        return Event::kNeedMore;
      } else {
        // want_ still holds the name's length here, as Expect for the port has not run yet.
        host_.assign(reinterpret_cast<const char*>(buf_.data()), want_);
        // Refused here as the exit would refuse it, with the reply an exit's
        // refusal gets.
        if (HasControlCharacter(host_)) return Failed("invalid character in host name", kSocks5GeneralFailure);
      }
      Expect(State::kPort, 2);
      return Event::kNeedMore;
    case State::kPort:
      // The port is big-endian: 0x01 0xbb gives 256 + 187 = 443.
      target_ = JoinHostPort(host_, static_cast<uint16_t>((buf_[0] << 8) | buf_[1]));
      state_ = State::kDone;
      return Event::kRequest;
    case State::kDone:
    case State::kError:
      break;
  }
  return Event::kError;
}

Socks5Parser::Step Socks5Parser::Feed(ByteSpan in) {
  if (state_ == State::kDone) return Step{Event::kRequest, 0};
  if (state_ == State::kError) return Step{Event::kError, 0};
  size_t used = 0;
  // One input may complete several fields, so the loop goes on until the bytes run out or an event
  // needs the caller. After kGreeting, unread input can remain and has to be fed again.
  for (;;) {
    size_t n = std::min(in.size() - used, want_ - got_);
    std::copy_n(in.begin() + used, n, buf_.begin() + got_);
    used += n;
    got_ += n;
    if (got_ < want_) return Step{Event::kNeedMore, used};
    Event ev = Complete();
    if (ev != Event::kNeedMore) return Step{ev, used};
  }
}

void ReadBuffer::Consume(size_t n) {
  n = std::min(n, len_);
  off_ += n;
  len_ -= n;
  if (len_ == 0) off_ = 0;
}

awaitable<Result<size_t>> ReadBuffer::Fill(p2p::net::Conn& c) {
  if (!buf_) buf_ = std::make_unique<uint8_t[]>(cap_);
  // Moves the unread bytes to the front before the full check, so space already consumed counts as
  // free: with 4096 bytes of capacity, 96 unread at offset 4000 leave 4000 to read into. Spans
  // taken earlier from buffered() no longer show the same bytes.
  if (off_ > 0) {
    std::memmove(buf_.get(), buf_.get() + off_, len_);
    off_ = 0;
  }
  if (len_ == cap_) co_return Fail("read buffer full");
  auto n = co_await c.ReadSome(std::span<uint8_t>(buf_.get() + len_, cap_ - len_));
  if (!n) co_return n;
  len_ += *n;
  co_return *n;
}

Bytes ReadBuffer::TakeBuffered() {
  auto b = buffered();
  Bytes out(b.begin(), b.end());
  // Only after the copy, since b points into this storage. A later Fill allocates it anew.
  buf_.reset();
  off_ = len_ = 0;
  return out;
}

awaitable<Result<std::string>> Socks5Handshake(p2p::net::Conn& client, ReadBuffer& in) {
  Socks5Parser p;
  for (;;) {
    // Reads only when nothing is left over. The client may have sent greeting and request
    // together, and another read could then wait for bytes it will not send before it gets a
    // reply.
    if (in.buffered().empty()) {
      auto n = co_await in.Fill(client);
      if (!n) {
        // The conn sees only its own reads, so an end that cuts a field already partly fed to the
        // parser is turned into the unexpected kind here.
        if (n.error().is(ErrorKind::kEndOfStream) && p.mid_field()) {
          co_return Fail("unexpected EOF", ErrorKind::kEndOfStream);
        }
        co_return Fail(n.error());
      }
    }
    auto step = p.Feed(in.buffered());
    in.Consume(step.consumed);
    switch (step.event) {
      case Socks5Parser::Event::kNeedMore:
        break;
      case Socks5Parser::Event::kGreeting: {
        auto w = co_await client.Write(kSocks5MethodChoice);
        if (!w) co_return Fail(w.error());
        break;
      }
      case Socks5Parser::Event::kRequest:
        co_return p.TakeTarget();
      case Socks5Parser::Event::kError:
        // The error reply is a courtesy: the connection ends either way.
        if (auto rep = p.reply()) (void)co_await WriteSocks5Reply(client, *rep);
        co_return Fail(p.error());
    }
  }
}

awaitable<Result<void>> WriteSocks5Reply(p2p::net::Conn& client, uint8_t rep) {
  // Kept in the coroutine frame so the bytes outlive the suspended write.
  auto reply = Socks5Reply(rep);
  co_return co_await client.Write(reply);
}

}  // namespace emberlane::proto
