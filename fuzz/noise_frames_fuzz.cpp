// What reaches a Noise connection: the handshake payload protobuf, the
// 2-byte length framing cut at any point, and transport frames decrypted in
// place (the input is either raw ciphertext or plaintexts sealed with the
// matching key, so both the refusals and the in-place path are reached).
#include "fuzz/fuzz.h"
#include "p2p/noise/cipher_state.h"
#include "p2p/noise/frame.h"
#include "p2p/noise/payload.h"

using namespace emberlane;
using namespace emberlane::p2p::noise;

namespace {

CipherState Keyed() {
  CipherState cs;
  std::array<uint8_t, kKeyLen> key{};
  key.fill(0x42);
  fuzz::Check(cs.InitializeKey(key).has_value());
  return cs;
}

// Feeds every piece, frame by frame; checks each frame lies inside what was fed.
template <class Reader>
void Drain(Reader& r, std::vector<std::span<uint8_t>> pieces) {
  for (auto p : pieces) {
    while (!p.empty()) {
      auto step = r.Feed(p);
      if (!step) return;
      fuzz::Check(step->consumed <= p.size());
      if (step->status == FrameStatus::kNeedMore) {
        fuzz::Check(step->consumed == p.size());
        break;
      }
      fuzz::Check(step->frame.size() <= kMaxFrameLen);
      p = p.subspan(step->consumed);
    }
  }
}

std::vector<std::span<uint8_t>> Pieces(Bytes& buf, ByteSpan cuts) {
  std::vector<std::span<uint8_t>> out;
  for (auto p : fuzz::Split(buf, cuts)) out.emplace_back(buf.data() + (p.data() - buf.data()), p.size());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const uint8_t mode = in.Byte() % 4;
  auto cuts = in.Take(in.Byte() % 8);
  auto rest = in.Rest();
  switch (mode) {
    case 0: {
      auto p = DecodePayload(rest);
      if (p) {
        auto again = DecodePayload(EncodePayload(*p));
        fuzz::Check(again.has_value() && *again == *p);
      }
      break;
    }
    case 1: {
      Bytes buf(rest.begin(), rest.end());
      FrameReader r;
      Drain(r, Pieces(buf, cuts));
      break;
    }
    case 2: {
      Bytes buf(rest.begin(), rest.end());
      TransportReader r(Keyed());
      Drain(r, Pieces(buf, cuts));
      break;
    }
    case 3: {
      // Plaintexts sealed in order: every frame must come back as it went in.
      CipherState send = Keyed();
      Bytes wire;
      std::vector<Bytes> sent;
      fuzz::Input body(rest.data(), rest.size());
      while (!body.empty()) {
        const size_t len = body.Byte() * 37;
        auto plain = body.Take(len);
        Bytes frame(plain.size() + kFrameOverhead);
        std::copy(plain.begin(), plain.end(), frame.begin() + kFrameHeaderLen);
        auto n = SealFrame(send, frame, plain.size());
        fuzz::Check(n.has_value() && *n == frame.size());
        wire.insert(wire.end(), frame.begin(), frame.end());
        sent.emplace_back(plain.begin(), plain.end());
      }
      TransportReader r(Keyed());
      size_t got = 0;
      for (auto p : Pieces(wire, cuts)) {
        while (!p.empty()) {
          auto step = r.Feed(p);
          fuzz::Check(step.has_value());
          if (step->status == FrameStatus::kNeedMore) break;
          fuzz::Check(got < sent.size() && std::equal(step->frame.begin(), step->frame.end(), sent[got].begin(),
                                                      sent[got].end()));
          ++got;
          p = p.subspan(step->consumed);
        }
      }
      fuzz::Check(got == sent.size());
      break;
    }
  }
  return 0;
}
