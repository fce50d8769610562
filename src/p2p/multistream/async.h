// multistream-select over a net::Conn: the thin I/O layer around the
// Dialer and Listener state machines of negotiator.h.
//
// Both calls read in small pieces, since negotiation messages are a few
// dozen bytes and whatever follows them belongs to the next protocol. Bytes
// of the next protocol that arrived with the last negotiation message are
// not lost: the returned conn hands them out first.
//
// Neither call has a timer of its own. A peer that stops talking is bounded
// by the caller's deadline: the caller closes the conn when it passes,
// which ends the pending read. Every other stall is bounded by the state
// machines (each message has a length limit, and both the proposals and the
// "na" answers are finite). Errors are final; on error the conn is left to
// the caller to close.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.h"
#include "common/error.h"
#include "p2p/net/conn.h"

namespace emberlane::p2p::multistream {

struct Negotiated {
  std::string protocol;
  // The negotiated conn: the original one, wrapped so that bytes of the
  // protocol that were already read come first.
  net::ConnPtr conn;
};

// Proposes protocols in order of preference until the listener accepts one.
// The header and the first proposal go out in one write. Errors: kRefused
// when the listener declined them all, kInvalid for a malformed answer, or
// the conn's own error wrapped as "multistream: ...".
awaitable<Result<Negotiated>> SelectOutbound(net::ConnPtr c, std::vector<std::string> protocols);

// Answers the dialer's proposals, accepting the first one supported() takes.
// Errors: kRefused after too many unsupported proposals, kInvalid for a
// malformed message, or the conn's error wrapped as "multistream: ...".
awaitable<Result<Negotiated>> SelectInbound(net::ConnPtr c, std::function<bool(std::string_view)> supported);

}  // namespace emberlane::p2p::multistream
