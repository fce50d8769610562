// The mesh start-up of `emberlane up -mesh`.
#pragma once

#include <memory>

#include "client/coord/coordinator.h"
#include "client/coord/identity.h"
#include "client/mesh.h"
#include "client/node/node.h"
#include "client/coord/state.h"
#include "common/context.h"
#include "common/runtime.h"
#include "common/tasks.h"

namespace emberlane::cmd {

// The MTU the mesh asks for when it creates the TUN device.
inline constexpr int kMeshMTU = 1280;

// Creates the TUN device (fatal when it cannot), starts the router as a
// task of tasks and routes every member of the directory that can be
// connected: its virtual IP and its advertised subnets. Blocking; returns
// the mesh once the routes are installed. The router runs until ctx ends or
// tasks is closed.
std::shared_ptr<client::Mesh> StartMesh(Runtime& runtime, TaskGroup& tasks, const Context& ctx,
                                        const std::shared_ptr<client::Node>& node, const client::Identity& id,
                                        client::Coordinator& coord);

}  // namespace emberlane::cmd
