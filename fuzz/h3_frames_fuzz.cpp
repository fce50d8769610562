// What a WebTransport server sends on the streams we read as HTTP/3: frames
// of any type and length cut anywhere, SETTINGS, QPACK field sections
// (static references, literals, Huffman strings, dynamic references we
// refuse), and capsules inside DATA frames. Every reader must return a
// value or an error, never read past its input, and never crash; what the
// QPACK encoder writes must decode to the same fields.
//
// Input: the bytes of one stream, read as frames until one is incomplete or
// refused; the same bytes are also fed straight to the field section and
// Huffman decoders.
#include "fuzz/fuzz.h"
#include "p2p/webtransport/h3.h"

using namespace emberlane;
namespace h3 = emberlane::p2p::webtransport::h3;

namespace {

void Capsules(ByteSpan data) {
  while (!data.empty()) {
    auto c = h3::ReadFrame(data, 16 * 1024);
    if (!c || !*c) return;
    if ((*c)->type == h3::kCapsuleCloseSession) {
      if (auto close = h3::DecodeCloseSession((*c)->payload)) {
        auto again = h3::DecodeCloseSession(h3::EncodeCloseSession(*close));
        if (!again || again->code != close->code || again->message != close->message) __builtin_trap();
      }
    }
    data = data.subspan((*c)->size);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ByteSpan in(data, size);
  ByteSpan rest = in;
  while (!rest.empty()) {
    auto f = h3::ReadFrame(rest, 16 * 1024);
    if (!f || !*f) break;
    const h3::Frame& frame = **f;
    if (frame.size > rest.size() || frame.payload.data() < rest.data() ||
        frame.payload.data() + frame.payload.size() > rest.data() + rest.size()) {
      __builtin_trap();
    }
    switch (frame.type) {
      case h3::kFrameSettings:
        if (auto s = h3::DecodeSettings(frame.payload)) {
          if (h3::DecodeSettings(h3::EncodeSettings(*s)) != *s) __builtin_trap();
        }
        break;
      case h3::kFrameHeaders:
        if (auto h = h3::DecodeHeaders(frame.payload)) {
          if (h3::DecodeHeaders(h3::EncodeHeaders(*h), SIZE_MAX) != *h) __builtin_trap();
        }
        break;
      case h3::kFrameData:
        Capsules(frame.payload);
        break;
      default:
        break;
    }
    rest = rest.subspan(frame.size);
  }
  (void)h3::DecodeHeaders(in);
  (void)h3::HuffmanDecode(in);
  size_t pos = 0;
  while (h3::ReadVarint(in, pos)) {
  }
  return 0;
}
