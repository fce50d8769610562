// multistream-select 1.0 negotiation as two sans-I/O state machines. The
// caller feeds the bytes it read and writes the bytes each step returns; no
// socket is touched here, so every exchange can be tested byte by byte.
//
// Dialer (the side that proposes):
//   > /multistream/1.0.0\n/first\n      (one write, the "lazy" form)
//   < /multistream/1.0.0\nna\n
//   > /second\n
//   < /second\n                          -> done("/second")
// Listener (the side that answers): waits for the dialer's header, then
// sends its own header together with its first answer, echoes a supported
// proposal or answers "na". "ls" is not offered and is answered with "na".
//
// Bytes the peer sent after the final message of the negotiation (go-libp2p
// pipelines application data behind its proposal) come back as leftover and
// belong to the negotiated protocol.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/encoding.h"
#include "common/error.h"
#include "p2p/multistream/message.h"

namespace emberlane::p2p::multistream {

// How many "na" answers a listener gives before it drops the negotiation.
inline constexpr int kMaxNaRounds = 32;

// The outcome of one Feed (or Start) call.
struct Step {
  Bytes output;          // write these to the peer; may be empty
  bool done = false;     // negotiation finished successfully
  std::string protocol;  // the agreed protocol when done
  Bytes leftover;        // bytes already received past the negotiation, when done
};

struct DialerOptions {
  // Write the header and the first proposal at once without waiting for the
  // listener's header (recommended by the multistream-select README and what
  // go-libp2p and js-libp2p do). When false the first proposal waits for the
  // listener's header.
  bool lazy = true;
  size_t max_message_len = kMaxMessageLen;
};

class Dialer {
 public:
  // protocols: the proposals in order of preference; at least one, each a
  // valid protocol ID.
  static Result<Dialer> Create(std::vector<std::string> protocols, DialerOptions options = {});

  // The first bytes to write. Feed() calls it if the caller did not.
  Step Start();
  // Errors: kInvalid for a malformed or unexpected message, kRefused when
  // the listener answered "na" to every proposal. Errors are final.
  Result<Step> Feed(ByteSpan data);

  bool done() const { return state_ == State::kDone; }
  // The proposal the listener is currently answering.
  const std::string& proposed() const { return protocols_[next_ > 0 ? next_ - 1 : 0]; }

 private:
  enum class State { kIdle, kAwaitHeader, kAwaitAnswer, kDone, kFailed };

  Dialer(std::vector<std::string> protocols, DialerOptions options)
      : protocols_(std::move(protocols)), options_(options), reader_(options.max_message_len) {}
  Result<Step> Run(Step step);
  Result<Step> Abort(Error e);

  std::vector<std::string> protocols_;
  DialerOptions options_;
  MessageReader reader_;
  State state_ = State::kIdle;
  size_t next_ = 0;  // index of the next proposal to send
  bool header_seen_ = false;
  std::optional<Error> error_;
};

struct ListenerOptions {
  int max_na_rounds = kMaxNaRounds;
  size_t max_message_len = kMaxMessageLen;
};

class Listener {
 public:
  using Supported = std::function<bool(std::string_view)>;

  explicit Listener(Supported supported, ListenerOptions options = {})
      : supported_(std::move(supported)), options_(options), reader_(options.max_message_len) {}
  // Accepts exactly the given protocol IDs.
  static Listener ForProtocols(std::vector<std::string> protocols, ListenerOptions options = {});

  // Errors: kInvalid for a malformed or unexpected message, kRefused after
  // more than max_na_rounds unsupported proposals. Errors are final.
  Result<Step> Feed(ByteSpan data);

  bool done() const { return state_ == State::kDone; }

 private:
  enum class State { kAwaitHeader, kAwaitProposal, kDone, kFailed };
  Result<Step> Abort(Error e);

  Supported supported_;
  ListenerOptions options_;
  MessageReader reader_;
  State state_ = State::kAwaitHeader;
  int na_rounds_ = 0;
  std::optional<Error> error_;
};

}  // namespace emberlane::p2p::multistream
