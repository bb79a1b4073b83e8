// Feeds arbitrary bytes, in arbitrary pieces, to a server session whose
// handler answers at once. Nothing may crash; output stays bounded per
// take; once the session wants to close it stays so.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "net/http2serve/session.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  using namespace halvern::http2serve;
  if (size < 1) return 0;
  Options opts;
  opts.max_request_body_bytes = 64;
  opts.max_header_list_bytes = 256;
  opts.response_queue_bytes = 32;
  Result<std::shared_ptr<Session>> s = Session::New(
      opts, "fuzz",
      [](Request r, std::shared_ptr<ResponseWriter> w) {
        (void)w->Write(r.path);
        (void)w->End();
      },
      [] {});
  if (!s.ok()) return 0;
  const size_t piece = 1 + data[0] % 64;
  static const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  (void)(*s)->Receive(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(kPreface.data()), kPreface.size()));
  bool closing = false;
  for (size_t off = 1; off < size; off += piece) {
    const size_t n = std::min(piece, size - off);
    Error err = (*s)->Receive(std::span<const uint8_t>(data + off, n));
    std::string out = (*s)->TakeOutput(4096);
    if (out.size() > 4096 + 16384 + 9) abort();
    const bool wants = (*s)->WantsClose();
    if (closing && !wants) abort();
    closing = wants;
    if (err) break;
  }
  (*s)->Close();
  return 0;
}
