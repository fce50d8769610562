// The ceiling of the encrypted data path on this machine: how fast one core
// seals and opens full Noise transport frames, with the very calls the data
// path makes (CipherState in place, one key set-up, a nonce per frame).
// The throughput benches print their figures as a fraction of it.
//
//   cipher_bound [SECONDS]      (default 1 per direction)
//
// Prints "CIPHER <seal MB/s> <open MB/s> <bound MB/s>", the bound being the
// slower of the two: a transfer needs one of each. Rates are per second of
// this thread's CPU time, so that other load on the machine does not lower
// the bound (it lowers the measured throughput instead).
#include <array>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "p2p/noise/cipher_state.h"
#include "p2p/noise/frame.h"

using namespace emberlane;
using namespace emberlane::p2p::noise;

namespace {

// The calling thread's CPU time.
struct Clock {
  using duration = std::chrono::nanoseconds;
  using time_point = std::chrono::time_point<Clock, duration>;
  static time_point now() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
};

std::array<uint8_t, kKeyLen> Key() {
  std::array<uint8_t, kKeyLen> k{};
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
  return k;
}

// Frames of kMaxPlaintextLen sealed in place for about `seconds`; also fills
// `sealed` with the first frames for the open pass. Returns MB/s.
double Seal(double seconds, std::vector<std::vector<uint8_t>>& sealed) {
  CipherState cs;
  if (!cs.InitializeKey(Key())) std::exit(1);
  std::vector<uint8_t> buf(kMaxPlaintextLen + kTagLen, 0x5a);
  uint64_t bytes = 0;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    for (int i = 0; i < 16; ++i) {
      auto n = cs.EncryptWithAd({}, buf, kMaxPlaintextLen);
      if (!n) std::exit(1);
      if (sealed.size() < sealed.capacity()) sealed.push_back(buf);
      bytes += kMaxPlaintextLen;
    }
  }
  return static_cast<double>(bytes) / std::chrono::duration<double>(Clock::now() - start).count() / 1e6;
}

// Opens the sealed frames in order, again and again (a fresh receiver each
// round, since nonces only go forward). Returns MB/s.
double Open(double seconds, const std::vector<std::vector<uint8_t>>& sealed) {
  std::vector<uint8_t> buf(kMaxPlaintextLen + kTagLen);
  uint64_t bytes = 0;
  Clock::duration spent{};
  const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  while (Clock::now() < end) {
    CipherState cs;
    if (!cs.InitializeKey(Key())) std::exit(1);
    for (const auto& frame : sealed) {
      buf.assign(frame.begin(), frame.end());  // outside the timed part
      const auto t = Clock::now();
      auto n = cs.DecryptWithAd({}, buf);
      spent += Clock::now() - t;
      if (!n) std::exit(1);
      bytes += *n;
    }
  }
  return static_cast<double>(bytes) / std::chrono::duration<double>(spent).count() / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  std::vector<std::vector<uint8_t>> sealed;
  sealed.reserve(64);
  Seal(0.1, sealed);  // warm up clocks and caches
  sealed.clear();
  const double seal = Seal(seconds, sealed);
  const double open = Open(seconds, sealed);
  std::printf("CIPHER %.1f %.1f %.1f\n", seal, open, seal < open ? seal : open);
  return 0;
}
