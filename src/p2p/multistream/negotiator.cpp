/*
 * Runs both ends of the negotiation as state machines over byte strings. Each Feed() appends to
 * the machine's reader, takes out the whole messages it finds and returns the replies gathered on
 * the way in one Step. Until the peer's header is seen, buffered bytes are compared with the
 * expected frame before they are parsed. After a failed negotiation, later calls repeat the stored
 * error; after success, further input is refused.
 */
#include "p2p/multistream/negotiator.h"

#include <algorithm>
#include <memory>

namespace emberlane::p2p::multistream {
namespace {

// Cuts the peer's bytes to 64 and shows those outside printable ASCII as '?', which keeps control
// characters out of the error text.
Error Unexpected(std::string_view what, std::string_view got) {
  std::string shown(got.substr(0, 64));
  std::replace_if(shown.begin(), shown.end(), [](char c) { return c < 0x20 || c > 0x7e; }, '?');
  return Error("multistream: unexpected " + std::string(what) + " \"" + shown + "\"",
               ErrorKind::kInvalid);
}

// The first message on either side must be the multistream header. Its
// frame is fixed, so anything else (a TLS ClientHello, an HTTP request) is
// refused from its first differing byte instead of waiting for a length
// prefix's worth of bytes that may never come.
Result<void> CheckHeaderPrefix(ByteSpan buffered) {
  // 20 bytes: a length of 19 (0x13), the 18 characters of the id and the newline. A TLS handshake
  // record starts with 0x16 and fails at n = 1; an empty buffer passes.
  static const Bytes kFrame = EncodeMessage(kProtocolId);
  size_t n = std::min(buffered.size(), kFrame.size());
  if (!std::equal(buffered.begin(), buffered.begin() + static_cast<ptrdiff_t>(n), kFrame.begin())) {
    return tl::unexpected(Unexpected("header", AsString(buffered.first(n))));
  }
  return {};
}

}  // namespace

// ---------------------------------------------------------------- Dialer

Result<Dialer> Dialer::Create(std::vector<std::string> protocols, DialerOptions options) {
  if (protocols.empty()) return Fail("multistream: no protocol to propose", ErrorKind::kInvalid);
  for (const auto& p : protocols) {
    EMB_CHECK(ValidateProtocolId(p, options.max_message_len));
    // Feed() compares an answer with the proposal before it looks for "na", so a proposed "na"
    // would turn a refusal into an acceptance.
    if (p == kProtocolId || p == kNotAvailable || p == kList) {
      return Fail("multistream: reserved message used as a protocol id: " + p, ErrorKind::kInvalid);
    }
  }
  return Dialer(std::move(protocols), options);
}

Step Dialer::Start() {
  Step step;
  // A repeated call yields an empty step, which lets Feed() call this unconditionally.
  if (state_ != State::kIdle) return step;
  AppendMessage(step.output, kProtocolId);
  if (options_.lazy) {
    // next_ now equals the number of proposals sent, and next_ - 1 is the one awaiting its answer.
    AppendMessage(step.output, protocols_[next_++]);
    state_ = State::kAwaitAnswer;
  } else {
    state_ = State::kAwaitHeader;
  }
  return step;
}

Result<Step> Dialer::Abort(Error e) {
  state_ = State::kFailed;
  error_ = e;
  return tl::unexpected(std::move(e));
}

Result<Step> Dialer::Feed(ByteSpan data) {
  if (state_ == State::kFailed) return tl::unexpected(*error_);
  if (state_ == State::kDone) {
    return ::emberlane::Fail("multistream: negotiation already finished", ErrorKind::kInvalid);
  }
  Step step = Start();
  reader_.Append(data);
  for (;;) {
    if (!header_seen_) {
      if (auto ok = CheckHeaderPrefix(reader_.peek()); !ok) return Abort(ok.error());
    }
    auto msg = reader_.Next();
    if (!msg) return Abort(msg.error());
    // No whole message is left, but output gathered so far must still be written.
    if (!*msg) return step;
    const std::string& m = **msg;
    if (!header_seen_) {
      if (m != kProtocolId) return Abort(Unexpected("header", m));
      header_seen_ = true;
      if (state_ == State::kAwaitHeader) {
        AppendMessage(step.output, protocols_[next_++]);
        state_ = State::kAwaitAnswer;
      }
      continue;
    }
    // Only the latest proposal counts; an answer naming another protocol of the list is an error.
    if (m == protocols_[next_ - 1]) {
      state_ = State::kDone;
      step.done = true;
      step.protocol = m;
      step.leftover = reader_.TakeBuffered();
      return step;
    }
    if (m != kNotAvailable) return Abort(Unexpected("answer", m));
    // With two protocols, the "na" to the second arrives at next_ == 2 and ends the negotiation.
    if (next_ == protocols_.size()) {
      std::string list;
      for (const auto& p : protocols_) list.append(list.empty() ? "" : " ").append(p);
      return Abort(Error("multistream: protocols not supported: [" + list + "]", ErrorKind::kRefused));
    }
    AppendMessage(step.output, protocols_[next_++]);
  }
}

// ---------------------------------------------------------------- Listener

Listener Listener::ForProtocols(std::vector<std::string> protocols, ListenerOptions options) {
  auto set = std::make_shared<const std::vector<std::string>>(std::move(protocols));
  return Listener(
      [set](std::string_view id) { return std::find(set->begin(), set->end(), id) != set->end(); },
      options);
}

Result<Step> Listener::Abort(Error e) {
  state_ = State::kFailed;
  error_ = e;
  return tl::unexpected(std::move(e));
}

Result<Step> Listener::Feed(ByteSpan data) {
  if (state_ == State::kFailed) return tl::unexpected(*error_);
  if (state_ == State::kDone) {
    return ::emberlane::Fail("multistream: negotiation already finished", ErrorKind::kInvalid);
  }
  Step step;
  reader_.Append(data);
  for (;;) {
    if (state_ == State::kAwaitHeader) {
      if (auto ok = CheckHeaderPrefix(reader_.peek()); !ok) return Abort(ok.error());
    }
    auto msg = reader_.Next();
    if (!msg) return Abort(msg.error());
    if (!*msg) return step;
    const std::string& m = **msg;
    if (state_ == State::kAwaitHeader) {
      if (m != kProtocolId) return Abort(Unexpected("header", m));
      // Our header goes out with the answer to a proposal that arrived in
      // the same read, or alone if the dialer waits for it.
      AppendMessage(step.output, kProtocolId);
      state_ = State::kAwaitProposal;
      continue;
    }
    // The first three tests keep "ls", a repeated header and an empty message from supported_, so
    // a callback that accepts everything cannot agree on them. They count as unsupported
    // proposals.
    if (m != kList && m != kProtocolId && !m.empty() && supported_(m)) {
      AppendMessage(step.output, m);
      state_ = State::kDone;
      step.done = true;
      step.protocol = m;
      step.leftover = reader_.TakeBuffered();
      return step;
    }
    // With a limit of 32, 32 proposals get "na" and the 33rd fails, reporting 33. Replies gathered
    // in this call are dropped with the error.
    if (na_rounds_ >= options_.max_na_rounds) {
      return Abort(Error("multistream: too many unsupported proposals (" +
                             std::to_string(na_rounds_ + 1) + ")",
                         ErrorKind::kRefused));
    }
    ++na_rounds_;
    AppendMessage(step.output, kNotAvailable);
  }
}

}  // namespace emberlane::p2p::multistream
