// The protobuf messages of the libp2p protocols as a peer sends them, each
// read through its varint-delimited framing from a conn that delivers the
// input in pieces: identify, circuit relay HOP and STOP (with the peers,
// limits, reservation addresses and voucher they carry), DCUtR and AutoNAT.
#include "autonat.pb.h"
#include "circuit.pb.h"
#include "fuzz/fuzz.h"
#include "identify.pb.h"
#include "p2p/crypto/keys.h"
#include "p2p/crypto/peer_id.h"
#include "p2p/host/delimited.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/protocols/autonat/message.h"
#include "p2p/protocols/dcutr/message.h"
#include "p2p/protocols/relay/messages.h"
#include "p2p/protocols/relay/voucher.h"

using namespace emberlane;
using namespace emberlane::p2p;

namespace {

// The addresses are parsed whether or not the ID decodes, and one that fails to parse is simply
// passed over. An ID that PeerFrom accepts must have bytes that PeerId::FromBytes accepts again.
void Peer(const pb::Peer& p) {
  auto id = relay::PeerFrom(p);
  for (const auto& raw : p.addrs()) (void)Multiaddr::FromBytes(AsBytes(raw));
  if (id) fuzz::Check(PeerId::FromBytes(id->bytes()).has_value());
}

// Takes the message body with its length prefix already removed. A public key that decodes must
// always give a peer ID, and that ID must match the key; a body or key that doesn't decode ends
// its part quietly.
void Identify(const std::string& body) {
  pb::Identify m;
  if (!m.ParseFromString(body)) return;
  if (m.has_publickey()) {
    auto key = crypto::UnmarshalPublicKey(AsBytes(m.publickey()));
    if (key) {
      auto id = PeerId::FromPublicKey(*key);
      fuzz::Check(id.has_value() && id->MatchesPublicKey(*key));
    }
  }
  for (const auto& raw : m.listenaddrs()) (void)Multiaddr::FromBytes(AsBytes(raw));
  if (m.has_observedaddr()) {
    auto a = Multiaddr::FromBytes(AsBytes(m.observedaddr()));
    if (a) (void)a->ToTcpEndpoint();
  }
}

// Submessages are entered only when present, while the status is read even if unset, when protobuf
// hands back its default.
void Hop(const pb::HopMessage& m) {
  if (m.has_peer()) Peer(m.peer());
  if (m.has_limit()) (void)relay::LimitFrom(m.limit());
  (void)relay::StatusName(m.status());
  if (m.has_reservation()) {
    for (const auto& raw : m.reservation().addrs()) (void)Multiaddr::FromBytes(AsBytes(raw));
    if (m.reservation().has_voucher()) (void)relay::OpenVoucher(AsBytes(m.reservation().voucher()));
  }
}

void Stop(const pb::StopMessage& m) {
  if (m.has_peer()) Peer(m.peer());
  if (m.has_limit()) (void)relay::LimitFrom(m.limit());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  // The bytes are taken in a fixed order: kind, number of cuts, cuts, stream. For example 8, 2, 3,
  // 0 gives kind 1 and the cuts {3, 0}, so the conn delivers three bytes and then the rest. Empty
  // input gives kind 0 and a conn that is at end of stream at once.
  const uint8_t kind = in.Byte() % 7;
  auto cuts = in.Take(in.Byte() % 8);
  auto rest = in.Rest();
  fuzz::ScriptConn conn(fuzz::Split(rest, cuts));
  switch (kind) {
    case 0: {
      auto body = fuzz::RunSync(ReadDelimitedMessage(conn, 64 * 1024));
      if (body) Identify(*body);
      break;
    }
    case 1: {
      pb::HopMessage m;
      if (fuzz::RunSync(relay::ReadMessage(conn, m))) Hop(m);
      break;
    }
    case 2: {
      pb::StopMessage m;
      if (fuzz::RunSync(relay::ReadMessage(conn, m))) Stop(m);
      break;
    }
    case 3: {
      auto body = fuzz::RunSync(ReadDelimitedMessage(conn, dcutr::kMaxMessageSize));
      if (!body) break;
      auto m = dcutr::DecodeMessage(AsBytes(*body));
      if (m) {
        (void)dcutr::FilterPunchAddrs(m->addrs, false);
        // A decoded message must survive encoding and decoding with the same type and addresses.
        auto again = dcutr::DecodeMessage(AsBytes(dcutr::EncodeMessage(*m)));
        fuzz::Check(again.has_value() && again->addrs == m->addrs && again->type == m->type);
      }
      break;
    }
    case 4:
    // Both kinds share the framed read; kind then picks the request or the response decoder.
    case 5: {
      auto body = fuzz::RunSync(ReadDelimitedMessage(conn, autonat::kMaxMessageSize));
      if (!body) break;
      if (kind == 4) {
        auto r = autonat::DecodeDialRequest(AsBytes(*body));
        if (r) {
          for (const auto& a : r->addrs) {
            auto ep = a.ToTcpEndpoint();
            if (ep) (void)autonat::IsPublicIp(ep->ip);
          }
        }
      } else {
        (void)autonat::DecodeDialResponse(AsBytes(*body));
      }
      break;
    }
    // The voucher is decoded straight from the input, so the cuts are consumed but change nothing
    // here.
    case 6: {
      (void)relay::OpenVoucher(rest);
      break;
    }
  }
  return 0;
}
