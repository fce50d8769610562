/*
 * Brings up the layer-3 mesh: a router is built on a kernel TUN device, the mesh ties it to the
 * node, and its run loop is spawned before members are dialled. The directory is then read once,
 * and the other members are connected and routed one after another on the calling thread. A member
 * that fails is skipped, so one bad entry does not stop the rest.
 */
#include "emberlane/mesh.h"

#include <boost/asio/strand.hpp>

#include "client/mesh.h"
#include "common/log.h"
#include "common/tasks.h"
#include "overlay/router.h"
#include "overlay/tun.h"

namespace emberlane::cmd {

namespace {
// The directory request that lists the members to route.
constexpr std::chrono::seconds kMeshDirectoryTimeout{20};
}  // namespace

std::shared_ptr<client::Mesh> StartMesh(Runtime& runtime, TaskGroup& tasks, const Context& ctx,
                                        const std::shared_ptr<client::Node>& node, const client::Identity& id,
                                        client::Coordinator& coord) {
  auto dev = overlay::NewKernelDevice(runtime.executor(), kMeshMTU);
  if (!dev) log::Fatalf("mesh: %s (need root for the TUN device?)", dev.error().message().c_str());
  auto router = overlay::Router::NewRouter(*dev);
  auto mesh = client::Mesh::EnableMesh(node, router);

  // The coroutine takes the mesh and context as parameters, not captures: parameters live in its
  // frame, while captures would die with the temporary lambda.
  tasks.Spawn(asio::make_strand(runtime.executor()), "mesh", [](std::shared_ptr<client::Mesh> m, Context c) -> awaitable<void> {
    (void)co_await m->Run(std::move(c));
  }(mesh, ctx));

  // The time limit covers only the directory request; the connections below run under ctx itself.
  auto [dctx, cancel] = Context::WithTimeout(ctx, kMeshDirectoryTimeout);
  auto dir = coord.Directory(dctx);
  cancel();
  if (!dir) {
    log::Printf("mesh: directory: %s", dir.error().message().c_str());
    // The mesh is returned running, but without the member routes.
    return mesh;
  }
  const std::string self = id.PeerID().ToString();
  for (const auto& m : dir->members.value_or(std::vector<api::MemberInfo>{})) {
    if (m.peer_id == self) continue;
    auto peer = p2p::PeerId::Decode(m.peer_id);
    if (!peer) continue;
    boost::system::error_code ec;
    auto vip = boost::asio::ip::make_address(m.virtual_ip, ec);
    // Checked before connecting, so no connection is opened to a member whose address cannot be
    // routed.
    if (ec) continue;
    if (auto r = client::ConnectToMember(ctx, *node, coord, *peer); !r) {
      log::Printf("mesh: connect %s: %s", m.peer_id.c_str(), r.error().message().c_str());
      continue;
    }
    mesh->AddPeer(*peer, vip);
    for (const auto& text : m.subnets.value_or(std::vector<std::string>{})) {
      auto prefix = Prefix::Parse(text);
      // Drops only this subnet; the member's other routes stay.
      if (!prefix) continue;
      mesh->AddPeerSubnets(*peer, {*prefix});
    }
  }
  log::Printf("mesh up on %s \u2014 assign it to the TUN iface and route 100.64.0.0/10",
              coord.Membership().virtual_ip.c_str());
  return mesh;
}

}  // namespace emberlane::cmd
