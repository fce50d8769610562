/*
 * Runs a libp2p host with a relay hop service attached. Start loads the identity key, opens the
 * host with it and hooks the admission check up to the store thread. Info reads the host's
 * addresses afresh on each call, while Evict and Close act on the service and host that Start set
 * up.
 */
#include "coordinator/relay.h"

#include <algorithm>

#include "common/files.h"
#include "coordinator/netaddr.h"
#include "coordinator/store_thread.h"
#include "p2p/crypto/keys.h"
#include "p2p/host/host.h"
#include "p2p/multiaddr/multiaddr.h"
#include "p2p/protocols/relay/server.h"

namespace emberlane::coordinator {
namespace {

Result<p2p::crypto::PrivateKey> LoadOrCreateKey(const std::string& path) {
  // A file that exists but does not parse is an error and is not replaced: a new key would mean a
  // new peer ID, and the addresses members already hold end in the old one.
  if (FileExists(path)) {
    EMB_TRY(data, ReadFile(path));
    auto key = p2p::crypto::UnmarshalPrivateKey(AsBytes(data));
    if (!key) return Fail(key.error().Wrap("relay key " + path));
    return *key;
  }
  EMB_TRY(key, p2p::crypto::PrivateKey::GenerateEd25519());
  Bytes raw = key.Marshal();
  EMB_CHECK(WriteFile(path, AsString(raw), 0600));
  return key;
}

}  // namespace

Result<std::unique_ptr<EmbeddedRelay>> EmbeddedRelay::Start(asio::any_io_executor ex, const std::string& key_path,
                                                            uint16_t port, const std::string& public_host,
                                                            std::shared_ptr<StoreThread> members,
                                                            std::vector<asio::any_io_executor> loops) {
  EMB_TRY(key, LoadOrCreateKey(key_path));
  EMB_TRY(listen, p2p::Multiaddr::Parse("/ip4/0.0.0.0/tcp/" + std::to_string(port)));
  p2p::HostConfig cfg;
  cfg.identity = key;
  cfg.listen_addrs = {listen};
  cfg.agent_version = "emberlane-coordinator";
  cfg.conn_executors = std::move(loops);
  auto host = p2p::Host::Create(std::move(ex), std::move(cfg));
  if (!host) return Fail(host.error().Wrap("relay"));
  auto r = std::unique_ptr<EmbeddedRelay>(new EmbeddedRelay());
  r->host_ = *host;
  p2p::relay::ServerConfig rcfg;
  rcfg.limits.circuit_data = 0;
  rcfg.limits.circuit_duration = std::chrono::seconds(0);
  // A network's members all sit behind it; the per-IP cap only guards
  // against one address holding every slot.
  rcfg.limits.max_reservations = 4096;
  rcfg.limits.max_reservations_per_ip = 256;
  rcfg.limits.max_circuits = 4096;
  rcfg.limits.max_circuits_per_peer = 256;
  rcfg.limits.buffer_size = 64 * 1024;
  if (members) {
    rcfg.admit_async = [members](p2p::PeerId peer) -> awaitable<bool> {
      std::string id = peer.ToString();
      // The ID is captured by value because the lookup is handed to the store thread.
      auto lookup = [id](Store& s) { return s.IsMember(id); };
      auto r = co_await members->Run(std::move(lookup));
      // A failed lookup refuses the peer, just as an unknown ID does.
      co_return r && *r;
    };
  }
  r->hop_ = p2p::relay::Server::Attach(r->host_, std::move(rcfg));
  // localhost is not advertised, since on a member's machine it would name that machine.
  if (public_host != "localhost" && !public_host.empty()) r->public_host_ = public_host;
  return r;
}

EmbeddedRelay::~EmbeddedRelay() { Close(); }

void EmbeddedRelay::Evict(const std::string& peer_id) {
  auto peer = p2p::PeerId::Decode(peer_id);
  // Text that does not decode as a peer ID is ignored.
  if (peer) hop_->Evict(*peer);
}

void EmbeddedRelay::Close() {
  if (host_) host_->Close();
}

api::AddrInfo EmbeddedRelay::Info() const {
  api::AddrInfo info;
  info.peer_id = host_->ID().ToString();
  std::vector<std::string> addrs;
  auto peer = p2p::Multiaddr::ForPeer(host_->ID());
  auto add = [&](const p2p::Multiaddr& a) {
    std::string text = (peer ? a.Encapsulate(*peer) : a).ToString();
    // The first occurrence stays, so the public address keeps its place at the front when the host
    // reports the same one.
    if (std::find(addrs.begin(), addrs.end(), text) == addrs.end()) addrs.push_back(std::move(text));
  };
  auto listen = host_->ListenAddrs();
  if (!public_host_.empty() && !listen.empty()) {
    // The port comes from the bound address, so a port given as 0 is advertised as the one
    // actually picked.
    auto tcp_port = listen.front().ValueForProtocol(p2p::ma::kTcp);
    // A host named relay on port 4001 becomes /dns/relay/tcp/4001; a colon can only mean IPv6
    // here, as the value carries no port.
    std::string proto = ParseIPv4(public_host_) ? "ip4" : public_host_.find(':') != std::string::npos ? "ip6" : "dns";
    if (tcp_port) {
      if (auto a = p2p::Multiaddr::Parse("/" + proto + "/" + public_host_ + "/tcp/" + *tcp_port)) add(*a);
    }
  }
  // Any peer ID is stripped first because add appends it, and the duplicate check compares the
  // finished texts.
  for (const auto& a : host_->Addrs()) add(a.WithoutPeerId());
  info.addrs = std::move(addrs);
  return info;
}

}  // namespace emberlane::coordinator
