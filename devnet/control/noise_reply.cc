/*
 * Reads a request body up to a limit, and sends a status, headers and body as one finished answer,
 * with errors going through the same path.
 */
#include "devnet/control/noise_reply.h"

#include <cstdint>

#include "net/netio/conn.h"

namespace halvern::devcontrol {

Result<std::string> ReadBody(httpapi::Body& body, size_t max) {
  std::string out;
  uint8_t buf[16 << 10];
  for (;;) {
    Result<size_t> n = body.Read(buf);
    if (!n.ok()) {
      if (Is(n.error(), netio::ErrEOF())) return out;
      return n.error();
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
    // Checked after the append, so out can pass max by up to one 16 KiB read before the error;
    // exactly max bytes are accepted.
    if (out.size() > max) return Error::New("request body too large");
  }
}

void Reply(http2serve::ResponseWriter& w, int status, std::string_view content_type, std::string_view body) {
  httpapi::Header h;
  if (!content_type.empty()) h.Set("Content-Type", std::string(content_type));
  (void)w.WriteHeader(status, h);
  if (!body.empty()) (void)w.Write(body);
  (void)w.End();
}

void ReplyError(http2serve::ResponseWriter& w, int status, std::string_view msg) {
  Reply(w, status, "text/plain; charset=utf-8", std::string(msg) + "\n");
}

}  // namespace halvern::devcontrol
