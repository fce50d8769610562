// How one packet travels on a byte stream between members: a 2-byte
// big-endian length, then exactly that many packet bytes. Nothing else.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "common/asio.h"
#include "common/encoding.h"
#include "common/error.h"
#include "p2p/net/conn.h"

namespace emberlane::overlay {

inline constexpr size_t kFrameHeader = 2;
inline constexpr size_t kMaxFramePacket = 65535;

// Writes one frame: the length and the packet in one gathered write.
// Refuses a packet longer than 65535 bytes with "overlay: packet too long"
// and writes nothing.
awaitable<Result<void>> WritePacket(p2p::net::Conn& w, ByteSpan packet);

// Appends one frame to out (the mesh batches the frames for one peer into
// one write). Same refusal as WritePacket.
Result<void> AppendFrame(Bytes& out, ByteSpan packet);

// Reads one frame and returns its packet in a buffer of exactly its length.
// A stream that ends inside a frame is an error; the partial frame is lost.
awaitable<Result<Bytes>> ReadPacket(p2p::net::Conn& r);

// Splits a byte stream that arrives in pieces into frames without copying
// the packets that lie whole within one piece. A frame cut by the end of a
// piece is gathered in a buffer of the reader's own.
class FrameReader {
 public:
  // Appends a view of every packet completed by data to out. The views stay
  // valid until the next Feed (and data must stay valid as long).
  void Feed(ByteSpan data, std::vector<ByteSpan>& out);
  // True while a frame is cut short.
  bool partial() const { return !partial_.empty(); }

 private:
  Bytes partial_;  // the frame being gathered: its header, then its packet so far
  Bytes done_;     // the last frame completed from partial_, handed out by view
};

}  // namespace emberlane::overlay
