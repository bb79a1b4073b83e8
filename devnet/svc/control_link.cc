/*
 * Opens TCP connections to devnet-control and runs single HTTP/1.1 exchanges with its admin API.
 * Each admin call dials anew, writes one request, reads until the peer closes, then splits the
 * reply into status and body. No connection is kept between calls.
 */
#include "devnet/svc/control_link.h"

#include <charconv>
#include <cstdint>
#include <span>

#include "base/sprintf.h"
#include "net/netio/socket.h"
#include "runtime/context.h"

namespace halvern::svc {
namespace {

// The timeout covers connecting only; callers set their own limits on the connection they get.
Result<std::shared_ptr<netio::Conn>> Dial(const netip::AddrPort& to) {
  auto [ctx, cancel] = WithTimeout(Background(), kControlCallLimit);
  Result<std::shared_ptr<netio::Conn>> c = netio::DialTCP(ctx, to);
  cancel();
  return c;
}

}  // namespace

Result<std::shared_ptr<netio::Conn>> ControlLink::DialHTTP() const { return Dial(http); }

Result<std::pair<int, std::string>> ControlLink::Admin(const std::string& method, const std::string& path,
                                                       const std::string& body) const {
  HV_ASSIGN_OR_RETURN(std::shared_ptr<netio::Conn> c, Dial(admin));
  const Time deadline = Time::Now().Add(kControlCallLimit);
  (void)c->SetReadDeadline(deadline);
  (void)c->SetWriteDeadline(deadline);
  // "Connection: close" matters: the loop below takes the end of the stream as the end of the
  // reply.
  const std::string req = Sprintf(
      "%s %s HTTP/1.1\r\nHost: devnet-control\r\nAuthorization: Bearer %s\r\nContent-Type: application/json\r\n"
      "Content-Length: %d\r\nConnection: close\r\n\r\n%s",
      method, path, admin_token, body.size(), body);
  if (Result<size_t> w = c->Write(std::span(reinterpret_cast<const uint8_t*>(req.data()), req.size())); !w.ok()) {
    (void)c->Close();
    return Errorf("devnet-control admin: %v", w.error());
  }
  std::string reply;
  uint8_t buf[16 << 10];
  for (;;) {
    Result<size_t> n = c->Read(buf);
    if (!n.ok() || *n == 0) break;
    reply.append(reinterpret_cast<const char*>(buf), *n);
    if (reply.size() > (8 << 20)) break;
  }
  (void)c->Close();
  const size_t head_end = reply.find("\r\n\r\n");
  int status = 0;
  // In "HTTP/1.1 200 OK" characters 9 to 11 are the status. The first two tests guarantee at least
  // 13 bytes, so the pointers stay inside the reply.
  if (head_end == std::string::npos || reply.compare(0, 9, "HTTP/1.1 ") != 0 ||
      std::from_chars(reply.data() + 9, reply.data() + 12, status).ec != std::errc()) {
    return Errorf("devnet-control admin %s %s: no complete reply", method, path);
  }
  return std::pair(status, reply.substr(head_end + 4));
}

}  // namespace halvern::svc
