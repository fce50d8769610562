// Heap held by one idle connection to a go-libp2p peer, over TCP (Noise +
// yamux) and over QUIC: the bytes in use after the connection is up and
// identify has settled, less those before, for 32 connections to 32 peers
// (each connection is to its own peer, as the host keeps one per peer).
//
//   build/release/bench/conn_memory [GO_PEER]
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/runtime.h"
#include "p2p/host/host.h"
#include "support/process.h"

using namespace emberlane;
using namespace emberlane::p2p;
using namespace std::chrono_literals;

namespace {

constexpr int kPeers = 32;

size_t HeapInUse() {
  malloc_trim(0);
  return mallinfo2().uordblks;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string go = argc > 1 ? argv[1] : emberlane::testing::SourceDir() + "/tests/interop/bin/go-peer";
  struct Peer {
    std::unique_ptr<testing::BackgroundProcess> proc;
    PeerId id;
    Multiaddr tcp, quic;
  };
  std::vector<Peer> peers;
  for (int i = 0; i < kPeers; ++i) {
    Peer p;
    p.proc = std::make_unique<testing::BackgroundProcess>(std::vector<std::string>{
        go, "-mode", "serve", "-listen", "/ip4/127.0.0.1/tcp/0,/ip4/127.0.0.1/udp/0/quic-v1"});
    auto ready = p.proc->WaitForLine("READY ", 30s);
    if (!ready) return 1;
    auto f = testing::Fields(*ready);
    p.id = *PeerId::Decode(f[1]);
    for (size_t k = 2; k < f.size(); ++k) {
      auto a = Multiaddr::Parse(f[k])->WithoutPeerId();
      (a.HasProtocol(ma::kQuicV1) ? p.quic : p.tcp) = a;
    }
    peers.push_back(std::move(p));
  }
  Runtime rt(1);
  for (const char* kind : {"tcp", "quic"}) {
    HostConfig cfg;
    cfg.identity = *crypto::PrivateKey::GenerateEd25519();
    auto host = *Host::Create(rt.executor(), std::move(cfg));
    // One connection first, so that what is made once per host is not counted.
    const bool quic = std::string(kind) == "quic";
    auto connect = [&](const Peer& p) {
      return RunBlocking<void>(rt.executor(), host->Connect(PeerInfo{p.id, {quic ? p.quic : p.tcp}}));
    };
    if (!connect(peers[0])) return 1;
    std::this_thread::sleep_for(1s);
    const size_t before = HeapInUse();
    for (int i = 1; i < kPeers; ++i) {
      if (!connect(peers[i])) return 1;
    }
    std::this_thread::sleep_for(2s);  // identify both ways, then quiet
    const size_t after = HeapInUse();
    std::printf("%-5s %8zu bytes per idle connection\n", kind, (after - before) / (kPeers - 1));
    host->Close();
    std::this_thread::sleep_for(500ms);
  }
  rt.Stop();
  return 0;
}
