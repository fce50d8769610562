// Unsigned varints: a value read back is written the same way, and the
// length-prefixed message reader built on them keeps within its limit.
#include "fuzz/fuzz.h"
#include "p2p/crypto/varint.h"
#include "p2p/host/delimited.h"

using namespace emberlane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteSpan in(data, size);
  auto r = p2p::ReadUvarint(in);
  if (r.status == p2p::VarintStatus::kOk) {
    fuzz::Check(r.consumed >= 1 && r.consumed <= p2p::kMaxVarintLen && r.consumed <= size);
    Bytes again;
    p2p::AppendUvarint(again, r.value);
    fuzz::Check(again.size() == r.consumed && std::equal(again.begin(), again.end(), data));
    fuzz::Check(p2p::UvarintSize(r.value) == r.consumed);
  }
  for (size_t max : {size_t{0}, size_t{16}, size_t{4096}}) {
    auto f = p2p::ParseDelimited(in, max);
    if (f.status == p2p::FrameStatus::kOk) {
      fuzz::Check(f.body.size() <= max && f.consumed <= size);
      fuzz::Check(f.body.data() + f.body.size() == data + f.consumed);
    }
  }
  return 0;
}
