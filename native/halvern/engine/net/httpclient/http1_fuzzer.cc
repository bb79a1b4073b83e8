// Feeds arbitrary bytes as a server's answer to the response reader: the
// head, then the body streamed to its end with small reads. Nothing may
// crash; the connection is released at most once; a body never yields more
// bytes than arrived; bytes handed back after an upgrade, followed by what
// the connection still holds, are the tail of what arrived.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/httpclient/http1.h"
#include "net/netio/pipe.h"

namespace halvern::httpclient {
namespace {

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  abort();
}

}  // namespace
}  // namespace halvern::httpclient

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  using namespace halvern::httpclient;
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);

  auto [client, server] = netio::Pipe(reply.size() + 1);
  if (!reply.empty()) (void)server->Write(reply);
  (void)server->CloseWrite();

  http1::ReadOptions opts;
  opts.head = flags & 1;
  opts.tunnel = flags & 2;
  opts.max_header_bytes = (flags & 4) ? 64 : 1 << 16;
  int releases = 0;
  Result<Response> res = http1::ReadResponse(client, opts, [&](bool) { ++releases; });
  if (!res.ok()) {
    Check(releases == 0, "released after a failed head");
    return 0;
  }
  if (res->upgraded) {
    std::string after = res->upgraded_buffered;
    uint8_t rest[256];
    for (Result<size_t> n = res->upgraded->Read(rest); n.ok(); n = res->upgraded->Read(rest)) {
      after.append(reinterpret_cast<const char*>(rest), *n);
    }
    Check(reply.ends_with(after), "buffered and later bytes are not the tail of the input");
    Check(releases == 0, "an upgraded connection was released");
    return 0;
  }
  size_t total = 0;
  uint8_t buf[7];
  while (true) {
    Result<size_t> n = res->body->Read(buf);
    if (!n.ok()) break;
    Check(*n > 0, "empty read");
    total += *n;
    Check(total <= reply.size(), "more body than input");
  }
  res->body->Close();
  Check(releases == 1, "not released exactly once");
  return 0;
}
