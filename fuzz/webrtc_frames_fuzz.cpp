// The framing of WebRTC-direct streams as a peer sends it: bytes cut into
// data channel messages anywhere, frames of any length, flags and fields.
// The reader must hand out whole frames only, never more payload than came
// in, stop at the first bad frame, and never crash.
//
// Input: one byte for the size of each piece fed to the reader (0: all at
// once), then the bytes.
#include "fuzz/fuzz.h"
#include "p2p/webrtc/framing.h"

using namespace emberlane;
using namespace emberlane::p2p::webrtc;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const size_t piece = in.Byte();
  const ByteSpan bytes = in.Rest();
  FrameReader r;
  size_t payload = 0;
  for (size_t off = 0; off < bytes.size();) {
    const size_t n = piece == 0 ? bytes.size() - off : std::min(piece, bytes.size() - off);
    r.Append(bytes.subspan(off, n));
    off += n;
    for (;;) {
      auto f = r.Next();
      if (!f) return 0;
      if (!*f) break;
      payload += (*f)->message.size();
      if ((*f)->message.size() > kMaxFrame) __builtin_trap();
      // A frame we would send with what came in decodes to the same.
      if ((*f)->message.size() <= kMaxFramePayload) {
        Bytes enc = EncodeFrame((*f)->flag, (*f)->message);
        FrameReader back;
        back.Append(enc);
        auto g = back.Next();
        if (!g || !*g || (*g)->message != (*f)->message || (*g)->flag != (*f)->flag) __builtin_trap();
      }
    }
  }
  if (payload > bytes.size()) __builtin_trap();
  return 0;
}
