// Feeds arbitrary bytes as a server's side of an HTTP/2 connection to a
// client with one request in flight, then ends the stream. Nothing may
// crash or hang; the response, if one comes, never carries more body bytes
// than arrived.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "net/httpclient/http2.h"
#include "net/netio/pipe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  using namespace halvern::httpclient;
  auto [client, server] = netio::Pipe(size + (1 << 20));
  Result<std::shared_ptr<http2::ClientConn>> cc = http2::ClientConn::New(client);
  if (!cc.ok()) return 0;
  if (size > 0) (void)server->Write(std::span<const uint8_t>(data, size));
  (void)server->CloseWrite();
  Result<Request> req = NewRequest(Background(), "GET", "http://fuzz/");
  if (!req.ok()) return 0;
  Result<Response> res = (*cc)->RoundTrip(*req);
  if (res.ok()) {
    std::vector<uint8_t> buf(4096);
    size_t total = 0;
    for (Result<size_t> n = res->body->Read(buf); n.ok(); n = res->body->Read(buf)) total += *n;
    if (total > size) abort();
  }
  return 0;
}
