// The coordinator's HTTP API as a client on the network reaches it: the
// input is written as it is to a running server (HTTP parser, routing,
// authentication, the join, directory, announce and event handlers, and a
// real database). The server knows an invite "fuzz-invite" and a member
// with the token "fuzz-member", so the seeds reach past the checks.
#include <cstdlib>
#include <filesystem>

#include "common/runtime.h"
#include "coordinator/server.h"
#include "coordinator/sqlite_store.h"
#include "coordinator/store_thread.h"
#include "fuzz/fuzz.h"
#include "fuzz/loopback_client.h"

using namespace emberlane;
using namespace emberlane::coordinator;

namespace {

struct Fixture {
  Runtime rt{1};
  std::shared_ptr<StoreThread> store;
  std::unique_ptr<Server> server;
  uint16_t port = 0;

  Fixture() {
    char dir[] = "/tmp/emberlane-fuzz-XXXXXX";
    fuzz::Check(::mkdtemp(dir) != nullptr);
    auto st = OpenSqliteStore(std::string(dir) + "/coordinator.db");
    fuzz::Check(st.has_value());
    store = std::make_shared<StoreThread>(std::move(*st));
    auto ok = RunBlocking(rt.executor(), store->Run([](Store& s) -> Result<void> {
      if (auto r = s.CreateInvite(HashToken("fuzz-invite"), InviteTerms{"home", 1000000, 0}, 1); !r) return r;
      JoinRecord j{HashToken("fuzz-invite"), "12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA",
                   "CAESIDKJx3Ik9Tw1lv9yA4EfS3V79A0W0vH1A0yS2hN4S4wF", HashToken("fuzz-member"), 1};
      auto joined = s.Join(j);
      if (!joined) return Fail(joined.error());
      return Result<void>{};
    }));
    fuzz::Check(ok.has_value());
    ServerOptions opts;
    opts.listen = "127.0.0.1:0";
    opts.io_timeout = std::chrono::milliseconds(2000);
    opts.keepalive = std::chrono::milliseconds(50);
    opts.join_limit = RateLimit{1000000000, std::chrono::milliseconds(1)};
    opts.clock = [] { return int64_t{1000}; };
    auto s = Server::Start(rt.executor(), std::move(opts), store, [] {
      return api::AddrInfo{"12D3KooWD3eckifWpRn9wQpMG9R9hX3sD158z7EqHWmweQAJU5SA", std::vector<std::string>{}};
    });
    fuzz::Check(s.has_value());
    server = std::move(*s);
    port = server->endpoint().port();
  }
};

Fixture& F() {
  static Fixture* f = new Fixture();  // lives to the end of the process
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::SendToLoopback(F().port, ByteSpan(data, size));
  return 0;
}
