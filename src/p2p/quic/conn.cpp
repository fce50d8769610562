#include "p2p/quic/conn.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <unordered_map>
#include <vector>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/tasks.h"
#include "p2p/net/strand_conn.h"
#include "p2p/net/strand_stream.h"
#include "p2p/tls/certificate.h"

namespace emberlane::p2p::quic {
namespace {

using Clock = std::chrono::steady_clock;
using net::WasCancelled;

std::atomic<size_t> g_live{0};

// Datagrams handed to the kernel in one sendmmsg, and read before one flush.
constexpr size_t kBatch = 32;
// Packets one flush writes before it lets the read loop in again.
constexpr size_t kMaxPacketsPerFlush = 256;
// Bytes a stream may have written that the peer has yet to acknowledge;
// a writer waits beyond it.
constexpr size_t kSendBufferLimit = 4 * 1024 * 1024;
// A write is kept in pieces of at most this size, so that acknowledged
// data is freed a piece at a time.
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMinChunk = 4 * 1024;
// The largest datagram read: peers send at most the kMaxUdpPayload we
// announce; anything longer is cut short and fails authentication.
constexpr size_t kMaxDatagram = 2048;
// Datagrams one recvmmsg reads while traffic flows.
constexpr size_t kRecvBatch = 16;
// Flow-control windows: what the peer may send before we have read, per
// stream and per connection, to start with and at most once the windows
// have grown with the measured round-trip time.
constexpr uint64_t kStreamWindow = 512 * 1024;
constexpr uint64_t kConnWindow = 1536 * 1024;
constexpr uint64_t kMaxStreamWindow = 16 * 1024 * 1024;
constexpr uint64_t kMaxConnWindow = 24 * 1024 * 1024;
// Application error codes on streams and the connection (libp2p defines
// none; zero is "no error").
constexpr uint64_t kNoError = 0;
constexpr uint64_t kStreamResetCode = 0;

ngtcp2_tstamp Now() {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

Clock::time_point ToTimePoint(ngtcp2_tstamp ts) {
  if (ts == UINT64_MAX) return Clock::time_point::max();
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(ts)));
}

// Packets are written and datagrams read into buffers of the thread, not
// of each connection: a connection uses them only between two awaits, and
// an idle connection holds none.
struct TxBatch {
  std::array<std::array<uint8_t, kMaxUdpPayload>, kBatch> pkt;
  std::array<size_t, kBatch> len;
};
TxBatch& Tx() {
  thread_local TxBatch tx;
  return tx;
}
uint8_t* Rx() {
  thread_local std::array<uint8_t, kRecvBatch * kMaxDatagram> rx;
  return rx.data();
}

// sendmmsg, or one send where the kernel lacks it: datagrams sent, or -1
// with errno.
int SendDatagrams(int fd, iovec* iov, size_t count) {
  std::array<mmsghdr, kBatch> msgs{};
  count = std::min(count, kBatch);
  for (size_t i = 0; i < count; ++i) {
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  for (;;) {
    int n = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(count), 0);
    if (n < 0 && errno == ENOSYS) n = ::send(fd, iov[0].iov_base, iov[0].iov_len, 0) < 0 ? -1 : 1;
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS; }

Error ConnClosed() { return Error("quic: connection closed", ErrorKind::kCancelled); }
Error Cancelled() { return net::CancelledError(); }

void Random(uint8_t* dest, size_t len) { gnutls_rnd(GNUTLS_RND_RANDOM, dest, len); }

// How a connection that the peer or QUIC ended is described.
std::string CloseText(const ngtcp2_connection_close_error& e) {
  std::string text;
  if (e.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
    text = e.error_code == kNoError ? "closed by peer" : "closed by peer with error " + std::to_string(e.error_code);
  } else if (e.error_code == NGTCP2_NO_ERROR) {
    text = "closed by peer";
  } else if (e.error_code >= NGTCP2_CRYPTO_ERROR && e.error_code <= NGTCP2_CRYPTO_ERROR + 0xff) {
    const auto alert = static_cast<gnutls_alert_description_t>(e.error_code - NGTCP2_CRYPTO_ERROR);
    const char* name = gnutls_alert_get_name(alert);
    text = std::string("tls alert from peer: ") + (name ? name : std::to_string(alert));
  } else {
    text = "closed by peer with transport error " + std::to_string(e.error_code);
  }
  if (e.reasonlen > 0) text += " (" + std::string(reinterpret_cast<const char*>(e.reason), e.reasonlen) + ")";
  return text;
}

class QuicConn;

// What a stream holds while QUIC knows it. It outlives the stream handle
// while QUIC still needs its send buffer (data written, not yet
// acknowledged), and the handle outlives it once QUIC is done.
struct StreamState : net::StreamCore {
  StreamState(int64_t i, std::shared_ptr<yamux::MemoryBudget> b) : StreamCore(std::move(b)), id(i) {}

  const int64_t id;
  // ---- receiving ----
  uint64_t received_end = 0;  // stream offset of the end of what arrived
  // ---- sending ----
  std::deque<Bytes> chunks;  // written, not yet acknowledged
  uint64_t base = 0;         // stream offset of chunks.front()[0]
  uint64_t end = 0;          // stream offset after the last byte written
  uint64_t sent = 0;         // stream offset handed to QUIC so far
  bool fin_pending = false;  // CloseWrite called
  bool fin_sent = false;
  bool write_reset = false;  // the peer asked us to stop, or we reset
  bool queued = false;       // in the connection's send queue
  bool blocked = false;      // out of the peer's stream flow-control credit
  // gone: QUIC closed the stream

  uint64_t unacked() const { return end - base; }
  bool has_output() const { return sent < end || (fin_pending && !fin_sent); }
};

class Stream;

class QuicConn final : public net::StrandConn, public std::enable_shared_from_this<QuicConn> {
 public:
  QuicConn(asio::any_io_executor ex, DialOptions opts)
      : StrandConn(ex),
        opts_(std::move(opts)),
        sock_(strand_),
        timer_(strand_),
        wake_(strand_, Clock::time_point::max()),
        inbound_(opts_.inbound) {
    g_live.fetch_add(1);
  }

  ~QuicConn() override {
    if (conn_) ngtcp2_conn_del(conn_);
    if (tls_) gnutls_deinit(tls_);
    if (cred_) gnutls_certificate_free_credentials(cred_);
    g_live.fetch_sub(1);
  }

  // ---- net::MuxedConn ----
  void Start(TaskGroup* group) override;
  awaitable<Result<net::MuxedStreamPtr>> OpenStream() override;
  awaitable<Result<net::MuxedStreamPtr>> Open(bool bidi);
  awaitable<Result<net::MuxedStreamPtr>> OpenOnStrand(bool bidi);
  void SetInboundHandler(InboundHandler fn) override {
    asio::dispatch(strand_, [self = shared_from_this(), fn = std::move(fn)]() mutable {
      self->inbound_ = std::move(fn);
    });
  }
  void Close() override {
    FlagClosed();
    asio::dispatch(strand_, [self = shared_from_this()] { self->Shutdown(ConnClosed(), /*send_close=*/true); });
  }

  std::shared_ptr<StrandConn> Self() override { return shared_from_this(); }
  void Dropped(const std::shared_ptr<net::StreamCore>& core) override {
    HandleDropped(std::static_pointer_cast<StreamState>(core));
  }

  // ---- dialling (on the strand) ----
  awaitable<Result<DialResult>> Handshake();

  // ---- used by streams (on the strand) ----
  void Consumed(StreamState& s, size_t n);
  void QueueOutput(const std::shared_ptr<StreamState>& s);
  void ResetStream(const std::shared_ptr<StreamState>& s);
  void HandleDropped(const std::shared_ptr<StreamState>& s);
  void ScheduleFlush();

 private:
  friend struct Callbacks;

  Result<void> Setup();
  awaitable<void> ReadLoop(std::shared_ptr<QuicConn> self);
  awaitable<void> TimerLoop(std::shared_ptr<QuicConn> self);

  // Feeds one datagram to QUIC; false once the connection ended.
  bool Receive(const uint8_t* data, size_t len);
  // Writes everything QUIC has to send now, then re-arms the timer.
  void Flush();
  // Sends count packets of the thread's batch; false when the socket would
  // block (the rest is kept and a flush follows once it is writable).
  bool SendBatch(size_t count);
  // Sends the packets kept from a blocked batch; false while it still blocks.
  bool SendKept();
  void WaitWritable();
  void ArmTimer();
  // Ends the connection after a QUIC error (rv from ngtcp2).
  void Abort(int rv, std::string_view where);
  void Shutdown(Error cause, bool send_close);

  std::shared_ptr<StreamState> NewState(int64_t id);
  std::shared_ptr<StreamState> FindState(int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }
  void SyncCount() { SetNumStreams(streams_.size()); }

  // ngtcp2 callbacks.
  int OnStreamOpen(int64_t id);
  void DeliverInbound(std::shared_ptr<Stream> stream);
  int OnStreamData(uint32_t flags, int64_t id, const uint8_t* data, size_t len, StreamState* s);
  int OnAcked(StreamState* s, uint64_t offset, uint64_t len);
  int OnStreamClose(int64_t id, StreamState* s);
  int OnStreamReset(StreamState* s, uint64_t final_size);
  int OnStopSending(StreamState* s);
  int OnExtendStreamData(StreamState* s);
  int OnVerify();

  const DialOptions opts_;
  udp::socket sock_;
  asio::steady_timer timer_;
  // Wakes the dialler (handshake done or connection ended), openers
  // waiting for stream credit, and the watcher (connection ended).
  asio::steady_timer wake_;

  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  gnutls_certificate_credentials_t cred_ = nullptr;
  ngtcp2_crypto_conn_ref ref_{};
  sockaddr_storage local_sa_{}, remote_sa_{};
  ngtcp2_path path_{};

  // ---- strand state ----
  bool handshake_done_ = false;
  std::optional<Error> verify_error_;
  crypto::PublicKey remote_key_;
  std::unordered_map<int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> send_queue_;
  InboundHandler inbound_;
  bool delivering_ = false;  // Start was called: inbound streams go to inbound_
  std::vector<std::shared_ptr<Stream>> early_;
  bool flush_posted_ = false;
  bool send_blocked_ = false;
  std::vector<asio::steady_timer*> open_waiters_;
  // Packets QUIC wrote that the socket would not take yet.
  std::deque<Bytes> kept_;

};

// One QUIC stream as the node's stream interface.
class Stream final : public net::StrandStream {
 public:
  Stream(std::shared_ptr<QuicConn> conn, std::shared_ptr<StreamState> st)
      : StrandStream(conn, st, "quic"), conn_(std::move(conn)), st_(std::move(st)) {}

  int64_t id() const { return st_->id; }

 private:
  awaitable<Result<void>> WriteOnStrand(ByteSpan data) override {
    StreamState& s = *st_;
    while (!data.empty()) {
      if (auto st = WriteState(); !st) co_return st;
      const size_t room = s.unacked() < kSendBufferLimit ? kSendBufferLimit - s.unacked() : 0;
      if (room == 0) {
        if (auto r = co_await Wait(s.write_waiter); !r) co_return Fail(r.error());
        continue;
      }
      size_t n = std::min(room, data.size());
      while (n > 0) {
        // QUIC points into the pieces until the peer acknowledges them, so
        // a piece never grows beyond the room it was made with: top up the
        // last one while it has room, else start a new one.
        if (s.chunks.empty() || s.chunks.back().size() == s.chunks.back().capacity()) {
          s.chunks.emplace_back();
          s.chunks.back().reserve(std::clamp<size_t>(n, kMinChunk, kChunk));
        }
        Bytes& c = s.chunks.back();
        const size_t take = std::min(n, c.capacity() - c.size());
        c.insert(c.end(), data.begin(), data.begin() + take);
        s.end += take;
        data = data.subspan(take);
        n -= take;
      }
      conn_->QueueOutput(st_);
    }
    co_return Result<void>{};
  }

  awaitable<Result<void>> CloseWriteOnStrand() override {
    if (auto st = WriteState(); !st) co_return st;
    st_->fin_pending = true;
    conn_->QueueOutput(st_);
    co_return Result<void>{};
  }

  void ResetOnStrand() override { conn_->ResetStream(st_); }
  void Consumed(size_t n) override { conn_->Consumed(*st_, n); }

  Result<void> WriteState() const {
    const StreamState& s = *st_;
    if (auto r = CanWrite(); !r) return r;
    if (s.write_reset) return Fail(StreamReset());
    if (s.fin_pending) return Fail("quic: write after close", ErrorKind::kInvalid);
    return {};
  }

  std::shared_ptr<QuicConn> conn_;
  std::shared_ptr<StreamState> st_;
};

// The C callbacks of ngtcp2 and GnuTLS, forwarded to the connection.
struct Callbacks {
  static QuicConn* Of(void* user_data) { return static_cast<QuicConn*>(user_data); }

  static ngtcp2_conn* GetConn(ngtcp2_crypto_conn_ref* ref) { return static_cast<QuicConn*>(ref->user_data)->conn_; }

  static void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { Random(dest, len); }

  static int NewCid(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) {
    Random(cid->data, cidlen);
    cid->datalen = cidlen;
    Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  }

  static int HandshakeCompleted(ngtcp2_conn*, void* ud) {
    QuicConn* c = Of(ud);
    c->handshake_done_ = true;
    c->wake_.cancel();
    return 0;
  }

  static int StreamOpen(ngtcp2_conn*, int64_t id, void* ud) { return Of(ud)->OnStreamOpen(id); }

  static int RecvStreamData(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                            void* ud, void* sud) {
    return Of(ud)->OnStreamData(flags, id, data, len, static_cast<StreamState*>(sud));
  }

  static int Acked(ngtcp2_conn*, int64_t, uint64_t offset, uint64_t len, void* ud, void* sud) {
    return Of(ud)->OnAcked(static_cast<StreamState*>(sud), offset, len);
  }

  static int StreamClose(ngtcp2_conn*, uint32_t, int64_t id, uint64_t, void* ud, void* sud) {
    return Of(ud)->OnStreamClose(id, static_cast<StreamState*>(sud));
  }

  static int StreamReset(ngtcp2_conn*, int64_t, uint64_t final_size, uint64_t, void* ud, void* sud) {
    return Of(ud)->OnStreamReset(static_cast<StreamState*>(sud), final_size);
  }

  static int StopSending(ngtcp2_conn*, int64_t, uint64_t, void* ud, void* sud) {
    return Of(ud)->OnStopSending(static_cast<StreamState*>(sud));
  }

  static int ExtendStreamData(ngtcp2_conn*, int64_t, uint64_t, void* ud, void* sud) {
    return Of(ud)->OnExtendStreamData(static_cast<StreamState*>(sud));
  }

  static int ExtendStreams(ngtcp2_conn*, uint64_t, void* ud) {
    QuicConn* c = Of(ud);
    for (auto* w : c->open_waiters_) w->cancel();
    return 0;
  }

  static int Verify(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    return static_cast<QuicConn*>(ref->user_data)->OnVerify();
  }
};

// ---- QuicConn: setting up -------------------------------------------------------

Result<void> QuicConn::Setup() {
  boost::system::error_code ec;
  sock_.open(opts_.remote.protocol(), ec);
  if (!ec) sock_.non_blocking(true, ec);
  if (ec) return Fail("quic: udp socket: " + ec.message());
  // Room for bursts both ways; the kernel caps it at its maximum.
  sock_.set_option(asio::socket_base::receive_buffer_size(4 * 1024 * 1024), ec);
  sock_.set_option(asio::socket_base::send_buffer_size(4 * 1024 * 1024), ec);
  sock_.connect(opts_.remote, ec);
  if (ec) return Fail("quic: connect " + opts_.remote.address().to_string() + ": " + ec.message());
  const udp::endpoint local = sock_.local_endpoint(ec);
  if (ec) return Fail("quic: local address: " + ec.message());
  std::memcpy(&local_sa_, local.data(), local.size());
  std::memcpy(&remote_sa_, opts_.remote.data(), opts_.remote.size());
  path_.local.addr = reinterpret_cast<ngtcp2_sockaddr*>(&local_sa_);
  path_.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
  path_.remote.addr = reinterpret_cast<ngtcp2_sockaddr*>(&remote_sa_);
  path_.remote.addrlen = static_cast<ngtcp2_socklen>(opts_.remote.size());

  // TLS: 1.3 only, ALPN "libp2p", no SNI, our certificate for the server's
  // certificate request, and the server's chain checked by OnVerify.
  if (!opts_.certificate && !opts_.verify_chain) return Fail("quic: no certificate");
  int rv = gnutls_certificate_allocate_credentials(&cred_);
  if (rv == 0 && opts_.certificate) {
    gnutls_datum_t cert{const_cast<uint8_t*>(opts_.certificate->cert_der.data()),
                        static_cast<unsigned>(opts_.certificate->cert_der.size())};
    gnutls_datum_t key{const_cast<uint8_t*>(opts_.certificate->key_der.data()),
                       static_cast<unsigned>(opts_.certificate->key_der.size())};
    rv = gnutls_certificate_set_x509_key_mem2(cred_, &cert, &key, GNUTLS_X509_FMT_DER, nullptr, 0);
  }
  if (rv < 0) return Fail(std::string("quic: tls certificate: ") + gnutls_strerror(rv));
  rv = gnutls_init(&tls_, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  if (rv == 0) {
    rv = gnutls_priority_set_direct(tls_,
                                    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
                                    "+CHACHA20-POLY1305:-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:"
                                    "+GROUP-SECP384R1:%DISABLE_TLS13_COMPAT_MODE",
                                    nullptr);
  }
  if (rv == 0) rv = gnutls_credentials_set(tls_, GNUTLS_CRD_CERTIFICATE, cred_);
  if (rv == 0) {
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(opts_.alpn.data())),
                        static_cast<unsigned>(opts_.alpn.size())};
    rv = gnutls_alpn_set_protocols(tls_, &alpn, 1, GNUTLS_ALPN_MANDATORY);
  }
  if (rv < 0) return Fail(std::string("quic: tls session: ") + gnutls_strerror(rv));
  if (ngtcp2_crypto_gnutls_configure_client_session(tls_) != 0) return Fail("quic: tls session: cannot set up QUIC");
  gnutls_session_set_verify_function(tls_, &Callbacks::Verify);
  ref_.get_conn = &Callbacks::GetConn;
  ref_.user_data = this;
  gnutls_session_set_ptr(tls_, &ref_);

  ngtcp2_callbacks cb{};
  cb.client_initial = ngtcp2_crypto_client_initial_cb;
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  cb.rand = &Callbacks::Rand;
  cb.get_new_connection_id = &Callbacks::NewCid;
  cb.handshake_completed = &Callbacks::HandshakeCompleted;
  cb.stream_open = &Callbacks::StreamOpen;
  cb.recv_stream_data = &Callbacks::RecvStreamData;
  cb.acked_stream_data_offset = &Callbacks::Acked;
  cb.stream_close = &Callbacks::StreamClose;
  cb.stream_reset = &Callbacks::StreamReset;
  cb.stream_stop_sending = &Callbacks::StopSending;
  cb.extend_max_stream_data = &Callbacks::ExtendStreamData;
  cb.extend_max_local_streams_bidi = &Callbacks::ExtendStreams;

  const auto now = Now();
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = now;
  settings.max_tx_udp_payload_size = kMaxUdpPayload;
  settings.no_pmtud = 1;
  settings.max_window = kMaxConnWindow;
  settings.max_stream_window = kMaxStreamWindow;
  const auto left = opts_.deadline - Clock::now();
  if (left > Clock::duration::zero()) {
    settings.handshake_timeout =
        static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(left).count());
  }

  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_stream_data_bidi_local = kStreamWindow;
  params.initial_max_stream_data_bidi_remote = kStreamWindow;
  params.initial_max_data = kConnWindow;
  params.initial_max_streams_bidi = opts_.max_streams;
  params.initial_max_streams_uni = opts_.max_uni_streams;
  if (opts_.max_uni_streams > 0) params.initial_max_stream_data_uni = kStreamWindow;
  params.max_datagram_frame_size = opts_.max_datagram_frame_size;
  params.max_idle_timeout = static_cast<ngtcp2_duration>(opts_.idle_timeout.count());
  params.max_udp_payload_size = kMaxUdpPayload;

  ngtcp2_cid dcid, scid;
  dcid.datalen = 18;
  Random(dcid.data, dcid.datalen);
  scid.datalen = 16;
  Random(scid.data, scid.datalen);
  rv = ngtcp2_conn_client_new(&conn_, &dcid, &scid, &path_, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                              this);
  if (rv != 0) return Fail(std::string("quic: ") + ngtcp2_strerror(rv));
  ngtcp2_conn_set_tls_native_handle(conn_, tls_);
  return {};
}

int QuicConn::OnVerify() {
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(tls_, &n);
  std::vector<Bytes> chain;
  for (unsigned i = 0; certs && i < n; ++i) chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
  if (opts_.verify_chain) {
    if (auto r = opts_.verify_chain(chain); !r) {
      verify_error_ = Error("peer certificate: " + r.error().message(), ErrorKind::kRefused);
      return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;
  }
  auto key = tls::VerifyCertificateChain(chain, std::chrono::system_clock::now());
  if (!key) {
    verify_error_ = Error("peer certificate: " + key.error().message(), ErrorKind::kRefused);
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  auto id = PeerId::FromPublicKey(*key);
  if (!id) {
    verify_error_ = Error("peer certificate: " + id.error().message(), ErrorKind::kRefused);
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  if (*id != opts_.peer) {
    verify_error_ = Error("peer id mismatch: dialled " + opts_.peer.ToString() + ", reached " + id->ToString(),
                          ErrorKind::kRefused);
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  remote_key_ = *key;
  return 0;
}

awaitable<Result<DialResult>> QuicConn::Handshake() {
  auto self = shared_from_this();
  const std::string what = "quic handshake with " + opts_.remote.address().to_string() + ":" +
                           std::to_string(opts_.remote.port());
  if (auto r = Setup(); !r) {
    Shutdown(r.error(), false);
    co_return tl::unexpected(r.error().Wrap(what));
  }
  LoopsStarted(2);
  if (!own_loops_.Spawn(strand_, "quic read", ReadLoop(self)) || !own_loops_.Spawn(strand_, "quic timer", TimerLoop(self))) {
    Shutdown(ConnClosed(), false);
    co_return Fail(what + ": cannot start");
  }
  Flush();
  while (!handshake_done_ && !closed_ && Clock::now() < opts_.deadline) {
    wake_.expires_at(opts_.deadline);
    co_await wake_.async_wait(use_nothrow);
    if (WasCancelled(co_await asio::this_coro::cancellation_state)) {
      Shutdown(Cancelled(), true);
      co_return Fail(Cancelled());
    }
  }
  if (closed_) co_return tl::unexpected(cause_->Wrap(what));
  if (!handshake_done_) {
    Shutdown(Error("i/o timeout", ErrorKind::kTimeout), true);
    co_return Fail(what + ": i/o timeout", ErrorKind::kTimeout);
  }
  if (!opts_.verify_chain && !remote_key_.valid()) {
    Shutdown(Error("no peer certificate", ErrorKind::kRefused), true);
    co_return Fail(what + ": no peer certificate", ErrorKind::kRefused);
  }
  wake_.expires_at(Clock::time_point::max());
  ngtcp2_conn_set_keep_alive_timeout(conn_, static_cast<ngtcp2_duration>(opts_.keepalive.count()));
  ArmTimer();
  boost::system::error_code ec;
  co_return DialResult{self, remote_key_, sock_.local_endpoint(ec), opts_.remote};
}

void QuicConn::Start(TaskGroup* group) {
  if (!FirstStart()) return;
  auto self = shared_from_this();
  asio::dispatch(strand_, [self] {
    self->delivering_ = true;
    auto early = std::move(self->early_);
    self->early_.clear();
    for (auto& st : early) self->DeliverInbound(std::move(st));
  });
  WatchIn(group, "quic connection");
}

// ---- QuicConn: the loops --------------------------------------------------------

awaitable<void> QuicConn::ReadLoop(std::shared_ptr<QuicConn> self) {
  std::array<mmsghdr, kRecvBatch> msgs{};
  std::array<iovec, kRecvBatch> iov{};
  while (!closed_) {
    auto [ec] = co_await sock_.async_wait(udp::socket::wait_read, use_nothrow);
    if (closed_) break;
    if (ec) {
      Shutdown(Error("quic: udp socket: " + ec.message()), false);
      break;
    }
    // Everything that has arrived, then one flush for all of it.
    uint8_t* rx = Rx();
    for (size_t round = 0; round < kBatch && !closed_; ++round) {
      const size_t slots = kRecvBatch;
      for (size_t i = 0; i < slots; ++i) {
        iov[i] = {rx + i * kMaxDatagram, kMaxDatagram};
        msgs[i].msg_hdr = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_len = 0;
      }
      const int n = ::recvmmsg(sock_.native_handle(), msgs.data(), static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == ECONNREFUSED) {
          // ICMP port unreachable: nobody listens there (before the
          // handshake), or a stray message (after it, QUIC's own time-out
          // decides).
          if (!handshake_done_) Shutdown(Error("connection refused", ErrorKind::kRefused), false);
          continue;
        }
        Shutdown(Error("quic: udp receive: " + ErrnoText(errno)), false);
        break;
      }
      for (int i = 0; i < n && !closed_; ++i) {
        if (!Receive(static_cast<const uint8_t*>(iov[i].iov_base), msgs[i].msg_len)) break;
      }
      if (static_cast<size_t>(n) < slots) break;
    }
    if (!closed_) Flush();
  }
  LoopDone();
}

awaitable<void> QuicConn::TimerLoop(std::shared_ptr<QuicConn> self) {
  while (!closed_) {
    co_await timer_.async_wait(use_nothrow);
    if (closed_) break;
    if (Clock::now() < timer_.expiry()) continue;  // re-armed
    const int rv = ngtcp2_conn_handle_expiry(conn_, Now());
    if (rv != 0) {
      Abort(rv, "timer");
      break;
    }
    Flush();
  }
  LoopDone();
}

bool QuicConn::Receive(const uint8_t* data, size_t len) {
  ngtcp2_pkt_info pi{};
  const int rv = ngtcp2_conn_read_pkt(conn_, &path_, &pi, data, len, Now());
  if (rv == 0) return true;
  Abort(rv, "read");
  return false;
}

void QuicConn::Abort(int rv, std::string_view where) {
  if (closed_) return;
  if (rv == NGTCP2_ERR_DRAINING) {
    ngtcp2_connection_close_error e;
    ngtcp2_conn_get_connection_close_error(conn_, &e);
    const bool clean = e.error_code == kNoError;
    Shutdown(Error("quic: " + CloseText(e), clean ? ErrorKind::kCancelled : ErrorKind::kReset), false);
    return;
  }
  if (rv == NGTCP2_ERR_IDLE_CLOSE) {
    Shutdown(Error("quic: idle timeout", ErrorKind::kTimeout), false);
    return;
  }
  if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
    Shutdown(Error("i/o timeout", ErrorKind::kTimeout), false);
    return;
  }
  if (rv == NGTCP2_ERR_DROP_CONN) {
    Shutdown(Error("quic: connection dropped"), false);
    return;
  }
  Error cause;
  if (verify_error_) {
    cause = *verify_error_;
  } else if (rv == NGTCP2_ERR_CRYPTO) {
    const uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
    const char* name = gnutls_alert_get_name(static_cast<gnutls_alert_description_t>(alert));
    cause = Error(std::string("quic: tls handshake failed: ") + (name ? name : std::to_string(alert)),
                  ErrorKind::kRefused);
  } else {
    cause = Error(std::string("quic: ") + std::string(where) + ": " + ngtcp2_strerror(rv));
  }
  // Tell the peer, with the error QUIC derives from rv.
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  if (rv == NGTCP2_ERR_CRYPTO) {
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, ngtcp2_conn_get_tls_alert(conn_), nullptr, 0);
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
  }
  std::array<uint8_t, kMaxUdpPayload> pkt;
  ngtcp2_pkt_info pi{};
  const auto n = ngtcp2_conn_write_connection_close(conn_, nullptr, &pi, pkt.data(), pkt.size(), &ccerr, Now());
  if (n > 0) {
    boost::system::error_code ec;
    sock_.send(asio::buffer(pkt.data(), static_cast<size_t>(n)), 0, ec);
  }
  Shutdown(std::move(cause), false);
}

void QuicConn::Shutdown(Error cause, bool send_close) {
  if (closed_) return;
  if (send_close && conn_ && sock_.is_open() && !ngtcp2_conn_is_in_closing_period(conn_) &&
      !ngtcp2_conn_is_in_draining_period(conn_)) {
    ngtcp2_connection_close_error ccerr;
    ngtcp2_connection_close_error_default(&ccerr);
    ngtcp2_connection_close_error_set_application_error(&ccerr, kNoError, nullptr, 0);
    std::array<uint8_t, kMaxUdpPayload> pkt;
    ngtcp2_pkt_info pi{};
    // Before the handshake completes the close goes out as a transport
    // error in the packets the peer can read; ngtcp2 does that itself.
    const auto n = ngtcp2_conn_write_connection_close(conn_, nullptr, &pi, pkt.data(), pkt.size(), &ccerr, Now());
    if (n > 0) {
      boost::system::error_code ec;
      sock_.send(asio::buffer(pkt.data(), static_cast<size_t>(n)), 0, ec);
    }
  }
  MarkClosed(std::move(cause));
  for (auto& [id, s] : streams_) {
    s->gone = true;
    s->ReleaseCharge();
    s->WakeReader();
    s->WakeWriter();
  }
  streams_.clear();
  send_queue_.clear();
  SyncCount();
  boost::system::error_code ec;
  timer_.cancel();
  sock_.cancel(ec);
  sock_.close(ec);
  wake_.cancel();
  for (auto* w : open_waiters_) w->cancel();
  inbound_ = nullptr;
  early_.clear();
  RunClosedHandlers();
}

// ---- QuicConn: writing ----------------------------------------------------------

void QuicConn::ScheduleFlush() {
  if (flush_posted_ || closed_) return;
  flush_posted_ = true;
  asio::post(strand_, [self = shared_from_this()] {
    self->flush_posted_ = false;
    self->Flush();
  });
}

void QuicConn::QueueOutput(const std::shared_ptr<StreamState>& s) {
  if (closed_ || s->gone) return;
  if (!s->queued && !s->blocked && s->has_output()) {
    s->queued = true;
    send_queue_.push_back(s);
  }
  ScheduleFlush();
}

void QuicConn::Flush() {
  if (closed_ || !conn_ || send_blocked_) return;
  TxBatch& tx = Tx();
  size_t count = 0;
  const ngtcp2_tstamp ts = Now();
  size_t packets = 0;
  for (;;) {
    if (packets >= kMaxPacketsPerFlush) {
      // Let received packets (acknowledgements) in before writing more.
      ScheduleFlush();
      break;
    }
    std::shared_ptr<StreamState> s;
    while (!send_queue_.empty()) {
      s = send_queue_.front();
      if (!s->gone && !s->blocked && !s->write_reset && s->has_output()) break;
      s->queued = false;
      send_queue_.pop_front();
      s = nullptr;
    }
    // The stream's data not yet handed to QUIC, as a vector of pieces.
    std::array<ngtcp2_vec, 16> vec;
    size_t nvec = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_NONE;
    int64_t stream_id = -1;
    if (s) {
      stream_id = s->id;
      uint64_t off = s->base;
      for (auto& c : s->chunks) {
        const uint64_t cend = off + c.size();
        if (cend > s->sent && nvec < vec.size()) {
          const size_t skip = s->sent > off ? static_cast<size_t>(s->sent - off) : 0;
          vec[nvec].base = c.data() + skip;
          vec[nvec].len = c.size() - skip;
          ++nvec;
        }
        off = cend;
      }
      if (s->fin_pending && nvec < vec.size()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
      // FIN goes with the last piece only when all of them fit the vector.
      if (s->fin_pending) {
        uint64_t total = 0;
        for (size_t i = 0; i < nvec; ++i) total += vec[i].len;
        if (s->sent + total != s->end) flags &= ~NGTCP2_WRITE_STREAM_FLAG_FIN;
      }
    }
    auto& pkt = tx.pkt[count];
    ngtcp2_ssize written = -1;
    ngtcp2_pkt_info pi{};
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn_, nullptr, &pi, pkt.data(), pkt.size(), &written, flags,
                                                     stream_id, nvec ? vec.data() : nullptr, nvec, ts);
    if (n < 0) {
      if (s && (n == NGTCP2_ERR_STREAM_DATA_BLOCKED || n == NGTCP2_ERR_STREAM_SHUT_WR ||
                n == NGTCP2_ERR_STREAM_NOT_FOUND)) {
        if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) s->blocked = true;
        s->queued = false;
        send_queue_.pop_front();
        continue;
      }
      Abort(static_cast<int>(n), "write");
      return;
    }
    if (s && written >= 0) {
      s->sent += static_cast<uint64_t>(written);
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && s->sent == s->end) s->fin_sent = true;
      // Round robin: the stream goes to the back of the queue.
      send_queue_.pop_front();
      if (s->has_output()) {
        send_queue_.push_back(s);
      } else {
        s->queued = false;
      }
    }
    if (n == 0) break;  // nothing more to send now (congestion or flow control)
    tx.len[count] = static_cast<size_t>(n);
    ++count;
    ++packets;
    if (count == kBatch) {
      const bool sent = SendBatch(count);
      count = 0;
      if (!sent) break;
    }
  }
  if (count > 0) SendBatch(count);
  ArmTimer();
}

bool QuicConn::SendBatch(size_t count) {
  TxBatch& tx = Tx();
  std::array<iovec, kBatch> iov{};
  for (size_t i = 0; i < count; ++i) iov[i] = {tx.pkt[i].data(), tx.len[i]};
  size_t done = 0;
  while (done < count) {
    const int n = SendDatagrams(sock_.native_handle(), iov.data() + done, count - done);
    if (n < 0 && WouldBlock(errno)) {
      // The socket's buffer is full: keep the rest, go on once it drains.
      for (size_t i = done; i < count; ++i) kept_.emplace_back(tx.pkt[i].data(), tx.pkt[i].data() + tx.len[i]);
      WaitWritable();
      return false;
    }
    if (n < 0 && errno == ECONNREFUSED && !handshake_done_) {
      // ICMP port unreachable, reported on this send rather than a read.
      Shutdown(Error("connection refused", ErrorKind::kRefused), false);
      return false;
    }
    // Other ICMP errors and the like: the packets are lost, which QUIC
    // recovers from; a dead path ends in the idle time-out.
    if (n < 0) break;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool QuicConn::SendKept() {
  while (!kept_.empty()) {
    std::array<iovec, kBatch> iov{};
    const size_t count = std::min(kept_.size(), kBatch);
    for (size_t i = 0; i < count; ++i) iov[i] = {kept_[i].data(), kept_[i].size()};
    const int n = SendDatagrams(sock_.native_handle(), iov.data(), count);
    if (n < 0 && WouldBlock(errno)) return false;
    const size_t drop = n < 0 ? count : static_cast<size_t>(n);
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(drop));
  }
  return true;
}

void QuicConn::WaitWritable() {
  send_blocked_ = true;
  sock_.async_wait(udp::socket::wait_write, [self = shared_from_this()](boost::system::error_code ec) {
    if (self->closed_ || ec) return;
    if (!self->SendKept()) {
      self->WaitWritable();
      return;
    }
    self->send_blocked_ = false;
    self->Flush();
  });
}

void QuicConn::ArmTimer() {
  if (closed_ || !conn_) return;
  const auto at = ToTimePoint(ngtcp2_conn_get_expiry(conn_));
  if (at != timer_.expiry()) timer_.expires_at(at);
}

// ---- QuicConn: streams ----------------------------------------------------------

std::shared_ptr<StreamState> QuicConn::NewState(int64_t id) {
  auto s = std::make_shared<StreamState>(id, opts_.budget);
  streams_[id] = s;
  SyncCount();
  return s;
}

awaitable<Result<net::MuxedStreamPtr>> QuicConn::OpenStream() { return Open(true); }

awaitable<Result<net::MuxedStreamPtr>> QuicConn::Open(bool bidi) {
  return net::OnStrand<net::MuxedStreamPtr>(strand_,
                                            [self = shared_from_this(), bidi] { return self->OpenOnStrand(bidi); });
}

awaitable<Result<net::MuxedStreamPtr>> QuicConn::OpenOnStrand(bool bidi) {
  auto self = shared_from_this();
  for (;;) {
    if (closed_) co_return tl::unexpected(*cause_);
    if (streams_.size() >= opts_.max_streams) co_return tl::unexpected(Error("quic: too many streams", ErrorKind::kRefused));
    int64_t id = -1;
    const int rv =
        bidi ? ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr) : ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
    if (rv == 0) {
      auto st = NewState(id);
      if (!bidi) st->fin = true;  // nothing to read
      ngtcp2_conn_set_stream_user_data(conn_, id, st.get());
      co_return std::make_shared<Stream>(self, st);
    }
    if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) co_return tl::unexpected(Error(std::string("quic: open stream: ") + ngtcp2_strerror(rv)));
    // The peer's stream limit: wait for it to let us open more.
    asio::steady_timer t(strand_, Clock::time_point::max());
    open_waiters_.push_back(&t);
    co_await t.async_wait(use_nothrow);
    std::erase(open_waiters_, &t);
    if (WasCancelled(co_await asio::this_coro::cancellation_state)) co_return tl::unexpected(Cancelled());
  }
}

int QuicConn::OnStreamOpen(int64_t id) {
  if (ngtcp2_conn_is_local_stream(conn_, id)) return 0;
  const bool bidi = ngtcp2_is_bidi_stream(id);
  if (!bidi && opts_.max_uni_streams == 0) return 0;
  auto st = NewState(id);
  if (!bidi) {
    // Nothing of ours goes out on it.
    st->fin_pending = true;
    st->fin_sent = true;
  }
  ngtcp2_conn_set_stream_user_data(conn_, id, st.get());
  auto stream = std::make_shared<Stream>(shared_from_this(), st);
  // The handler runs after QUIC is done with the packet, never inside it.
  asio::post(strand_, [self = shared_from_this(), stream]() mutable { self->DeliverInbound(std::move(stream)); });
  return 0;
}

void QuicConn::DeliverInbound(std::shared_ptr<Stream> stream) {
  if (closed_) return;
  // The peer may open streams as soon as the handshake is done, before
  // whoever dialled has set the handler and started the connection: those
  // wait for Start, unless the dialler gave a handler for them.
  if (!delivering_ && !opts_.inbound) {
    early_.push_back(std::move(stream));
    return;
  }
  if (!inbound_) {
    stream->Close();
    return;
  }
  inbound_(std::move(stream));
}

int QuicConn::OnStreamData(uint32_t flags, int64_t id, const uint8_t* data, size_t len, StreamState* s) {
  if (!s) {
    // Data for a stream we reset already: give the credit back.
    ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
    ngtcp2_conn_extend_max_offset(conn_, len);
    return 0;
  }
  s->received_end += len;
  if (len > 0) {
    if (s->local_closed || s->reset) {
      ngtcp2_conn_extend_max_stream_offset(conn_, id, len);
      ngtcp2_conn_extend_max_offset(conn_, len);
    } else if (!s->Charge(len)) {
      // Over the receive budget: the stream goes, as with yamux.
      s->reset = true;
      ngtcp2_conn_extend_max_offset(conn_, len + s->buffered());
      s->DropReceived();
      ngtcp2_conn_shutdown_stream(conn_, id, kStreamResetCode);
      s->write_reset = true;
      s->WakeReader();
      s->WakeWriter();
      return 0;
    } else {
      s->received.Append(ByteSpan(data, len));
    }
  }
  if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin = true;
  s->WakeReader();
  return 0;
}

void QuicConn::Consumed(StreamState& s, size_t n) {
  if (closed_ || s.gone) return;
  ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
  ngtcp2_conn_extend_max_offset(conn_, n);
  ScheduleFlush();
}

int QuicConn::OnAcked(StreamState* s, uint64_t offset, uint64_t len) {
  if (!s) return 0;
  const uint64_t acked = offset + len;
  while (!s->chunks.empty() && s->base + s->chunks.front().size() <= acked) {
    s->base += s->chunks.front().size();
    s->chunks.pop_front();
  }
  s->WakeWriter();
  return 0;
}

int QuicConn::OnStreamClose(int64_t id, StreamState* s) {
  if (!ngtcp2_conn_is_local_stream(conn_, id)) {
    if (ngtcp2_is_bidi_stream(id)) {
      ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
    } else if (opts_.max_uni_streams > 0) {
      ngtcp2_conn_extend_max_streams_uni(conn_, 1);
    }
  }
  auto it = streams_.find(id);
  if (it == streams_.end()) return 0;
  auto st = it->second;
  streams_.erase(it);
  SyncCount();
  if (s) {
    s->gone = true;
    if (!s->fin) s->reset = s->reset || !s->local_closed;
    if (!s->fin_sent) s->write_reset = true;
    // Nothing more can come: what was read is all; unread data of a stream
    // nobody holds goes with it.
    if (!s->handle || s->local_closed) {
      s->DropReceived();
    }
    s->chunks.clear();
    s->WakeReader();
    s->WakeWriter();
  }
  return 0;
}

int QuicConn::OnStreamReset(StreamState* s, uint64_t final_size) {
  if (!s) return 0;
  s->reset = true;
  // Credit for what the peer counted but never delivered, and for what we
  // now drop unread.
  const uint64_t missing = final_size > s->received_end ? final_size - s->received_end : 0;
  ngtcp2_conn_extend_max_offset(conn_, missing + s->buffered());
  s->DropReceived();
  s->WakeReader();
  return 0;
}

int QuicConn::OnStopSending(StreamState* s) {
  if (!s) return 0;
  s->write_reset = true;
  s->WakeWriter();
  return 0;
}

int QuicConn::OnExtendStreamData(StreamState* s) {
  if (!s) return 0;
  if (s->blocked) {
    s->blocked = false;
    if (s->has_output() && !s->queued && !s->write_reset) {
      s->queued = true;
      if (auto sp = FindState(s->id)) send_queue_.push_back(std::move(sp));
    }
  }
  return 0;
}

void QuicConn::ResetStream(const std::shared_ptr<StreamState>& s) {
  s->WakeReader();
  s->WakeWriter();
  if (closed_ || s->gone) return;
  s->write_reset = true;
  ngtcp2_conn_extend_max_offset(conn_, s->buffered());
  s->DropReceived();
  ngtcp2_conn_shutdown_stream(conn_, s->id, kStreamResetCode);
  ScheduleFlush();
}

// The last handle went. A stream we finished writing keeps delivering its
// data until acknowledged; we stop reading what the peer still sends. Any
// other stream is reset.
void QuicConn::HandleDropped(const std::shared_ptr<StreamState>& s) {
  s->handle = false;
  if (closed_ || s->gone || s->local_closed) return;
  s->local_closed = true;
  if (s->fin_pending && !s->write_reset) {
    ngtcp2_conn_extend_max_offset(conn_, s->buffered());
    s->DropReceived();
    if (!s->fin && !s->reset) ngtcp2_conn_shutdown_stream_read(conn_, s->id, kStreamResetCode);
    ScheduleFlush();
    return;
  }
  ResetStream(s);
}

}  // namespace

awaitable<Result<DialResult>> Dial(asio::any_io_executor ex, DialOptions opts) {
  auto conn = std::make_shared<QuicConn>(ex, std::move(opts));
  co_return co_await net::Handshake(conn, conn->Handshake());
}

awaitable<Result<net::MuxedStreamPtr>> OpenUniStream(net::MuxedConnPtr conn) {
  auto q = std::dynamic_pointer_cast<QuicConn>(conn);
  if (!q) co_return Fail("quic: not a quic connection", ErrorKind::kInvalid);
  co_return co_await q->Open(false);
}

int64_t StreamId(const net::MuxedStream& stream) {
  const auto* s = dynamic_cast<const Stream*>(&stream);
  return s ? s->id() : -1;
}

size_t LiveConnections() { return g_live.load(); }

}  // namespace emberlane::p2p::quic
