// STUN as it reaches a WebRTC-direct connection from the network: any
// datagram that passes the first-byte and magic-cookie test is parsed, its
// fingerprint and integrity checked and its mapped address read. Parsing
// must stay within the datagram, reject or accept consistently, and never
// crash.
//
// Input: the datagram.
#include "fuzz/fuzz.h"
#include "p2p/webrtc/stun.h"

using namespace emberlane;
using namespace emberlane::p2p;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteSpan d(data, size);
  if (!stun::LooksLikeStun(d)) return 0;
  auto m = stun::Parse(d);
  if (!m) return 0;
  stun::CheckFingerprint(d, *m);
  stun::CheckIntegrity(d, *m, "libp2p+webrtc+v1/password");
  stun::XorMappedAddress(*m);
  // What we build from a parsed message parses again.
  stun::Builder b(m->type, m->tid);
  for (const auto& a : m->attrs) {
    if (a.type != stun::kMessageIntegrity && a.type != stun::kFingerprint) b.Add(a.type, a.value);
  }
  Bytes again = b.Finish("key");
  auto m2 = stun::Parse(again);
  if (!m2 || !stun::CheckFingerprint(again, *m2) || !stun::CheckIntegrity(again, *m2, "key")) __builtin_trap();
  return 0;
}
