/*
 * Takes an HTTP connection over for the control protocol: AcceptUpgrade gets the parsed request
 * head, lets ParseUpgradeRequest pull the client's first handshake message out of a header,
 * answers 101 and hands the connection to controlbase::Server. A request that doesn't qualify is
 * answered with 400 and its connection closed. The first message thus comes with the request,
 * before the 101 is sent.
 */
#include "control/controlhttp/server.h"

#include <sodium.h>

#include "base/sprintf.h"
#include "control/controlhttp/constants.h"
#include "net/netutil/conns.h"

namespace halvern::controlhttp {
namespace {

// The longest header value that can hold 101 bytes in padded Base64.
constexpr size_t kHandshakeBase64Size = (controlbase::kInitiationSize + 2) / 3 * 4;

void RespondBadRequest(netio::Conn& conn, const std::string& reason) {
  const std::string body = reason + "\n";
  (void)conn.Write(
      Sprintf("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: %d\r\n"
              "Connection: close\r\n\r\n%s",
              body.size(), body));
}

}  // namespace

Result<controlbase::InitiationMessage> ParseUpgradeRequest(const httpapi::Request& head) {
  if (head.method != "POST") return Errorf("method %q not allowed, want POST", head.method);
  const std::string upgrade = head.header.Get("Upgrade");
  if (upgrade != kUpgradeHeaderValue) return Errorf("unexpected Upgrade value %q", upgrade);
  const std::string b64 = head.header.Get(kHandshakeHeaderName);
  if (b64.empty()) return Errorf("no %s header", kHandshakeHeaderName);
  controlbase::InitiationMessage init;
  size_t n = 0;
  const char* end = nullptr;
  // With a non-null end pointer sodium_base642bin can stop at a foreign character without failing,
  // so end is compared too. The text length alone isn't enough: 136 characters ending in "=="
  // decode to 33 * 3 + 1 = 100 bytes, not 101.
  if (b64.size() != kHandshakeBase64Size ||
      sodium_base642bin(init.data(), init.size(), b64.data(), b64.size(), nullptr, &n, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != b64.data() + b64.size() || n != init.size()) {
    return Errorf("%s header is not Base64 of %d bytes", kHandshakeHeaderName, controlbase::kInitiationSize);
  }
  return init;
}

Result<std::shared_ptr<controlbase::Conn>> AcceptUpgrade(const Context& ctx, std::shared_ptr<netio::Conn> conn,
                                                         const httpapi::Request& head,
                                                         const key::MachinePrivate& server_key,
                                                         std::string read_past_head, uint16_t min_version) {
  Result<controlbase::InitiationMessage> init = ParseUpgradeRequest(head);
  if (!init.ok()) {
    RespondBadRequest(*conn, init.error().Message());
    conn->Close();
    return init.error();
  }
  const std::string answer =
      Sprintf("HTTP/1.1 101 Switching Protocols\r\nUpgrade: %s\r\nConnection: upgrade\r\n\r\n", kUpgradeHeaderValue);
  if (Result<size_t> w = conn->Write(answer); !w.ok()) {
    conn->Close();
    return Errorf("writing upgrade answer: %w", w.error());
  }
  // Bytes read along with the head already belong to the stream after the upgrade; they are put
  // back in front, or controlbase::Server would miss them.
  if (!read_past_head.empty()) conn = netutil::NewDrainBufConn(std::move(conn), std::move(read_past_head));
  return controlbase::Server(ctx, std::move(conn), server_key, *init, min_version);
}

}  // namespace halvern::controlhttp
