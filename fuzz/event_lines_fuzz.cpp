// The coordinator's event stream as the node reads it: lines split from
// chunks the input chooses must be the same however the body is cut, and
// none longer than the limit.
#include <vector>

#include "client/coord/http.h"
#include "fuzz/fuzz.h"

using namespace emberlane;

namespace {

constexpr size_t kMax = 64;

// The lines of body cut at cuts, and whether the reader gave up.
std::pair<std::vector<std::string>, bool> Lines(ByteSpan body, ByteSpan cuts) {
  client::LineReader r(kMax);
  std::vector<std::string> lines;
  auto on_line = [&](std::string_view l) {
    fuzz::Check(l.size() < kMax);
    lines.emplace_back(l);
    return true;
  };
  for (auto piece : fuzz::Split(body, cuts)) {
    if (!r.Feed(AsString(piece), on_line)) return {lines, false};
  }
  r.Finish(on_line);
  return {lines, true};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  auto cuts = in.Take(in.Byte() % 8);
  auto body = in.Rest();
  auto [cut, cut_ok] = Lines(body, cuts);
  auto [whole, whole_ok] = Lines(body, {});
  fuzz::Check(cut_ok == whole_ok);
  if (whole_ok) fuzz::Check(cut == whole);
  return 0;
}
