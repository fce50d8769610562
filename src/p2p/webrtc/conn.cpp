#include "p2p/webrtc/conn.h"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <usrsctp.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "common/tasks.h"
#include "p2p/net/strand_conn.h"
#include "p2p/net/strand_stream.h"
#include "p2p/noise/frame.h"
#include "p2p/noise/handshake.h"
#include "p2p/webrtc/framing.h"
#include "p2p/webrtc/stun.h"

namespace emberlane::p2p::webrtc {
namespace {

using Clock = std::chrono::steady_clock;
using net::WasCancelled;

std::atomic<size_t> g_live{0};

constexpr size_t kMaxDatagram = 2048;
constexpr size_t kBatch = 32;
// DTLS records are cut to fit this datagram payload, and SCTP packets to
// fit one record: both stay within a 1280-byte path MTU over IPv6.
constexpr size_t kDtlsMtu = 1200;
constexpr uint32_t kSctpMtu = 1150;
constexpr uint16_t kSctpPort = 5000;
constexpr uint16_t kSctpStreams = 2048;
constexpr int kSctpBuffer = 1024 * 1024;
// What the peer may have in flight to us: SCTP's receive window. Messages
// stay in it until the stream they are for has room (kStreamWindow), so a
// reader that falls behind closes the window and holds the sender back.
constexpr int kSctpRecvBuffer = 1024 * 1024;
// Unread bytes a stream holds before we stop taking messages out of SCTP.
// SCTP's window is the association's, not a stream's: while one stream is
// full, the others wait behind it too.
constexpr size_t kStreamWindow = 512 * 1024;
// What one read takes out of SCTP at most.
constexpr size_t kRecvChunk = 64 * 1024;
// Data channel control messages are small; one larger is dropped.
constexpr size_t kMaxControlMessage = 64 * 1024;
// Bytes written to streams that SCTP has not taken yet; writers wait beyond.
constexpr size_t kMaxQueued = 256 * 1024;
// Frames up to this size go in one SCTP message.
constexpr size_t kSmallFrame = 512;
constexpr auto kCheckInterval = std::chrono::milliseconds(200);

// Data channel payload protocol identifiers (RFC 8831).
constexpr uint32_t kPpidDcep = 50;
constexpr uint32_t kPpidString = 51;
constexpr uint32_t kPpidBinary = 53;
constexpr uint32_t kPpidStringEmpty = 56;
constexpr uint32_t kPpidBinaryEmpty = 57;
constexpr uint8_t kDcepOpen = 0x03;
constexpr uint8_t kDcepAck = 0x02;

Error ConnClosed() { return Error("webrtc: connection closed", ErrorKind::kCancelled); }
Error DeadlineReached() { return Error("i/o deadline reached", ErrorKind::kTimeout); }
Error Cancelled() { return net::CancelledError(); }

std::string SslErrors() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

Bytes Sha256(ByteSpan data) {
  Bytes d(SHA256_DIGEST_LENGTH);
  SHA256(data.data(), data.size(), d.data());
  return d;
}

Bytes Sha256Multihash(ByteSpan digest) {
  Bytes mh{0x12, 0x20};
  mh.insert(mh.end(), digest.begin(), digest.end());
  return mh;
}

// A random ICE string: the prefix, then 32 characters of the ICE alphabet.
std::string RandomUfrag() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  uint8_t raw[32];
  RAND_bytes(raw, sizeof raw);
  std::string s(kUfragPrefix);
  for (uint8_t b : raw) s.push_back(kAlphabet[b & 63]);
  return s;
}

size_t FramePrefixLength(const Bytes& frame) {
  size_t n = 0;
  while (n < frame.size() && (frame[n] & 0x80)) ++n;
  return n + 1;
}

// ---- the DTLS write BIO ---------------------------------------------------------
// Each write OpenSSL makes is one datagram; a memory BIO would run them
// together.
struct DatagramSink {
  std::vector<Bytes> out;
};

int SinkWrite(BIO* b, const char* data, int len) {
  auto* sink = static_cast<DatagramSink*>(BIO_get_data(b));
  sink->out.emplace_back(reinterpret_cast<const uint8_t*>(data), reinterpret_cast<const uint8_t*>(data) + len);
  return len;
}

long SinkCtrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int SinkCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

BIO_METHOD* SinkMethod() {
  static BIO_METHOD* m = [] {
    BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "emberlane datagrams");
    BIO_meth_set_write(meth, SinkWrite);
    BIO_meth_set_ctrl(meth, SinkCtrl);
    BIO_meth_set_create(meth, SinkCreate);
    return meth;
  }();
  return m;
}

// ---- our certificate -----------------------------------------------------------
struct Certificate {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  Bytes sha256;
  ~Certificate() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

// A fresh self-signed ECDSA P-256 certificate, so that the same
// certificate never links two of our connections.
Result<std::unique_ptr<Certificate>> MakeCertificate() {
  auto c = std::make_unique<Certificate>();
  c->key = EVP_EC_gen("P-256");
  c->cert = X509_new();
  if (!c->key || !c->cert) return Fail("webrtc: certificate: " + SslErrors());
  uint32_t serial = 0;
  RAND_bytes(reinterpret_cast<uint8_t*>(&serial), sizeof serial);
  X509_set_version(c->cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c->cert), static_cast<long>(serial & 0x7fffffff));
  X509_gmtime_adj(X509_getm_notBefore(c->cert), -24 * 3600);
  X509_gmtime_adj(X509_getm_notAfter(c->cert), 30L * 24 * 3600);
  X509_set_pubkey(c->cert, c->key);
  X509_NAME* name = X509_get_subject_name(c->cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("emberlane"), -1, -1, 0);
  X509_set_issuer_name(c->cert, name);
  if (X509_sign(c->cert, c->key, EVP_sha256()) <= 0) return Fail("webrtc: certificate: " + SslErrors());
  unsigned char* der = nullptr;
  const int n = i2d_X509(c->cert, &der);
  if (n <= 0) return Fail("webrtc: certificate: " + SslErrors());
  c->sha256 = Sha256(ByteSpan(der, static_cast<size_t>(n)));
  OPENSSL_free(der);
  return c;
}

class WebRtcConn;

// ---- the boundary to usrsctp's threads ---------------------------------------------
// usrsctp is one instance per process with threads of its own (its timers).
// It calls us back from those threads as well as from inside our own calls
// into it: with a packet to send (OnOutput), or when the socket has
// something to read or room to send (OnUpcall). Each callback only copies
// what it is given and posts it to the connection's strand, which reads
// the socket itself; nothing else of a connection is touched outside its
// strand. A
// connection is known to usrsctp by a number (its AF_CONN address), looked
// up here under a lock, so a callback that comes after the connection is
// gone finds nothing and drops its packet.
class SctpBridge {
 public:
  static SctpBridge& Get() {
    static SctpBridge* b = new SctpBridge();  // outlives usrsctp's threads at exit
    return *b;
  }
  uintptr_t Register(std::weak_ptr<WebRtcConn> c) {
    std::lock_guard<std::mutex> lock(mu_);
    const uintptr_t id = next_++;
    conns_[id] = std::move(c);
    usrsctp_register_address(reinterpret_cast<void*>(id));
    return id;
  }
  void Unregister(uintptr_t id) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (conns_.erase(id) == 0) return;
    }
    usrsctp_deregister_address(reinterpret_cast<void*>(id));
  }
  std::shared_ptr<WebRtcConn> Find(uintptr_t id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = conns_.find(id);
    return it == conns_.end() ? nullptr : it->second.lock();
  }

 private:
  SctpBridge() {
    usrsctp_init(0, &OnOutput, nullptr);
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    // A closed association is freed at once rather than after a grace time.
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auth_enable(0);
  }
  static int OnOutput(void* addr, void* buffer, size_t length, uint8_t tos, uint8_t set_df);

  std::mutex mu_;
  std::unordered_map<uintptr_t, std::weak_ptr<WebRtcConn>> conns_;
  uintptr_t next_ = 1;
};

void OnUpcall(struct socket*, void* arg, int);

// ---- streams --------------------------------------------------------------------
struct StreamState : net::StreamCore {
  StreamState(uint16_t i, std::shared_ptr<yamux::MemoryBudget> b) : StreamCore(std::move(b)), id(i) {}

  const uint16_t id;
  FrameReader reader;
  // ---- receiving ----
  bool stop_sent = false;  // we sent STOP_SENDING
  // ---- sending ----
  bool fin_sent = false;
  bool fin_acked = false;
  bool write_reset = false;  // the peer sent STOP_SENDING, or we reset
  // ---- both ----
  bool channel_closed = false;  // we asked to reset our outgoing SCTP stream
  bool out_reset_done = false;  // ... and the peer took the reset
  bool remote_closed = false;   // the peer reset its outgoing stream
  // gone: the channel is closed on both sides

  bool read_done() const { return fin || reset || local_closed || stop_sent; }
};

class Stream;

struct Outgoing {
  uint16_t sid;
  uint32_t ppid;
  Bytes data;
};

class WebRtcConn final : public net::StrandConn, public std::enable_shared_from_this<WebRtcConn> {
 public:
  WebRtcConn(asio::any_io_executor ex, DialOptions opts)
      : StrandConn(ex),
        opts_(std::move(opts)),
        sock_(strand_),
        dtls_timer_(strand_, Clock::time_point::max()),
        tick_(strand_),
        wake_(strand_, Clock::time_point::max()) {
    g_live.fetch_add(1);
  }

  ~WebRtcConn() override {
    if (sctp_) usrsctp_close(sctp_);
    if (sctp_id_) SctpBridge::Get().Unregister(sctp_id_);
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (opts_.budget && reserve_ > 0) opts_.budget->Release(reserve_);
    g_live.fetch_sub(1);
  }

  // ---- net::MuxedConn ----
  void Start(TaskGroup* group) override;
  awaitable<Result<net::MuxedStreamPtr>> OpenStream() override;
  void SetInboundHandler(InboundHandler fn) override {
    asio::dispatch(strand_, [self = shared_from_this(), fn = std::move(fn)]() mutable {
      self->inbound_ = std::move(fn);
      // Streams the server opened before the connection was handed over.
      auto early = std::move(self->early_inbound_);
      self->early_inbound_.clear();
      for (auto& st : early) {
        if (self->closed_ || !self->inbound_) break;
        self->inbound_(std::move(st));
      }
    });
  }
  void Close() override {
    FlagClosed();
    asio::dispatch(strand_, [self = shared_from_this()] { self->Shutdown(ConnClosed()); });
  }
  std::shared_ptr<StrandConn> Self() override { return shared_from_this(); }
  void Dropped(const std::shared_ptr<net::StreamCore>& core) override {
    HandleDropped(std::static_pointer_cast<StreamState>(core));
  }

  awaitable<Result<DialResult>> Handshake();
  awaitable<Result<net::MuxedStreamPtr>> OpenOnStrand();

  // ---- from usrsctp (any thread) ----
  void PostPacket(Bytes packet) {
    asio::post(strand_, [self = shared_from_this(), p = std::move(packet)] { self->SendSctpPacket(p); });
  }
  void PostUpcall() {
    if (upcall_posted_.exchange(true)) return;
    asio::post(strand_, [self = shared_from_this()] {
      self->upcall_posted_.store(false);
      self->ReceiveSctp();
      self->DrainOut();
    });
  }

  // ---- used by streams (on the strand) ----
  bool QueueFull() const { return queued_bytes_ >= kMaxQueued; }
  void AddSendWaiter(asio::steady_timer* t) { send_waiters_.push_back(t); }
  void RemoveSendWaiter(asio::steady_timer* t) { std::erase(send_waiters_, t); }
  void SendFrame(StreamState& s, std::optional<Flag> flag, ByteSpan payload) {
    // Once our side of the channel is reset, a message on its number would
    // open a new channel at the peer.
    if (s.channel_closed) return;
    Bytes frame = EncodeFrame(flag, payload);
    if (frame.size() <= kSmallFrame) {
      Send(s.id, kPpidBinary, std::move(frame));
      return;
    }
    // A large frame goes as its length prefix, then its body, each in an
    // SCTP message of its own: go-libp2p reads the prefix through a small
    // buffer that a whole 16 KiB message would not fit.
    const size_t prefix = FramePrefixLength(frame);
    Send(s.id, kPpidBinary, Bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(prefix)));
    frame.erase(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(prefix));
    Send(s.id, kPpidBinary, std::move(frame));
  }
  void Consumed() { ResumeReceiving(); }
  // Room was made (data read or dropped): reading from SCTP goes on if it
  // waited for room.
  void ResumeReceiving() {
    if (!held_ && !budget_held_) return;
    if (resume_posted_) return;
    resume_posted_ = true;
    asio::post(strand_, [self = shared_from_this()] {
      self->resume_posted_ = false;
      self->ReceiveSctp();
    });
  }
  void ResetStream(const std::shared_ptr<StreamState>& s);
  void HandleDropped(const std::shared_ptr<StreamState>& s);
  void MaybeCloseChannel(StreamState& s);

 private:
  Result<void> Setup();
  awaitable<void> ReadLoop(std::shared_ptr<WebRtcConn> self);
  awaitable<void> DtlsTimerLoop(std::shared_ptr<WebRtcConn> self);
  awaitable<void> TickLoop(std::shared_ptr<WebRtcConn> self);
  awaitable<Result<void>> Authenticate(std::shared_ptr<Stream> s);

  void SendCheck();
  void HandleDatagram(const uint8_t* data, size_t len);
  void HandleStun(ByteSpan data);
  void HandleDtls(ByteSpan data);
  void FlushDtls();
  void ArmDtlsTimer();
  void StartSctp();
  void SendSctpPacket(const Bytes& p);
  void ReceiveSctp();
  bool HasRoom(const StreamState& s) const;
  bool FillReserve();
  void OnSctpData(uint16_t sid, uint32_t ppid, bool eor, ByteSpan data);
  void OnNotification(const Bytes& data);
  void OnChannelMessage(uint16_t sid, uint32_t ppid, ByteSpan msg);
  void OnFrame(const std::shared_ptr<StreamState>& s, Frame f);
  void OnRemoteChannelClosed(uint16_t sid);
  void MaybeForget(uint16_t sid);
  void Send(uint16_t sid, uint32_t ppid, Bytes data);
  void DrainOut();
  void ResetOutgoing(uint16_t sid);
  void RetryResets();
  std::shared_ptr<StreamState> NewState(uint16_t id);
  void SyncCount() { SetNumStreams(streams_.size()); }
  void Shutdown(Error cause);

  const DialOptions opts_;
  udp::socket sock_;
  asio::steady_timer dtls_timer_;
  asio::steady_timer tick_;
  asio::steady_timer wake_;

  // ICE
  std::string ufrag_;  // also the password, ours and the server's
  uint64_t tiebreak_ = 0;
  std::deque<stun::TransactionId> checks_;  // our recent checks
  bool ice_done_ = false;
  Clock::time_point last_heard_;
  Clock::time_point last_check_;

  // DTLS
  std::unique_ptr<Certificate> cert_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;  // owned by ssl_
  DatagramSink sink_;
  bool dtls_started_ = false;
  bool dtls_done_ = false;
  Bytes remote_fp_;  // SHA-256 of the server's certificate

  // SCTP
  uintptr_t sctp_id_ = 0;
  struct socket* sctp_ = nullptr;
  bool sctp_up_ = false;
  std::deque<Outgoing> out_;
  size_t queued_bytes_ = 0;
  std::atomic<bool> upcall_posted_{false};
  Bytes recv_buf_;
  // A control message or notification delivered in parts, and its stream.
  Bytes partial_;
  uint16_t partial_sid_ = 0;
  bool partial_notification_ = false;
  bool partial_dropped_ = false;
  // Reading from SCTP waits while held_ is full or the budget has no room.
  std::shared_ptr<StreamState> held_;
  bool budget_held_ = false;
  bool resume_posted_ = false;
  // Budget reserved ahead of a read, so that the data it brings is always
  // covered: streams are charged from here.
  size_t reserve_ = 0;
  std::vector<uint16_t> pending_resets_;
  std::vector<asio::steady_timer*> send_waiters_;

  std::map<uint16_t, std::shared_ptr<StreamState>> streams_;
  uint16_t next_id_ = 2;
  crypto::PublicKey remote_key_;
  InboundHandler inbound_;
  std::vector<net::MuxedStreamPtr> early_inbound_;
};

int SctpBridge::OnOutput(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  if (auto c = Get().Find(reinterpret_cast<uintptr_t>(addr))) {
    const auto* p = static_cast<const uint8_t*>(buffer);
    c->PostPacket(Bytes(p, p + length));
  }
  return 0;
}

// The socket became readable or writable (or changed state): the
// connection reads and sends on its strand.
void OnUpcall(struct socket*, void* arg, int) {
  if (auto c = SctpBridge::Get().Find(reinterpret_cast<uintptr_t>(arg))) c->PostUpcall();
}

// One data channel as the node's stream interface.
class Stream final : public net::StrandStream {
 public:
  Stream(std::shared_ptr<WebRtcConn> conn, std::shared_ptr<StreamState> st)
      : StrandStream(conn, st, "webrtc"), conn_(std::move(conn)), st_(std::move(st)) {}

 private:
  awaitable<Result<void>> WriteOnStrand(ByteSpan data) override {
    while (!data.empty()) {
      if (auto st = WriteState(); !st) co_return st;
      if (conn_->QueueFull()) {
        if (auto r = co_await WaitSendable(); !r) co_return Fail(r.error());
        continue;
      }
      const size_t n = std::min(data.size(), kMaxFramePayload);
      conn_->SendFrame(*st_, std::nullopt, data.first(n));
      data = data.subspan(n);
    }
    co_return Result<void>{};
  }

  awaitable<Result<void>> CloseWriteOnStrand() override {
    if (auto st = WriteState(); !st) co_return st;
    st_->fin_sent = true;
    conn_->SendFrame(*st_, Flag::kFin, {});
    co_return Result<void>{};
  }

  void ResetOnStrand() override { conn_->ResetStream(st_); }
  void Consumed(size_t) override { conn_->Consumed(); }

  Result<void> WriteState() const {
    const StreamState& s = *st_;
    if (auto r = CanWrite(); !r) return r;
    if (s.write_reset || s.gone) return Fail(StreamReset());
    if (s.fin_sent) return Fail("webrtc: write after close", ErrorKind::kInvalid);
    return {};
  }

  // Waits for room in the connection's send queue (or a reset, close or the
  // deadline).
  awaitable<Result<void>> WaitSendable() {
    if (st_->deadline && Clock::now() >= *st_->deadline) co_return Fail(DeadlineReached());
    asio::steady_timer t(conn_->strand(), st_->deadline.value_or(Clock::time_point::max()));
    st_->write_waiter = &t;
    conn_->AddSendWaiter(&t);
    co_await t.async_wait(use_nothrow);
    conn_->RemoveSendWaiter(&t);
    st_->write_waiter = nullptr;
    if (WasCancelled(co_await asio::this_coro::cancellation_state)) co_return Fail(Cancelled());
    co_return Result<void>{};
  }

  std::shared_ptr<WebRtcConn> conn_;
  std::shared_ptr<StreamState> st_;
};

// ---- WebRtcConn: setting up ----------------------------------------------------------

Result<void> WebRtcConn::Setup() {
  boost::system::error_code ec;
  sock_.open(opts_.remote.protocol(), ec);
  if (ec) return Fail("webrtc: udp socket: " + ec.message());
  // Room to receive a burst of every channel at once: with the kernel's
  // default buffer, a reader that falls behind for a moment loses datagrams,
  // and the server's SCTP recovers the tail of a burst only by its
  // retransmission timer, which backs off (long enough for a stream's close
  // to time out). 1 MiB holds such a burst; the kernel caps it at its
  // maximum. The send buffer stays at the default: a full one is what holds
  // our own bursts back to the pace the server reads at, instead of
  // overflowing its buffer.
  sock_.set_option(asio::socket_base::receive_buffer_size(1024 * 1024), ec);
  sock_.connect(opts_.remote, ec);
  if (!ec) sock_.non_blocking(true, ec);
  if (ec) return Fail("webrtc: udp socket: " + ec.message());
  ufrag_ = RandomUfrag();
  RAND_bytes(reinterpret_cast<uint8_t*>(&tiebreak_), sizeof tiebreak_);
  auto cert = MakeCertificate();
  if (!cert) return Fail(cert.error());
  cert_ = std::move(*cert);

  ctx_ = SSL_CTX_new(DTLS_client_method());
  if (!ctx_) return Fail("webrtc: dtls: " + SslErrors());
  SSL_CTX_set_min_proto_version(ctx_, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx_, DTLS1_2_VERSION);
  // Any certificate gets through the handshake; it is checked against the
  // address's certificate hash once the handshake is done.
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, [](int, X509_STORE_CTX*) { return 1; });
  if (SSL_CTX_use_certificate(ctx_, cert_->cert) != 1 || SSL_CTX_use_PrivateKey(ctx_, cert_->key) != 1) {
    return Fail("webrtc: dtls: " + SslErrors());
  }
  SSL_CTX_set_tlsext_use_srtp(ctx_, "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80");
  ssl_ = SSL_new(ctx_);
  if (!ssl_) return Fail("webrtc: dtls: " + SslErrors());
  rbio_ = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(rbio_, -1);
  BIO* wbio = BIO_new(SinkMethod());
  BIO_set_data(wbio, &sink_);
  SSL_set_bio(ssl_, rbio_, wbio);
  SSL_set_options(ssl_, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(ssl_, kDtlsMtu);
  SSL_set_connect_state(ssl_);

  sctp_id_ = SctpBridge::Get().Register(weak_from_this());
  last_heard_ = Clock::now();
  return {};
}

awaitable<Result<DialResult>> WebRtcConn::Handshake() {
  auto self = shared_from_this();
  const std::string what = "webrtc-direct handshake with " + opts_.remote.address().to_string() + ":" +
                           std::to_string(opts_.remote.port());
  if (auto r = Setup(); !r) {
    Shutdown(r.error());
    co_return Fail(r.error().Wrap(what));
  }
  LoopsStarted(3);
  if (!own_loops_.Spawn(strand_, "webrtc read", ReadLoop(self)) || !own_loops_.Spawn(strand_, "webrtc dtls timer", DtlsTimerLoop(self)) ||
      !own_loops_.Spawn(strand_, "webrtc tick", TickLoop(self))) {
    Shutdown(ConnClosed());
    co_return Fail(what + ": cannot start");
  }
  SendCheck();
  while (!sctp_up_ && !closed_ && Clock::now() < opts_.deadline) {
    wake_.expires_at(opts_.deadline);
    co_await wake_.async_wait(use_nothrow);
    if (WasCancelled(co_await asio::this_coro::cancellation_state)) {
      Shutdown(Cancelled());
      co_return Fail(Cancelled());
    }
  }
  if (closed_) co_return Fail(cause_->Wrap(what));
  if (!sctp_up_) {
    const char* stage = !ice_done_ ? "no answer to ice checks" : !dtls_done_ ? "dtls" : "sctp";
    Shutdown(Error("i/o timeout", ErrorKind::kTimeout));
    co_return Fail(Error(what + ": " + stage + ": i/o timeout", ErrorKind::kTimeout));
  }
  wake_.expires_at(Clock::time_point::max());

  auto st = streams_.at(0);
  auto hs = std::make_shared<Stream>(self, st);
  hs->SetDeadline(opts_.deadline);
  auto auth = co_await Authenticate(hs);
  // The handshake channel has done its job: close it without flags.
  st->local_closed = true;
  st->DropReceived();
  ResumeReceiving();
  if (!st->channel_closed) {
    st->channel_closed = true;
    ResetOutgoing(0);
  }
  st->gone = true;
  streams_.erase(0);
  SyncCount();
  hs.reset();
  if (!auth) {
    Shutdown(auth.error());
    co_return Fail(auth.error().Wrap(what));
  }
  if (closed_) co_return Fail(cause_->Wrap(what));
  boost::system::error_code ec;
  co_return DialResult{self, remote_key_, sock_.local_endpoint(ec), opts_.remote};
}

awaitable<Result<void>> WebRtcConn::Authenticate(std::shared_ptr<Stream> s) {
  const Bytes prologue = NoisePrologue(Sha256Multihash(cert_->sha256), Sha256Multihash(remote_fp_));
  noise::HandshakeOptions ho;
  ho.prologue = prologue;
  auto hs = noise::Handshake::Responder(*opts_.identity, std::move(ho));
  if (!hs) co_return Fail(hs.error());
  while (!hs->done()) {
    if (hs->failed()) co_return Fail("noise: handshake failed", ErrorKind::kRefused);
    if (hs->wants_write()) {
      auto m = hs->WriteMessage();
      if (!m) co_return Fail(m.error());
      Bytes frame;
      if (auto r = noise::AppendFrame(frame, *m); !r) co_return Fail(r.error());
      if (auto r = co_await s->Write(frame); !r) co_return Fail(r.error().Wrap("noise"));
      continue;
    }
    uint8_t hdr[2];
    if (auto r = co_await net::ReadFull(*s, hdr); !r) co_return Fail(r.error().Wrap("noise"));
    Bytes body(static_cast<size_t>(hdr[0]) << 8 | hdr[1]);
    if (!body.empty()) {
      if (auto r = co_await net::ReadFull(*s, body); !r) co_return Fail(r.error().Wrap("noise"));
    }
    if (auto r = hs->ReadMessage(body); !r) {
      co_return Fail(Error(r.error().message(), ErrorKind::kRefused).Wrap("noise"));
    }
  }
  auto res = hs->Finish();
  if (!res) co_return Fail(res.error());
  if (res->remote_peer != opts_.peer) {
    co_return Fail("noise: peer id mismatch: expected " + opts_.peer.ToString() + ", got " +
                       res->remote_peer.ToString(),
                   ErrorKind::kRefused);
  }
  remote_key_ = res->remote_key;
  co_return Result<void>{};
}

void WebRtcConn::Start(TaskGroup* group) {
  if (FirstStart()) WatchIn(group, "webrtc connection");
}

// ---- the loops ------------------------------------------------------------------------

awaitable<void> WebRtcConn::ReadLoop(std::shared_ptr<WebRtcConn> self) {
  Bytes buf(kMaxDatagram);
  while (!closed_) {
    auto [ec] = co_await sock_.async_wait(udp::socket::wait_read, use_nothrow);
    if (closed_) break;
    if (ec) {
      Shutdown(Error("webrtc: udp socket: " + ec.message()));
      break;
    }
    for (size_t i = 0; i < kBatch && !closed_; ++i) {
      boost::system::error_code rec;
      const size_t n = sock_.receive(asio::buffer(buf), 0, rec);
      if (rec == asio::error::would_block || rec == asio::error::try_again) break;
      if (rec == asio::error::connection_refused) {
        // ICMP port unreachable: before the connection is up, nobody
        // listens there; later the idle time-out decides.
        if (!sctp_up_) Shutdown(Error("connection refused", ErrorKind::kRefused));
        continue;
      }
      if (rec) {
        Shutdown(Error("webrtc: udp receive: " + rec.message()));
        break;
      }
      HandleDatagram(buf.data(), n);
    }
  }
  LoopDone();
}

awaitable<void> WebRtcConn::DtlsTimerLoop(std::shared_ptr<WebRtcConn> self) {
  while (!closed_) {
    co_await dtls_timer_.async_wait(use_nothrow);
    if (closed_) break;
    if (Clock::now() < dtls_timer_.expiry()) continue;  // re-armed
    dtls_timer_.expires_at(Clock::time_point::max());
    if (DTLSv1_handle_timeout(ssl_) < 0) {
      Shutdown(Error("webrtc: dtls handshake timed out", ErrorKind::kTimeout));
      break;
    }
    FlushDtls();
    ArmDtlsTimer();
  }
  LoopDone();
}

// ICE checks until the server answers, then keep-alive checks; the idle
// time-out; resets SCTP could not start at once.
awaitable<void> WebRtcConn::TickLoop(std::shared_ptr<WebRtcConn> self) {
  while (!closed_) {
    tick_.expires_after(ice_done_ ? std::chrono::milliseconds(500) : kCheckInterval);
    co_await tick_.async_wait(use_nothrow);
    if (closed_) break;
    const auto now = Clock::now();
    if (now - last_heard_ > opts_.idle_timeout) {
      Shutdown(Error("webrtc: idle timeout", ErrorKind::kTimeout));
      break;
    }
    if (!ice_done_ || now - last_check_ >= opts_.keepalive) SendCheck();
    RetryResets();
    DrainOut();
    // The budget may be shared: room another connection made wakes nobody.
    if (budget_held_) ReceiveSctp();
  }
  LoopDone();
}

void WebRtcConn::ArmDtlsTimer() {
  timeval tv{};
  if (DTLSv1_get_timeout(ssl_, &tv) == 1) {
    const auto d = std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec);
    dtls_timer_.expires_after(d);
  } else {
    dtls_timer_.expires_at(Clock::time_point::max());
  }
}

// ---- ICE ------------------------------------------------------------------------------

void WebRtcConn::SendCheck() {
  if (closed_) return;
  stun::TransactionId tid;
  RAND_bytes(tid.data(), static_cast<int>(tid.size()));
  checks_.push_back(tid);
  if (checks_.size() > 16) checks_.pop_front();
  const std::string username = ufrag_ + ":" + ufrag_;
  // A peer-reflexive candidate's priority (RFC 8445 5.1.2): type preference
  // 110, the highest local preference, component 1.
  const uint32_t priority = (110u << 24) | (65535u << 8) | 255u;
  Bytes msg = stun::Builder(stun::kBindingRequest, tid)
                  .Add(stun::kUsername, ByteSpan(reinterpret_cast<const uint8_t*>(username.data()), username.size()))
                  .AddU32(stun::kPriority, priority)
                  .AddU64(stun::kIceControlling, tiebreak_)
                  .Add(stun::kUseCandidate, {})
                  .Finish(ufrag_);
  boost::system::error_code ec;
  sock_.send(asio::buffer(msg), 0, ec);
  last_check_ = Clock::now();
}

void WebRtcConn::HandleDatagram(const uint8_t* data, size_t len) {
  if (len == 0) return;
  const ByteSpan d(data, len);
  if (stun::LooksLikeStun(d)) {
    HandleStun(d);
  } else if (data[0] >= 20 && data[0] <= 63) {
    if (ice_done_) HandleDtls(d);
  }
}

void WebRtcConn::HandleStun(ByteSpan data) {
  auto m = stun::Parse(data);
  if (!m || !stun::CheckFingerprint(data, *m)) return;
  if (m->type == stun::kBindingSuccess || m->type == stun::kBindingError) {
    if (std::find(checks_.begin(), checks_.end(), m->tid) == checks_.end()) return;
    if (!stun::CheckIntegrity(data, *m, ufrag_)) return;
    last_heard_ = Clock::now();
    if (m->type == stun::kBindingError) {
      if (!ice_done_) Shutdown(Error("webrtc: ice check refused by server", ErrorKind::kRefused));
      return;
    }
    if (!ice_done_) {
      ice_done_ = true;
      dtls_started_ = true;
      SSL_do_handshake(ssl_);
      FlushDtls();
      ArmDtlsTimer();
    }
    return;
  }
  if (m->type == stun::kBindingRequest) {
    // The server's own check of our address: answered when it carries our
    // credentials.
    const auto* user = m->Find(stun::kUsername);
    const std::string expect = ufrag_ + ":" + ufrag_;
    if (!user || std::string(user->value.begin(), user->value.end()) != expect) return;
    if (!stun::CheckIntegrity(data, *m, ufrag_)) return;
    last_heard_ = Clock::now();
    Bytes resp = stun::Builder(stun::kBindingSuccess, m->tid).AddXorAddress(opts_.remote).Finish(ufrag_);
    boost::system::error_code ec;
    sock_.send(asio::buffer(resp), 0, ec);
  }
}

// ---- DTLS -----------------------------------------------------------------------------

void WebRtcConn::FlushDtls() {
  for (const auto& d : sink_.out) {
    boost::system::error_code ec;
    sock_.send(asio::buffer(d), 0, ec);  // a datagram the kernel drops is retransmitted above
  }
  sink_.out.clear();
}

void WebRtcConn::HandleDtls(ByteSpan data) {
  if (closed_ || !dtls_started_) return;
  last_heard_ = Clock::now();
  BIO_write(rbio_, data.data(), static_cast<int>(data.size()));
  if (!dtls_done_) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl_);
    if (r != 1) {
      const int err = SSL_get_error(ssl_, r);
      FlushDtls();
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        Shutdown(Error("webrtc: dtls handshake failed: " + SslErrors(), ErrorKind::kRefused));
        return;
      }
      ArmDtlsTimer();
      return;
    }
    dtls_done_ = true;
    FlushDtls();
    ArmDtlsTimer();
    X509* peer = SSL_get1_peer_certificate(ssl_);
    if (!peer) {
      Shutdown(Error("webrtc: server sent no certificate", ErrorKind::kRefused));
      return;
    }
    unsigned char* der = nullptr;
    const int n = i2d_X509(peer, &der);
    X509_free(peer);
    if (n <= 0) {
      Shutdown(Error("webrtc: bad server certificate", ErrorKind::kRefused));
      return;
    }
    remote_fp_ = Sha256(ByteSpan(der, static_cast<size_t>(n)));
    OPENSSL_free(der);
    const bool match =
        std::any_of(opts_.cert_sha256.begin(), opts_.cert_sha256.end(), [&](const Bytes& h) { return h == remote_fp_; });
    if (!match) {
      Shutdown(Error("webrtc: server certificate does not match the address's certificate hash", ErrorKind::kRefused));
      return;
    }
    StartSctp();
  }
  uint8_t buf[kMaxDatagram];
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(ssl_, buf, sizeof buf);
    if (n > 0) {
      if (sctp_) usrsctp_conninput(reinterpret_cast<void*>(sctp_id_), buf, static_cast<size_t>(n), 0);
      continue;
    }
    const int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ) break;
    FlushDtls();
    if (err == SSL_ERROR_ZERO_RETURN) {
      Shutdown(Error("webrtc: closed by peer", ErrorKind::kCancelled));
    } else {
      Shutdown(Error("webrtc: dtls: " + SslErrors(), ErrorKind::kReset));
    }
    return;
  }
  FlushDtls();
}

void WebRtcConn::SendSctpPacket(const Bytes& p) {
  if (closed_ || !dtls_done_) return;
  SSL_write(ssl_, p.data(), static_cast<int>(p.size()));
  FlushDtls();
}

// ---- SCTP -----------------------------------------------------------------------------

void WebRtcConn::StartSctp() {
  // No receive callback: messages wait in the socket until we read them,
  // which is what lets SCTP's receive window hold the sender back.
  sctp_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!sctp_) {
    Shutdown(Error(std::string("webrtc: sctp socket: ") + std::strerror(errno)));
    return;
  }
  recv_buf_.resize(kRecvChunk);
  usrsctp_set_non_blocking(sctp_, 1);
  usrsctp_set_upcall(sctp_, OnUpcall, reinterpret_cast<void*>(sctp_id_));
  linger lg{1, 0};
  usrsctp_setsockopt(sctp_, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
  int buf = kSctpBuffer;
  usrsctp_setsockopt(sctp_, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
  int rbuf = kSctpRecvBuffer;
  usrsctp_setsockopt(sctp_, SOL_SOCKET, SO_RCVBUF, &rbuf, sizeof rbuf);
  int on = 1;
  usrsctp_setsockopt(sctp_, IPPROTO_SCTP, SCTP_NODELAY, &on, sizeof on);
  usrsctp_setsockopt(sctp_, IPPROTO_SCTP, SCTP_RECVRCVINFO, &on, sizeof on);
  sctp_assoc_value av{};
  av.assoc_id = SCTP_ALL_ASSOC;
  av.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  usrsctp_setsockopt(sctp_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, &av, sizeof av);
  sctp_initmsg init{};
  init.sinit_num_ostreams = kSctpStreams;
  init.sinit_max_instreams = kSctpStreams;
  usrsctp_setsockopt(sctp_, IPPROTO_SCTP, SCTP_INITMSG, &init, sizeof init);
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SENDER_DRY_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_on = 1;
    ev.se_type = type;
    usrsctp_setsockopt(sctp_, IPPROTO_SCTP, SCTP_EVENT, &ev, sizeof ev);
  }
  sctp_paddrparams pp{};
  pp.spp_assoc_id = SCTP_FUTURE_ASSOC;
  pp.spp_flags = SPP_PMTUD_DISABLE;
  pp.spp_pathmtu = kSctpMtu;
  usrsctp_setsockopt(sctp_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp);

  sockaddr_conn sa{};
  sa.sconn_family = AF_CONN;
  sa.sconn_port = htons(kSctpPort);
  sa.sconn_addr = reinterpret_cast<void*>(sctp_id_);
  if (usrsctp_bind(sctp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
    Shutdown(Error(std::string("webrtc: sctp bind: ") + std::strerror(errno)));
    return;
  }
  if (usrsctp_connect(sctp_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0 && errno != EINPROGRESS) {
    Shutdown(Error(std::string("webrtc: sctp connect: ") + std::strerror(errno)));
    return;
  }
}

// Takes messages out of SCTP while the stream each is for has room and the
// budget covers them. A stream that is full, or a budget that is spent,
// stops the reading until room is made: SCTP then keeps what arrives, its
// receive window closes, and the peer waits.
void WebRtcConn::ReceiveSctp() {
  while (!closed_ && sctp_) {
    if (held_) {
      if (!HasRoom(*held_)) return;
      held_.reset();
    }
    if (!FillReserve()) return;
    sctp_rcvinfo info{};
    socklen_t infolen = sizeof info;
    unsigned int infotype = 0;
    int flags = 0;
    const ssize_t n = usrsctp_recvv(sctp_, recv_buf_.data(), recv_buf_.size(), nullptr, nullptr, &info, &infolen,
                                    &infotype, &flags);
    if (n < 0) {
      if (errno == EWOULDBLOCK || errno == EAGAIN || !sctp_up_) return;
      Shutdown(Error(std::string("webrtc: sctp receive: ") + std::strerror(errno), ErrorKind::kReset));
      return;
    }
    if (n == 0) {
      if (sctp_up_) Shutdown(Error("webrtc: sctp association closed", ErrorKind::kCancelled));
      return;
    }
    const ByteSpan data(recv_buf_.data(), static_cast<size_t>(n));
    const bool eor = flags & MSG_EOR;
    if (flags & MSG_NOTIFICATION) {
      if (eor && partial_.empty()) {
        OnNotification(Bytes(data.begin(), data.end()));
        continue;
      }
      partial_notification_ = true;
      partial_.insert(partial_.end(), data.begin(), data.end());
      if (eor) {
        Bytes whole = std::move(partial_);
        partial_.clear();
        partial_notification_ = false;
        OnNotification(whole);
      }
      continue;
    }
    if (infotype != SCTP_RECVV_RCVINFO) continue;
    OnSctpData(info.rcv_sid, ntohl(info.rcv_ppid), eor, data);
  }
}

bool WebRtcConn::HasRoom(const StreamState& s) const {
  return s.gone || s.read_done() || s.buffered() < kStreamWindow;
}

// Keeps enough budget reserved for what one read can bring: a full read
// and the frame a stream may already hold part of.
bool WebRtcConn::FillReserve() {
  if (!opts_.budget) return true;
  constexpr size_t kWant = kRecvChunk + kMaxFrame;
  if (reserve_ < kWant && !opts_.budget->Reserve(kWant - reserve_)) {
    budget_held_ = true;
    return false;
  }
  reserve_ = std::max(reserve_, kWant);
  budget_held_ = false;
  return true;
}

// Stream data is joined across SCTP messages anyway (see framing.h), so a
// message delivered in parts is passed on part by part; a control message
// is handled whole.
void WebRtcConn::OnSctpData(uint16_t sid, uint32_t ppid, bool eor, ByteSpan data) {
  if (ppid != kPpidDcep) {
    OnChannelMessage(sid, ppid, data);
    return;
  }
  if (eor && partial_.empty() && !partial_dropped_) {
    OnChannelMessage(sid, ppid, data);
    return;
  }
  if (partial_sid_ != sid || partial_notification_) {
    partial_.clear();
    partial_dropped_ = false;
    partial_notification_ = false;
  }
  partial_sid_ = sid;
  if (!partial_dropped_ && partial_.size() + data.size() <= kMaxControlMessage) {
    partial_.insert(partial_.end(), data.begin(), data.end());
  } else {
    partial_.clear();
    partial_dropped_ = true;
  }
  if (!eor) return;
  Bytes whole = std::move(partial_);
  partial_.clear();
  const bool dropped = partial_dropped_;
  partial_dropped_ = false;
  if (!dropped) OnChannelMessage(sid, ppid, whole);
}

void WebRtcConn::OnNotification(const Bytes& data) {
  if (data.size() < 8) return;
  sctp_notification n{};
  std::memcpy(&n, data.data(), std::min(data.size(), sizeof n));
  switch (n.sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE:
      switch (n.sn_assoc_change.sac_state) {
        case SCTP_COMM_UP:
          if (!sctp_up_) {
            sctp_up_ = true;
            // Channel 0 is negotiated out of band: the server starts the
            // Noise handshake on it at once.
            NewState(0);
            wake_.cancel();
          }
          break;
        case SCTP_COMM_LOST:
        case SCTP_SHUTDOWN_COMP:
        case SCTP_CANT_STR_ASSOC:
          Shutdown(Error("webrtc: sctp association ended", sctp_up_ ? ErrorKind::kReset : ErrorKind::kRefused));
          break;
        default:
          break;
      }
      break;
    case SCTP_STREAM_RESET_EVENT: {
      const auto* ev = reinterpret_cast<const sctp_stream_reset_event*>(data.data());
      if (data.size() < sizeof(sctp_stream_reset_event)) break;
      const size_t count =
          (std::min<size_t>(ev->strreset_length, data.size()) - sizeof(sctp_stream_reset_event)) / sizeof(uint16_t);
      const bool failed = ev->strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED);
      if ((ev->strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) && !failed) {
        for (size_t i = 0; i < count; ++i) OnRemoteChannelClosed(ev->strreset_stream_list[i]);
      }
      if (ev->strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) {
        for (size_t i = 0; i < count; ++i) {
          const uint16_t sid = ev->strreset_stream_list[i];
          auto it = streams_.find(sid);
          if (it == streams_.end()) continue;
          if (failed) {
            pending_resets_.push_back(sid);
            continue;
          }
          it->second->out_reset_done = true;
          MaybeForget(sid);
        }
      }
      RetryResets();
      break;
    }
    case SCTP_SENDER_DRY_EVENT:
      DrainOut();
      break;
    default:
      break;
  }
}

void WebRtcConn::OnChannelMessage(uint16_t sid, uint32_t ppid, ByteSpan msg) {
  auto it = streams_.find(sid);
  if (ppid == kPpidDcep) {
    if (it != streams_.end() && it->second->remote_closed && !msg.empty() && msg[0] == kDcepOpen) {
      // The peer took both resets of the old channel before we heard of
      // ours: the number is free.
      streams_.erase(it);
      it = streams_.end();
    }
    if (msg.empty() || msg[0] != kDcepOpen || it != streams_.end()) return;  // an ACK, or a repeat
    // Channels the server opens have odd numbers; ours even.
    if (sid % 2 == 0) return;
    if (streams_.size() >= opts_.max_streams) {
      ResetOutgoing(sid);
      return;
    }
    auto st = NewState(sid);
    const uint8_t ack = kDcepAck;
    Send(sid, kPpidDcep, Bytes{ack});
    auto stream = std::make_shared<Stream>(shared_from_this(), st);
    asio::post(strand_, [self = shared_from_this(), stream]() mutable {
      if (self->closed_) return;
      if (!self->inbound_) {
        // The server opens streams (identify) as soon as its side is up,
        // which can be before the host took the connection: they wait.
        self->early_inbound_.push_back(std::move(stream));
        return;
      }
      self->inbound_(std::move(stream));
    });
    return;
  }
  if (it == streams_.end() || it->second->remote_closed) return;
  if (ppid != kPpidBinary && ppid != kPpidString && ppid != kPpidBinaryEmpty && ppid != kPpidStringEmpty) return;
  auto st = it->second;
  if (ppid == kPpidBinaryEmpty || ppid == kPpidStringEmpty) return;
  st->reader.Append(msg);
  for (;;) {
    auto f = st->reader.Next();
    if (!f) {
      // Garbage on the channel: the stream cannot go on.
      st->reset = true;
      ResetStream(st);
      return;
    }
    if (!*f) break;
    OnFrame(st, std::move(**f));
    if (st->gone || closed_) return;
  }
}

void WebRtcConn::OnFrame(const std::shared_ptr<StreamState>& s, Frame f) {
  if (!f.message.empty() && !s->read_done()) {
    if (s->budget) {
      // Covered by the reserve taken before the read (FillReserve).
      const size_t n = f.message.size();
      const size_t from_reserve = std::min(n, reserve_);
      if (from_reserve < n && !s->budget->Reserve(n - from_reserve)) {
        s->reset = true;
        ResetStream(s);
        return;
      }
      reserve_ -= from_reserve;
      s->ChargeReserved(n);
    }
    s->received.Append(f.message);
    if (!HasRoom(*s)) held_ = s;
  }
  if (f.flag) {
    switch (*f.flag) {
      case Flag::kFin:
        if (!s->fin) {
          s->fin = true;
          SendFrame(*s, Flag::kFinAck, {});
        }
        break;
      case Flag::kStopSending:
        s->write_reset = true;
        s->WakeWriter();
        break;
      case Flag::kReset:
        if (!s->fin) {
          s->reset = true;
          s->DropReceived();
        }
        break;
      case Flag::kFinAck:
        s->fin_acked = true;
        break;
    }
  }
  s->WakeReader();
  MaybeCloseChannel(*s);
}

// A channel both sides are done with is closed (our outgoing SCTP stream
// reset); the server closes its side in turn.
void WebRtcConn::MaybeCloseChannel(StreamState& s) {
  if (s.channel_closed || s.id == 0) return;
  const bool read_over = s.fin || s.reset || s.stop_sent;
  const bool write_over = s.fin_acked || s.write_reset;
  if (!read_over || !write_over) return;
  if (s.handle && !s.local_closed && s.buffered() > 0) return;  // the reader may still want the data
  s.channel_closed = true;
  ResetOutgoing(s.id);
}

void WebRtcConn::OnRemoteChannelClosed(uint16_t sid) {
  auto it = streams_.find(sid);
  if (it == streams_.end()) return;
  auto s = it->second;
  if (!s->fin) s->reset = true;
  if (!s->fin_acked) s->write_reset = true;
  if (!s->channel_closed) {
    s->channel_closed = true;
    ResetOutgoing(sid);
  }
  s->gone = true;
  s->remote_closed = true;
  if (!s->handle || s->local_closed) s->DropReceived();
  s->WakeReader();
  s->WakeWriter();
  MaybeForget(sid);
}

// A channel number is free again once both directions of its SCTP stream
// are reset; reusing it earlier would let the late reset end the new
// channel.
void WebRtcConn::MaybeForget(uint16_t sid) {
  auto it = streams_.find(sid);
  if (it == streams_.end() || !it->second->remote_closed || !it->second->out_reset_done) return;
  streams_.erase(it);
  SyncCount();
}

void WebRtcConn::Send(uint16_t sid, uint32_t ppid, Bytes data) {
  if (closed_ || !sctp_) return;
  queued_bytes_ += data.size();
  out_.push_back(Outgoing{sid, ppid, std::move(data)});
  if (out_.size() == 1) DrainOut();
}

void WebRtcConn::DrainOut() {
  while (!out_.empty() && !closed_ && sctp_) {
    Outgoing& o = out_.front();
    sctp_sndinfo si{};
    si.snd_sid = o.sid;
    si.snd_ppid = htonl(o.ppid);
    const ssize_t n =
        usrsctp_sendv(sctp_, o.data.data(), o.data.size(), nullptr, 0, &si, sizeof si, SCTP_SENDV_SNDINFO, 0);
    if (n < 0) {
      if (errno == EWOULDBLOCK || errno == EAGAIN || errno == ENOBUFS) break;  // OnSendable drains again
      // The stream was reset under the message: it is dropped.
    }
    queued_bytes_ -= o.data.size();
    out_.pop_front();
  }
  if (!QueueFull()) {
    auto waiters = send_waiters_;
    for (auto* w : waiters) w->cancel();
  }
}

void WebRtcConn::ResetOutgoing(uint16_t sid) {
  if (closed_ || !sctp_) return;
  // Everything queued for the stream goes out before its reset.
  const bool queued = std::any_of(out_.begin(), out_.end(), [&](const Outgoing& o) { return o.sid == sid; });
  if (queued) {
    pending_resets_.push_back(sid);
    return;
  }
  Bytes buf(sizeof(sctp_reset_streams) + sizeof(uint16_t));
  auto* rs = reinterpret_cast<sctp_reset_streams*>(buf.data());
  rs->srs_assoc_id = SCTP_ALL_ASSOC;
  rs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  rs->srs_number_streams = 1;
  rs->srs_stream_list[0] = sid;
  if (usrsctp_setsockopt(sctp_, IPPROTO_SCTP, SCTP_RESET_STREAMS, rs, static_cast<socklen_t>(buf.size())) < 0) {
    pending_resets_.push_back(sid);  // one is in flight already: retried after it
  }
}

void WebRtcConn::RetryResets() {
  if (pending_resets_.empty()) return;
  auto ids = std::move(pending_resets_);
  pending_resets_.clear();
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (uint16_t id : ids) ResetOutgoing(id);
}

std::shared_ptr<StreamState> WebRtcConn::NewState(uint16_t id) {
  auto s = std::make_shared<StreamState>(id, opts_.budget);
  streams_[id] = s;
  SyncCount();
  return s;
}

awaitable<Result<net::MuxedStreamPtr>> WebRtcConn::OpenStream() {
  return net::OnStrand<net::MuxedStreamPtr>(strand_, [self = shared_from_this()] { return self->OpenOnStrand(); });
}

awaitable<Result<net::MuxedStreamPtr>> WebRtcConn::OpenOnStrand() {
  if (closed_) co_return Fail(*cause_);
  if (streams_.size() >= opts_.max_streams) co_return Fail("webrtc: too many streams", ErrorKind::kRefused);
  // The lowest free even channel number at or after the last one used.
  std::optional<uint16_t> id;
  for (uint32_t tries = 0; tries < kSctpStreams / 2; ++tries) {
    const uint16_t cand = next_id_;
    next_id_ = static_cast<uint16_t>(next_id_ + 2 >= kSctpStreams ? 2 : next_id_ + 2);
    if (!streams_.contains(cand)) {
      id = cand;
      break;
    }
  }
  if (!id) co_return Fail("webrtc: no free channel", ErrorKind::kRefused);
  auto st = NewState(*id);
  // DATA_CHANNEL_OPEN (RFC 8832): reliable and ordered, priority 0, empty
  // label and protocol. Data may follow before the ACK.
  Send(*id, kPpidDcep, Bytes{kDcepOpen, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  co_return std::make_shared<Stream>(shared_from_this(), st);
}

void WebRtcConn::ResetStream(const std::shared_ptr<StreamState>& s) {
  s->WakeReader();
  s->WakeWriter();
  if (closed_ || s->gone) return;
  if (!s->write_reset && !(s->fin_sent && s->fin_acked)) SendFrame(*s, Flag::kReset, {});
  s->write_reset = true;
  if (!s->read_done()) s->reset = true;
  s->DropReceived();
  ResumeReceiving();
  if (!s->channel_closed) {
    s->channel_closed = true;
    ResetOutgoing(s->id);
  }
}

void WebRtcConn::HandleDropped(const std::shared_ptr<StreamState>& s) {
  s->handle = false;
  if (closed_ || s->gone) {
    s->DropReceived();
    return;
  }
  if (s->local_closed) return;
  s->local_closed = true;
  if (s->fin_sent && !s->write_reset) {
    // Our side was finished: only reading stops.
    if (!s->fin && !s->reset) {
      SendFrame(*s, Flag::kStopSending, {});
      s->stop_sent = true;
    }
    s->DropReceived();
    ResumeReceiving();
    MaybeCloseChannel(*s);
    return;
  }
  ResetStream(s);
}

void WebRtcConn::Shutdown(Error cause) {
  if (closed_) return;
  if (ssl_ && dtls_done_) {
    SSL_shutdown(ssl_);  // close_notify: the server drops the connection at once
    FlushDtls();
  }
  MarkClosed(std::move(cause));
  for (auto& [id, s] : streams_) {
    s->gone = true;
    s->DropReceived();
    s->WakeReader();
    s->WakeWriter();
  }
  streams_.clear();
  held_.reset();
  if (opts_.budget && reserve_ > 0) opts_.budget->Release(reserve_);
  reserve_ = 0;
  out_.clear();
  queued_bytes_ = 0;
  SyncCount();
  if (sctp_) {
    usrsctp_close(sctp_);
    sctp_ = nullptr;
  }
  if (sctp_id_) {
    SctpBridge::Get().Unregister(sctp_id_);
    sctp_id_ = 0;
  }
  boost::system::error_code ec;
  dtls_timer_.cancel();
  tick_.cancel();
  sock_.cancel(ec);
  sock_.close(ec);
  wake_.cancel();
  for (auto* w : send_waiters_) w->cancel();
  inbound_ = nullptr;
  early_inbound_.clear();
  RunClosedHandlers();
}

}  // namespace

Bytes NoisePrologue(ByteSpan dialler_multihash, ByteSpan server_multihash) {
  static constexpr std::string_view kPrefix = "libp2p-webrtc-noise:";
  Bytes p(kPrefix.begin(), kPrefix.end());
  p.insert(p.end(), dialler_multihash.begin(), dialler_multihash.end());
  p.insert(p.end(), server_multihash.begin(), server_multihash.end());
  return p;
}

awaitable<Result<DialResult>> Dial(asio::any_io_executor ex, DialOptions opts) {
  if (!opts.identity) co_return Fail("webrtc: no identity", ErrorKind::kInvalid);
  auto conn = std::make_shared<WebRtcConn>(ex, std::move(opts));
  co_return co_await net::Handshake(conn, conn->Handshake());
}

size_t LiveConnections() { return g_live.load(); }

}  // namespace emberlane::p2p::webrtc
