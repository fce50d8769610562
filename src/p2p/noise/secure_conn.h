// The libp2p Noise channel over any net::Conn: the handshake (SecureOutbound,
// SecureInbound) and the encrypted stream it yields (SecureConn), the thin
// I/O layer around the sans-I/O handshake of handshake.h.
//
// SecureConn is itself a Conn, so sessions nest: a relayed circuit carries
// a Noise session inside the Noise session of each hop. That makes two
// things matter here: the data path (large reads, decryption in place, a
// few large writes instead of many small ones) and the cost of an idle
// connection, which is multiplied by the nesting depth.
//
// Memory. An idle SecureConn holds its two cipher contexts and a few
// counters, no buffers, even with a read pending: a read that starts with
// nothing buffered receives straight into the caller's buffer and decrypts
// there. Only a frame split across reads, or plaintext that did not fit
// the caller's buffer, is kept in a pooled block until it is consumed;
// writes seal into a pooled block for the duration of the call. ReadView
// keeps reading into a block while data streams in (the last read was a
// large one), so a connection whose burst ended exactly on a frame boundary
// waits for its next message holding one block. Blocks come from a small
// per-thread free list, so the steady path does not allocate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/asio.h"
#include "common/encoding.h"
#include "common/error.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/peer_id.h"
#include "p2p/net/conn.h"
#include "p2p/noise/cipher_state.h"

namespace emberlane::p2p::noise {

// An established Noise session over an inner Conn.
//
// Like every Conn: one ReadSome and one Write/CloseWrite may run at the
// same time (each direction has its own state), Close from anywhere.
// Errors of the inner Conn come back unchanged (end of stream, reset,
// closed); a frame that fails authentication or a connection that ends
// inside a frame fails with kind kInvalid. Errors are final for their
// direction: later reads return the same error without touching the inner
// Conn (a TCP socket read again after end of stream may never complete).
// Plaintext of the good frames received before a bad one is delivered
// first.
class SecureConn final : public net::Conn {
 public:
  SecureConn(net::ConnPtr inner, CipherState send, CipherState recv);
  ~SecureConn() override;
  SecureConn(const SecureConn&) = delete;
  SecureConn& operator=(const SecureConn&) = delete;

  awaitable<Result<size_t>> ReadSome(std::span<uint8_t> buf) override;
  // While frames arrive back to back (a partial one always held), returns
  // the plaintext of one frame where it was decrypted, in the held block;
  // otherwise reads like ReadSome into scratch.
  awaitable<Result<ByteSpan>> ReadView(std::span<uint8_t> scratch) override;
  // ReadView with the block the plaintext lies in (none when it was read
  // into scratch). A frame's plaintext stays where it was decrypted for as
  // long as someone holds the block; this session only appends after it.
  awaitable<Result<net::SharedView>> ReadShared(std::span<uint8_t> scratch) override;
  // Cuts data into frames of at most kMaxPlaintextLen bytes and writes up to
  // four whole frames per write on the inner Conn.
  awaitable<Result<void>> Write(ByteSpan data) override;
  awaitable<Result<void>> WriteV(std::span<const ByteSpan> parts) override;
  awaitable<Result<void>> CloseWrite() override;
  void Close() override;

  const net::ConnPtr& inner() const { return inner_; }
  // True while the read side keeps a partial frame or undelivered plaintext.
  bool holds_read_buffer() const { return static_cast<bool>(rbuf_); }

 private:
  // Decrypts the whole frames at the front of in, in place, moving their
  // plaintext to the front; a trailing partial frame goes to a pooled block.
  // Returns the plaintext length.
  Result<size_t> OpenInPlace(std::span<uint8_t> in);
  // Makes room in the block for the next read after the partial frame at
  // [data_pos_, data_end_) and returns how much to read.
  size_t PrepareRead();
  Error FailRead(Error e);
  void ReleaseReadBuffer();

  net::ConnPtr inner_;

  // Read side. The block rbuf_ (null when nothing is held) contains
  // plaintext not yet handed out at [plain_pos_, plain_end_), then received
  // frames not yet decrypted at [data_pos_, data_end_).
  CipherState recv_;
  net::BlockRef rbuf_;
  uint32_t plain_pos_ = 0, plain_end_ = 0;
  uint32_t data_pos_ = 0, data_end_ = 0;
  std::optional<Error> read_error_;
  // The last read brought a lot of data: more is probably on its way.
  bool streaming_ = false;

  // Write side.
  CipherState send_;
  bool write_failed_ = false;
};

struct SecureSession {
  std::shared_ptr<SecureConn> conn;
  PeerId remote;
  crypto::PublicKey remote_key;
};

// Runs the libp2p Noise XX handshake over inner (each message framed with a
// 2-byte length) as the initiator. With expected set, a responder with
// another identity is refused (kind kRefused) before our identity is sent.
// The handshake reads exactly its own messages, so whatever the peer sends
// next stays in inner for the session. identity is only used during the
// call itself (our handshake payload is signed before it returns). On error
// inner is left to the caller to close; like every upgrade step, the
// handshake is bounded by the caller's deadline.
awaitable<Result<SecureSession>> SecureOutbound(net::ConnPtr inner, const crypto::PrivateKey& identity,
                                                std::optional<PeerId> expected);
// The responder side of the handshake.
awaitable<Result<SecureSession>> SecureInbound(net::ConnPtr inner, const crypto::PrivateKey& identity);

// The number of pooled blocks in use right now, all threads together: those
// SecureConns hold and those whose plaintext a muxer still queues (for
// metrics and tests).
size_t BuffersInUse();

}  // namespace emberlane::p2p::noise
