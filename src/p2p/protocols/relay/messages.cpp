/*
 * Turns relay messages into length-prefixed bytes and back, and converts their fields to the
 * relay's own types.
 */
#include "p2p/protocols/relay/messages.h"

#include "p2p/host/delimited.h"

#include "p2p/crypto/varint.h"

namespace emberlane::p2p::relay {

// Returns a value even when both fields are zero, so callers check has_limit first to tell an
// absent limit from an unlimited one.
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
  // Status_Name yields an empty string for a number outside the enum, so such values are printed
  // as digits.
  if (pb::Status_IsValid(status)) return pb::Status_Name(static_cast<pb::Status>(status));
  return std::to_string(status);
}

Bytes EncodeDelimited(const google::protobuf::MessageLite& m) {
  std::string body = m.SerializeAsString();
  Bytes out;
  // Reserves room for the longest prefix plus the body. A 300-byte body gets the two-byte prefix
  // AC 02.
  out.reserve(body.size() + kMaxVarintLen);
  AppendUvarint(out, body.size());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

awaitable<Result<void>> WriteMessage(net::Conn& c, const google::protobuf::MessageLite& m) {
  // The buffer lives in the coroutine frame, so it stays valid until the write completes.
  Bytes b = EncodeDelimited(m);
  co_return co_await c.Write(b);
}

awaitable<Result<void>> ReadMessage(net::Conn& c, google::protobuf::MessageLite& m, size_t max) {
  auto body = co_await ReadDelimitedMessage(c, max);
  if (!body) co_return Fail(body.error().Wrap("relay message"));
  if (!m.ParseFromArray(body->data(), static_cast<int>(body->size())))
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
