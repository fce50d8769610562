#include "p2p/protocols/relay/messages.h"

#include "p2p/crypto/varint.h"

namespace emberlane::p2p::relay {

std::optional<CircuitLimit> LimitFrom(const pb::Limit& l) {
  CircuitLimit out;
  out.duration = std::chrono::seconds(l.duration());
  out.data = l.data();
  return out;
}

void ToProto(const CircuitLimit& l, pb::Limit* out) {
  out->set_duration(static_cast<uint32_t>(l.duration.count()));
  out->set_data(l.data);
}

std::string StatusName(int status) {
  if (pb::Status_IsValid(status)) return pb::Status_Name(static_cast<pb::Status>(status));
  return std::to_string(status);
}

Bytes EncodeDelimited(const google::protobuf::MessageLite& m) {
  std::string body = m.SerializeAsString();
  Bytes out;
  out.reserve(body.size() + kMaxVarintLen);
  AppendUvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

awaitable<Result<void>> WriteMessage(net::Conn& c, const google::protobuf::MessageLite& m) {
  Bytes b = EncodeDelimited(m);
  co_return co_await c.Write(b);
}

awaitable<Result<void>> ReadMessage(net::Conn& c, google::protobuf::MessageLite& m, size_t max) {
  uint8_t prefix[kMaxVarintLen];
  size_t have = 0;
  uint64_t len = 0;
  for (;;) {
    if (have == kMaxVarintLen) co_return Fail("relay message: bad length prefix", ErrorKind::kInvalid);
    auto r = co_await net::ReadFull(c, std::span<uint8_t>(prefix + have, 1));
    if (!r) co_return Fail(r.error());
    ++have;
    auto v = ReadUvarint(std::span<const uint8_t>(prefix, have));
    if (v.status == VarintStatus::kNeedMore) continue;
    if (v.status != VarintStatus::kOk) co_return Fail("relay message: bad length prefix", ErrorKind::kInvalid);
    len = v.value;
    break;
  }
  if (len > max) co_return Fail("relay message too large: " + std::to_string(len) + " bytes", ErrorKind::kInvalid);
  Bytes body(static_cast<size_t>(len));
  if (len > 0) {
    auto r = co_await net::ReadFull(c, body);
    if (!r) co_return Fail(r.error());
  }
  if (!m.ParseFromArray(body.data(), static_cast<int>(body.size())))
    co_return Fail("relay message: malformed protobuf", ErrorKind::kInvalid);
  co_return Result<void>{};
}

Result<PeerId> PeerFrom(const pb::Peer& p) {
  if (!p.has_id()) return Fail("relay message: peer without id", ErrorKind::kInvalid);
  auto id = PeerId::FromBytes(AsBytes(p.id()));
  if (!id) return Fail(id.error().Wrap("relay message: peer id"));
  return *id;
}

}  // namespace emberlane::p2p::relay
