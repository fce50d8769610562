// A yamux session driven by the input: a script of what the remote peer
// sends (raw bytes, so any frame or half-frame) interleaved with what the
// local application does (open, accept, read, write, close, reset, ping,
// go away, time passing). The session's limits must hold whatever the peer
// sends, and its receive budget must balance: never above its limit while
// the session lives, back to zero once it is gone.
#include <algorithm>
#include <memory>
#include <vector>

#include "fuzz/fuzz.h"
#include "p2p/yamux/session.h"

using namespace emberlane;
using namespace emberlane::p2p::yamux;

namespace {

void Drive(fuzz::Input& in, const std::shared_ptr<MemoryBudget>& budget) {
  Config cfg;
  cfg.budget = budget;
  cfg.max_streams = 8;
  cfg.max_ack_backlog = 4;
  cfg.max_output_bytes = 64 * 1024;
  cfg.max_receive_window = 1024 * 1024;
  Session s(in.Byte() & 1 ? Role::kClient : Role::kServer, cfg);
  TimePoint now{};
  std::vector<uint32_t> ids;
  Bytes out;
  const uint8_t payload[300] = {};
  auto pick = [&]() -> uint32_t { return ids.empty() ? 1 : ids[in.Byte() % ids.size()]; };

  while (!in.empty()) {
    switch (in.Byte() % 10) {
      case 0: {
        ByteSpan peer = in.Take(in.Byte() + 1);
        while (auto ev = s.Receive(peer, now)) {
          switch (ev->type) {
            case EventType::kInboundStream:
              ids.push_back(ev->stream_id);
              break;
            case EventType::kData: {
              auto info = s.GetStream(ev->stream_id);
              fuzz::Check(info.has_value());
              fuzz::Check(info->unconsumed <= info->recv_max);
              break;
            }
            default:
              break;
          }
        }
        fuzz::Check(peer.empty());
        break;
      }
      case 1:
        if (auto id = s.OpenStream(now)) ids.push_back(*id);
        break;
      case 2:
        (void)s.Accept(pick());
        break;
      case 3: {
        const uint32_t id = pick();
        auto info = s.GetStream(id);
        const size_t n = info ? std::min<size_t>(info->unconsumed, size_t{in.Byte()} * 4096) : in.Byte();
        (void)s.Consume(id, n, now);
        break;
      }
      case 4:
        (void)s.CloseWrite(pick());
        break;
      case 5:
        s.Reset(pick());
        break;
      case 6:
        (void)s.Ping(now);
        break;
      case 7:
        s.GoAway();
        break;
      case 8: {
        const uint32_t id = pick();
        const uint32_t window = s.SendWindow(id);
        auto sent = s.Send(id, ByteSpan(payload, in.Byte() % sizeof(payload)));
        if (sent) fuzz::Check(*sent <= window);
        break;
      }
      case 9:
        now += std::chrono::milliseconds(in.Byte() * 10);
        s.TakeOutput(out);
        break;
    }
    fuzz::Check(s.StreamCount() <= cfg.max_streams);
    fuzz::Check(s.PendingAccepts() <= cfg.max_ack_backlog);
    fuzz::Check(budget->used() <= budget->limit());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  // From 1.1 KB to a little over one initial window, so that frames both
  // fit and do not.
  auto budget = std::make_shared<MemoryBudget>((size_t{in.Byte()} + 1) * 1100);
  Drive(in, budget);
  fuzz::Check(budget->used() == 0);
  return 0;
}
