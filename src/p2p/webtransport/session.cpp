/*
 * Runs a WebTransport session over a QUIC connection and presents it as a net::MuxedConn. Dial
 * opens QUIC with the certificate checked against the given hashes; Session::Establish then
 * exchanges SETTINGS, sends an extended CONNECT and runs a Noise handshake on a stream of its own
 * to learn the peer's key. After that, outgoing streams get the session prefix and incoming ones
 * are passed on once theirs matches. Session state is kept on the connection's strand, except for
 * two atomics that callers elsewhere may need. Streams that arrive before the session exists wait
 * in an InboundSlot.
 */
#include "p2p/webtransport/session.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <atomic>

#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/coro.h"
#include "common/tasks.h"
#include "p2p/noise/frame.h"
#include "p2p/noise/handshake.h"
#include "p2p/webtransport/h3.h"

namespace emberlane::p2p::webtransport {
namespace {

using Clock = std::chrono::steady_clock;

// The largest HTTP/3 frame or capsule we read whole (SETTINGS, HEADERS,
// a close capsule); anything longer ends the session.
constexpr size_t kMaxFrame = 16 * 1024;
// Unidirectional streams the server may open at a time: its control stream,
// the two QPACK streams, and a few it may try beyond them.
constexpr size_t kMaxUniStreams = 8;
constexpr uint64_t kMaxDatagramFrame = 65535;
// HTTP/3 error code for a clean close of the session.
constexpr uint32_t kNoError = 0;

Error Refused(const std::string& what) { return Error("webtransport: " + what, ErrorKind::kRefused); }
Error Protocol(const std::string& what) { return Error("webtransport: " + what, ErrorKind::kInvalid); }

// The multihash form: code 0x12, length 0x20 (32), then the digest, 34 bytes in all. Hashes are
// compared with this header included, so certhashes must have it too.
Bytes Sha256Multihash(ByteSpan der) {
  Bytes out{0x12, 0x20};
  out.resize(2 + 32);
  gnutls_hash_fast(GNUTLS_DIG_SHA256, der.data(), der.size(), out.data() + 2);
  return out;
}

// Reads one byte (used for the few bytes of a stream's prefix).
awaitable<Result<uint8_t>> ReadByte(net::MuxedStream& s) {
  uint8_t b = 0;
  for (;;) {
    auto n = co_await s.ReadSome(std::span<uint8_t>(&b, 1));
    if (!n) co_return Fail(n.error());
    if (*n == 1) co_return b;
  }
}

// Takes the varint off the stream a byte at a time, so nothing after it is consumed: what follows
// belongs to whoever reads the stream next.
awaitable<Result<uint64_t>> ReadVarint(net::MuxedStream& s) {
  auto first = co_await ReadByte(s);
  if (!first) co_return Fail(first.error());
  Bytes buf{*first};
  // The top two bits give the length: 0x40 asks for two bytes, and 0x40 0x41 is the value 0x41.
  const size_t len = size_t{1} << (*first >> 6);
  while (buf.size() < len) {
    auto b = co_await ReadByte(s);
    if (!b) co_return Fail(b.error());
    buf.push_back(*b);
  }
  size_t pos = 0;
  // buf holds exactly the length its first byte asks for, so the optional has a value.
  co_return *h3::ReadVarint(buf, pos);
}

// Reads frames (or capsules) of a stream one at a time.
class FrameStream {
 public:
  explicit FrameStream(net::MuxedStreamPtr s) : s_(std::move(s)) {}

  // The next whole frame; the span stays valid until the next call.
  awaitable<Result<h3::Frame>> Next() {
    // The previous frame is removed this late because its payload points into buf_.
    if (consumed_ > 0) {
      buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(consumed_));
      consumed_ = 0;
    }
    for (;;) {
      auto f = h3::ReadFrame(buf_, kMaxFrame);
      if (!f) co_return Fail(f.error());
      if (*f) {
        consumed_ = (*f)->size;
        co_return **f;
      }
      uint8_t tmp[4096];
      auto n = co_await s_->ReadSome(tmp);
      if (!n) co_return Fail(n.error());
      buf_.insert(buf_.end(), tmp, tmp + *n);
    }
  }

  const net::MuxedStreamPtr& stream() const { return s_; }

 private:
  net::MuxedStreamPtr s_;
  Bytes buf_;
  size_t consumed_ = 0;
};

class Session;

// Where the QUIC connection's inbound handler finds the session (touched
// on the connection's strand only).
struct InboundSlot {
  // Weak, because the QUIC connection's handler holds the slot and the session holds the
  // connection; a shared pointer would close a ring that keeps them all alive.
  std::weak_ptr<Session> session;
  std::vector<net::MuxedStreamPtr> pending;
  // Once set, streams go straight to the session, or are closed if it is gone, instead of being
  // queued.
  bool ready = false;
};

// Must be owned by a shared_ptr: the coroutines it spawns and the handlers it posts take a
// reference of their own, so the session lives until they finish.
class Session final : public net::MuxedConn, public std::enable_shared_from_this<Session> {
 public:
  // ---- net::MuxedConn ----
  void Start(TaskGroup* group) override { quic_->Start(group); }

  // Writes the session prefix before handing out the stream, so the caller's first byte comes
  // right after it. For session 0 the prefix is 0x40 0x41 0x00.
  awaitable<Result<net::MuxedStreamPtr>> OpenStream() override {
    if (closed()) co_return Fail(Error("webtransport: session closed", ErrorKind::kCancelled));
    auto s = co_await quic_->OpenStream();
    if (!s) co_return s;
    if (auto w = co_await (*s)->Write(prefix_); !w) {
      (*s)->Close();
      co_return Fail(w.error());
    }
    co_return s;
  }

  // Moves to the strand, where ReadBidiPrefix uses inbound_. A stream whose prefix has been read
  // while no handler is set gets closed.
  void SetInboundHandler(InboundHandler fn) override {
    asio::dispatch(strand_, [self = shared_from_this(), fn = std::move(fn)]() mutable { self->inbound_ = std::move(fn); });
  }
  void OnClosed(ClosedHandler fn) override { quic_->OnClosed(std::move(fn)); }

  void Close() override {
    // The first caller goes on; repeated calls, and calls after Abort or the server's close,
    // return here.
    if (closing_.exchange(true)) return;
    asio::dispatch(strand_, [self = shared_from_this()] {
      self->inbound_ = nullptr;
      if (!self->connect_ || self->quic_->closed()) {
        self->quic_->Close();
        return;
      }
      // The close capsule goes out first; the QUIC close is posted after
      // the write has been handed to QUIC.
      asio::co_spawn(self->strand_, self->SendClose(), asio::detached);
    });
  }

  bool closed() const override { return closing_.load() || quic_->closed(); }
  size_t NumStreams() const override {
    // The two counts are read one after the other and may be out of step for a moment, so the
    // difference is kept from wrapping below 0.
    const size_t n = quic_->NumStreams(), own = internal_.load();
    return n > own ? n - own : 0;
  }
  asio::any_io_executor executor() const override { return strand_; }

  // ---- setting up (on the strand) ----
  Session(net::MuxedConnPtr quic) : quic_(std::move(quic)), strand_(quic_->executor()), settings_wake_(strand_) {}

  awaitable<Result<crypto::PublicKey>> Establish(const DialOptions& opts);

  // Inbound streams of the QUIC connection (on the strand).
  void OnInbound(net::MuxedStreamPtr s) {
    // Bit 0x2 of a QUIC stream ID marks unidirectional streams: a server's first one is 3, its
    // first bidirectional one 1.
    const int64_t id = quic::StreamId(*s);
    auto self = shared_from_this();
    if (id & 0x2) {
      asio::co_spawn(strand_, ReadUni(self, std::move(s)), asio::detached);
    } else {
      asio::co_spawn(strand_, ReadBidiPrefix(self, std::move(s)), asio::detached);
    }
  }

 private:
  // The capsule travels inside a DATA frame. Code 0 and no message make a 4-byte payload, so the
  // capsule is 0x68 0x43 0x04 and four zeros, and the frame puts 0x00 0x07 before these seven
  // bytes.
  awaitable<void> SendClose() {
    auto self = shared_from_this();
    Bytes capsule;
    h3::AppendFrame(capsule, h3::kCapsuleCloseSession, h3::EncodeCloseSession({kNoError, ""}));
    Bytes frame;
    h3::AppendFrame(frame, h3::kFrameData, capsule);
    // Limits how long a peer that has stopped reading can hold up the close.
    connect_->SetDeadline(Clock::now() + std::chrono::seconds(1));
    if (co_await connect_->Write(frame)) co_await connect_->CloseWrite();
    // Reached whether or not the write worked, so QUIC is closed either way.
    asio::post(strand_, [self] { self->quic_->Close(); });
  }

  // session_id_ is -1 until the CONNECT stream is open. Cast to uint64_t that is above kMaxVarint,
  // so no stream can match before then.
  awaitable<void> ReadBidiPrefix(std::shared_ptr<Session> self, net::MuxedStreamPtr s) {
    auto signal = co_await ReadVarint(*s);
    auto session = signal ? co_await ReadVarint(*s) : Result<uint64_t>(Fail(signal.error()));
    // inbound_ is tested after both reads because Close may clear it while they wait.
    if (!signal || !session || *signal != h3::kWebTransportBidiSignal ||
        *session != static_cast<uint64_t>(session_id_) || !inbound_) {
      s->Close();
      co_return;
    }
    inbound_(std::move(s));
  }

  // self is a parameter so that the coroutine's frame keeps the session alive across the waits; a
  // member coroutine otherwise holds just a plain this.
  awaitable<void> ReadUni(std::shared_ptr<Session> self, net::MuxedStreamPtr s) {
    auto type = co_await ReadVarint(*s);
    if (!type) co_return;
    if (*type == h3::kControlStream) {
      if (peer_control_seen_) {
        Abort(Protocol("second control stream"));
        co_return;
      }
      // Set before the next wait, so a second control stream is caught while the first is still
      // being read.
      peer_control_seen_ = true;
      internal_.fetch_add(1);
      co_await ReadControl(std::move(s));
      internal_.fetch_sub(1);
      return_control_closed();
      co_return;
    }
    if (*type == h3::kQpackEncoderStream || *type == h3::kQpackDecoderStream) {
      // With a table capacity of zero there is nothing for us on them; they
      // stay open as long as the connection.
      internal_.fetch_add(1);
      uint8_t tmp[256];
      while (co_await s->ReadSome(tmp)) {
      }
      internal_.fetch_sub(1);
      co_return;
    }
    // WebTransport unidirectional streams (libp2p uses none) and stream
    // types we do not know: we stop reading them.
    s->Close();
  }

  // Hands the server's SETTINGS to Establish, then watches for frames that don't belong on this
  // stream. ReadUni treats a return, whatever its reason, as the end of the control stream.
  awaitable<void> ReadControl(net::MuxedStreamPtr s) {
    FrameStream fs(std::move(s));
    bool first = true;
    for (;;) {
      auto f = co_await fs.Next();
      if (!f) {
        // Establish may be waiting for SETTINGS and needs the reason. Later failures need no
        // report, as ReadUni ends the session.
        if (first) SettingsFailed(f.error());
        co_return;
      }
      if (first) {
        first = false;
        if (f->type != h3::kFrameSettings) {
          SettingsFailed(Protocol("control stream does not start with SETTINGS"));
          co_return;
        }
        auto st = h3::DecodeSettings(f->payload);
        if (!st) {
          SettingsFailed(st.error());
          co_return;
        }
        // Stored before the wake-up, since Establish tests settings_ when its wait returns.
        settings_ = std::move(*st);
        settings_wake_.cancel();
        continue;
      }
      // SETTINGS may come just once, and DATA and HEADERS belong on request streams.
      if (f->type == h3::kFrameSettings || f->type == h3::kFrameData || f->type == h3::kFrameHeaders) {
        Abort(Protocol("unexpected frame " + std::to_string(f->type) + " on the control stream"));
        co_return;
      }
      // GOAWAY and unknown frames: the session lives until it is closed.
    }
  }

  // Runs before ReadUni closes the connection, so Establish finds this error and reports it rather
  // than a closed connection.
  void SettingsFailed(Error e) {
    settings_error_ = std::move(e);
    settings_wake_.cancel();
  }

  void return_control_closed() {
    // The server's control stream must last as long as the connection.
    if (!quic_->closed() && !closing_.load()) Abort(Protocol("server closed its control stream"));
  }

  // Ends the session without a close capsule. With closing_ set, a later Close returns at once.
  void Abort(const Error&) {
    closing_.store(true);
    quic_->Close();
  }

  awaitable<void> ReadSession(std::shared_ptr<Session> self) {
    // Capsules arrive in the payload of DATA frames.
    FrameStream fs(connect_);
    // Capsule bytes not yet used, gathered across DATA frames. A capsule may be split over several
    // frames or share one, so its bounds are looked for here and not in the frames.
    Bytes capsules;
    for (;;) {
      auto f = co_await fs.Next();
      if (!f) break;
      if (f->type != h3::kFrameData) continue;
      capsules.insert(capsules.end(), f->payload.begin(), f->payload.end());
      bool done = false;
      for (;;) {
        auto c = h3::ReadFrame(capsules, kMaxFrame);
        if (!c) {
          done = true;
          break;
        }
        if (!*c) break;
        if ((*c)->type == h3::kCapsuleCloseSession) done = true;
        capsules.erase(capsules.begin(), capsules.begin() + static_cast<std::ptrdiff_t>((*c)->size));
        if (done) break;
      }
      if (done) break;
    }
    // The session ended (closed by the server, or its stream went).
    if (!closing_.exchange(true)) quic_->Close();
  }

  awaitable<Result<void>> Noise(const DialOptions& opts, crypto::PublicKey& remote_key);

  const net::MuxedConnPtr quic_;
  const asio::any_io_executor strand_;
  net::MuxedStreamPtr control_, connect_;
  int64_t session_id_ = -1;
  Bytes prefix_;
  InboundHandler inbound_;
  // Serves as a condition variable: it expires at the deadline, and cancel() signals that
  // settings_ or settings_error_ has been set.
  asio::steady_timer settings_wake_;
  std::optional<h3::Settings> settings_;
  std::optional<Error> settings_error_;
  bool peer_control_seen_ = false;
  // Set by whichever of Close, Abort and ReadSession ends the session, and not reset.
  std::atomic<bool> closing_{false};
  std::atomic<size_t> internal_{0};

  friend awaitable<Result<quic::DialResult>> webtransport::Dial(asio::any_io_executor, DialOptions);
};

// The order matters: the server's SETTINGS must be in before CONNECT, the CONNECT stream gives the
// session ID, and the Noise stream needs the prefix built from it. An error is simply returned;
// Dial then closes the connection.
awaitable<Result<crypto::PublicKey>> Session::Establish(const DialOptions& opts) {
  auto self = shared_from_this();
  const auto deadline = opts.quic.deadline;

  // Our control stream and SETTINGS.
  auto control = co_await quic::OpenUniStream(quic_);
  if (!control) co_return Fail(control.error().Wrap("control stream"));
  control_ = *control;
  internal_.fetch_add(1);
  Bytes out;
  h3::AppendVarint(out, h3::kControlStream);
  h3::AppendFrame(out, h3::kFrameSettings,
                  h3::EncodeSettings({{h3::kSettingQpackMaxTableCapacity, 0},
                                      {h3::kSettingQpackBlockedStreams, 0},
                                      {h3::kSettingEnableConnectProtocol, 1},
                                      {h3::kSettingH3Datagram, 1},
                                      {h3::kSettingEnableWebTransport, 1},
                                      {h3::kSettingWebTransportMaxSessions, 1}}));
  if (auto w = co_await control_->Write(out); !w) co_return Fail(w.error().Wrap("control stream"));

  // The server's SETTINGS must allow extended CONNECT before we send one.
  while (!settings_ && !settings_error_) {
    // Tested again after each wake-up, so a timer that runs out leads back here and ends the wait.
    if (Clock::now() >= deadline) co_return Fail(Error("webtransport: no SETTINGS from server: i/o timeout", ErrorKind::kTimeout));
    if (quic_->closed()) co_return Fail(Error("webtransport: connection closed", ErrorKind::kCancelled));
    settings_wake_.expires_at(deadline);
    // The arrival of SETTINGS cancels the timer, and cancelling this coroutine ends the wait as
    // well; the cancellation state below tells them apart.
    co_await settings_wake_.async_wait(use_nothrow);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return Fail(Error("operation canceled", ErrorKind::kCancelled));
    }
  }
  if (settings_error_) co_return Fail(settings_error_->Wrap("server SETTINGS"));
  // A setting the server did not send counts as 0.
  auto setting = [&](uint64_t id) {
    auto it = settings_->find(id);
    return it == settings_->end() ? 0 : it->second;
  };
  if (setting(h3::kSettingEnableConnectProtocol) != 1) co_return Fail(Refused("server does not offer extended CONNECT"));
  if (setting(h3::kSettingH3Datagram) != 1) co_return Fail(Refused("server does not offer HTTP/3 datagrams"));
  // Either is enough: the flag set to 1 or a session count above 0.
  if (setting(h3::kSettingEnableWebTransport) != 1 && setting(h3::kSettingWebTransportMaxSessions) == 0) {
    co_return Fail(Refused("server does not offer WebTransport"));
  }

  // The extended CONNECT; its stream ID is the session ID.
  auto connect = co_await quic_->OpenStream();
  if (!connect) co_return Fail(connect.error().Wrap("CONNECT"));
  connect_ = *connect;
  internal_.fetch_add(1);
  session_id_ = quic::StreamId(*connect_);
  h3::AppendVarint(prefix_, h3::kWebTransportBidiSignal);
  h3::AppendVarint(prefix_, static_cast<uint64_t>(session_id_));
  out.clear();
  // The names with a colon are pseudo-headers, which HTTP/3 requires ahead of the ordinary fields.
  h3::AppendFrame(out, h3::kFrameHeaders,
                  h3::EncodeHeaders({{":method", "CONNECT"},
                                     {":protocol", "webtransport"},
                                     {":scheme", "https"},
                                     {":authority", opts.authority},
                                     {":path", std::string(kPath)},
                                     {"sec-webtransport-http3-draft02", "1"}}));
  // Covers the request and its answer. It is lifted below because this stream stays open for as
  // long as the session does.
  connect_->SetDeadline(deadline);
  if (auto w = co_await connect_->Write(out); !w) co_return Fail(w.error().Wrap("CONNECT"));
  FrameStream fs(connect_);
  for (;;) {
    auto f = co_await fs.Next();
    if (!f) co_return Fail(f.error().Wrap("CONNECT response"));
    if (f->type == h3::kFrameData) co_return Fail(Protocol("CONNECT response: DATA before HEADERS"));
    if (f->type != h3::kFrameHeaders) continue;  // reserved frame types are skipped
    auto headers = h3::DecodeHeaders(f->payload);
    if (!headers) co_return Fail(headers.error().Wrap("CONNECT response"));
    auto it = std::find_if(headers->begin(), headers->end(), [](const h3::Header& h) { return h.name == ":status"; });
    if (it == headers->end()) co_return Fail(Protocol("CONNECT response without :status"));
    // A 1xx answer precedes the final one, so after 103 the loop waits for the next HEADERS.
    if (it->value.size() == 3 && it->value[0] == '1') continue;  // informational
    if (it->value.size() != 3 || it->value[0] != '2') co_return Fail(Refused("server answered CONNECT with " + it->value));
    break;
  }
  connect_->SetDeadline(std::nullopt);

  crypto::PublicKey remote_key;
  if (auto r = co_await Noise(opts, remote_key); !r) co_return Fail(r.error());
  asio::co_spawn(strand_, ReadSession(self), asio::detached);
  co_return remote_key;
}

// Runs the initiator's side of the handshake on its own stream and fills in remote_key on success.
// hs drives the loop: write when it wants to, otherwise read one message, until it is done.
awaitable<Result<void>> Session::Noise(const DialOptions& opts, crypto::PublicKey& remote_key) {
  auto opened = co_await quic_->OpenStream();
  if (!opened) co_return Fail(opened.error().Wrap("noise stream"));
  net::MuxedStreamPtr s = *opened;
  s->SetDeadline(opts.quic.deadline);
  const auto fail = [&](Error e) {
    s->Close();
    return Fail(e.Wrap("noise"));
  };
  auto hs = noise::Handshake::Initiator(*opts.identity, opts.quic.peer);
  if (!hs) co_return fail(hs.error());
  Bytes in;
  // The first write carries the session prefix and the first message together; out is cleared
  // after it, so later writes hold a message alone.
  Bytes out = prefix_;
  while (!hs->done()) {
    if (hs->wants_write()) {
      auto msg = hs->WriteMessage();
      if (!msg) co_return fail(msg.error());
      if (auto a = noise::AppendFrame(out, *msg); !a) co_return fail(a.error());
      if (auto w = co_await s->Write(out); !w) co_return fail(w.error());
      out.clear();
      continue;
    }
    // One message: a 2-byte length, then the message.
    size_t len = 0;
    for (;;) {
      // An earlier read may have left the next message here already. With 0x00 0x20 in front, len
      // is 32 and the loop waits for 34 bytes.
      if (in.size() >= 2) {
        len = (size_t{in[0]} << 8) | in[1];
        if (in.size() >= 2 + len) break;
      }
      uint8_t tmp[4096];
      auto n = co_await s->ReadSome(tmp);
      if (!n) co_return fail(n.error());
      in.insert(in.end(), tmp, tmp + *n);
    }
    const Bytes msg(in.begin() + 2, in.begin() + 2 + static_cast<std::ptrdiff_t>(len));
    in.erase(in.begin(), in.begin() + 2 + static_cast<std::ptrdiff_t>(len));
    if (auto r = hs->ReadMessage(msg); !r) co_return fail(r.error());
    // Tested before our next message is built, so a server that fails the check gets no further
    // handshake message from us.
    if (hs->wants_write()) {
      // The responder's payload is in: every hash we dialled must be one
      // the server vouches for under its identity, or the certificate we
      // checked may belong to someone else.
      const auto& ext = hs->remote_extensions();
      // The server may list more hashes than we dialled, but without extensions none counts as
      // listed.
      for (const Bytes& h : opts.certhashes) {
        const bool listed = ext && std::find(ext->webtransport_certhashes.begin(), ext->webtransport_certhashes.end(),
                                             h) != ext->webtransport_certhashes.end();
        if (!listed) co_return fail(Refused("the server does not vouch for a certificate hash we dialled"));
      }
    }
  }
  auto result = hs->Finish();
  if (!result) co_return fail(result.error());
  remote_key = result->remote_key;
  // The stream only carried the handshake.
  co_await s->CloseWrite();
  co_return Result<void>{};
}

}  // namespace

Bytes CertificateHash(ByteSpan der) { return Sha256Multihash(der); }

// The hash is compared first, so a certificate the address doesn't name is not parsed at all. What
// remains are limits on its dates and key type.
Result<void> VerifyCertificate(ByteSpan der, const std::vector<Bytes>& certhashes,
                               std::chrono::system_clock::time_point now) {
  const Bytes hash = Sha256Multihash(der);
  if (std::find(certhashes.begin(), certhashes.end(), hash) == certhashes.end()) {
    return Fail(Refused("certificate hash is not one of the address"));
  }
  gnutls_x509_crt_t crt = nullptr;
  if (gnutls_x509_crt_init(&crt) < 0) return Fail("webtransport: cannot parse certificate");
  // gnutls_datum_t has a non-const pointer, but the import just reads the bytes.
  gnutls_datum_t d{const_cast<uint8_t*>(der.data()), static_cast<unsigned>(der.size())};
  // Starts as success and is replaced by the first check that fails. There is no return until crt
  // has been freed.
  Result<void> r;
  if (gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER) < 0) {
    r = Fail(Refused("malformed certificate"));
  } else {
    const time_t from = gnutls_x509_crt_get_activation_time(crt);
    const time_t until = gnutls_x509_crt_get_expiration_time(crt);
    const time_t t = std::chrono::system_clock::to_time_t(now);
    const int pk = gnutls_x509_crt_get_pk_algorithm(crt, nullptr);
    if (from == static_cast<time_t>(-1) || until == static_cast<time_t>(-1) || until < from) {
      r = Fail(Refused("certificate without a usable validity period"));
    } else if (until - from > std::chrono::duration_cast<std::chrono::seconds>(kMaxCertificateValidity).count()) {
      r = Fail(Refused("certificate valid for more than 14 days"));
    } else if (t < from || t > until) {
      r = Fail(Refused("certificate not valid now"));
    } else if (pk == GNUTLS_PK_RSA || pk == GNUTLS_PK_RSA_PSS) {
      r = Fail(Refused("certificate with an RSA key"));
    }
  }
  gnutls_x509_crt_deinit(crt);
  return r;
}

awaitable<Result<quic::DialResult>> Dial(asio::any_io_executor ex, DialOptions opts) {
  if (!opts.identity) co_return Fail("webtransport: no identity", ErrorKind::kInvalid);
  if (opts.certhashes.empty()) co_return Fail("webtransport: no certificate hash to check", ErrorKind::kInvalid);
  auto slot = std::make_shared<InboundSlot>();
  quic::DialOptions q = opts.quic;
  q.alpn = "h3";
  q.certificate = nullptr;
  q.max_uni_streams = kMaxUniStreams;
  q.max_datagram_frame_size = kMaxDatagramFrame;
  // The QUIC connection counts the session's own streams too: the CONNECT
  // and handshake streams, our control stream and the server's three.
  q.max_streams = opts.quic.max_streams + 6;
  // Holds its own copy of the hashes, so it doesn't depend on opts. The first certificate of the
  // chain is the server's own, and the others are not looked at.
  q.verify_chain = [hashes = opts.certhashes](const std::vector<Bytes>& chain) -> Result<void> {
    if (chain.empty()) return Fail(Refused("no certificate"));
    return VerifyCertificate(chain.front(), hashes, std::chrono::system_clock::now());
  };
  // The server opens its control stream as soon as the handshake is done,
  // before the session exists: such streams wait for it in the slot.
  q.inbound = [slot](net::MuxedStreamPtr s) {
    if (!slot->ready) {
      slot->pending.push_back(std::move(s));
    } else if (auto session = slot->session.lock()) {
      session->OnInbound(std::move(s));
    } else {
      s->Close();
    }
  };
  auto r = co_await quic::Dial(ex, q);
  if (!r) co_return Fail(r.error());
  auto session = std::make_shared<Session>(r->conn);
  // The lambda captures nothing and takes the pointers by value, since a coroutine's captures die
  // with the lambda object. opts is passed by reference, as it lives in this frame, which waits
  // for the result.
  auto [ep, est] = co_await RunOn(session->executor(), [](std::shared_ptr<Session> s, std::shared_ptr<InboundSlot> slot,
                                                          const DialOptions& o) -> awaitable<Result<crypto::PublicKey>> {
    // On the connection's strand, where the inbound handler runs.
    slot->session = s;
    slot->ready = true;
    // Must come before Establish, which waits for SETTINGS from a control stream that may be among
    // these. exchange leaves the slot empty.
    for (auto& p : std::exchange(slot->pending, {})) s->OnInbound(std::move(p));
    co_return co_await s->Establish(o);
  }(session, slot, opts));
  // ep is reported as a cancellation, while est carries the session's own errors. Both leave QUIC
  // open, so it is closed here.
  if (ep || !est) {
    r->conn->Close();
    if (ep) co_return Fail(Error("operation canceled", ErrorKind::kCancelled));
    co_return Fail(est.error());
  }
  quic::DialResult out;
  out.conn = session;
  out.remote_key = *est;
  out.local = r->local;
  out.remote = r->remote;
  co_return out;
}

}  // namespace emberlane::p2p::webtransport
