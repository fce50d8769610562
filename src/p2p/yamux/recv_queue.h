// yamux streams keep what they received in the shared receive queue.
#pragma once

#include "p2p/net/recv_queue.h"

namespace emberlane::p2p::yamux {

using net::RecvQueue;

}  // namespace emberlane::p2p::yamux
