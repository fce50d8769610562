// What a WebSocket server sends once the upgrade is done, read through our
// connection the way the host reads it: frames of any opcode, length and
// fragmentation, control frames in between, close frames with any code and
// reason, and streams that stop anywhere. Reads must end in an error or end
// of stream, never hand out more bytes than came in, and never crash.
//
// Input: one byte for how many bytes each read of the transport returns
// (0: whatever is there), one for the size of our read buffer, then the
// server's bytes.
#include <boost/beast/_experimental/test/stream.hpp>

#include "fuzz/fuzz.h"
#include "p2p/transport/websocket_conn.h"

using namespace emberlane;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Mem = beast::test::stream;
using Conn = p2p::transport::ws::WsConn<Mem>;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  const size_t read_size = in.Byte();
  const size_t buf_size = in.Byte() % 64 + 1;
  const ByteSpan server_bytes = in.Rest();

  asio::io_context io;
  auto conn = std::make_shared<Conn>(nullptr, io);
  websocket::stream<Mem> server(io);
  conn->ws().next_layer().connect(server.next_layer());

  // The upgrade, both ends in memory.
  bool accepted = false, upgraded = false;
  server.async_accept([&](beast::error_code ec) { accepted = !ec; });
  conn->ws().async_handshake("localhost", "/", [&](beast::error_code ec) { upgraded = !ec; });
  io.run();
  fuzz::Check(accepted && upgraded);

  // From here on the server's side is raw bytes.
  beast::error_code ec;
  asio::write(server.next_layer(), asio::buffer(server_bytes.data(), server_bytes.size()), ec);
  fuzz::Check(!ec);
  server.next_layer().close();
  if (read_size != 0) conn->ws().next_layer().read_size(read_size);
  conn->Opened();

  size_t total = 0;
  bool ended = false;
  auto reader = [&]() -> awaitable<void> {
    std::vector<uint8_t> buf(buf_size);
    for (;;) {
      auto n = co_await conn->ReadSome(buf);
      if (!n) {
        // Once ended, it stays ended.
        auto again = co_await conn->ReadSome(buf);
        fuzz::Check(!again);
        break;
      }
      fuzz::Check(*n > 0 && *n <= buf.size());
      total += *n;
    }
    ended = true;
  };
  asio::co_spawn(io, reader(), asio::detached);
  io.restart();
  io.run();
  fuzz::Check(ended);
  // Payload never exceeds what the server sent.
  fuzz::Check(total <= server_bytes.size());
  conn->Close();
  io.restart();
  io.run();
  return 0;
}
