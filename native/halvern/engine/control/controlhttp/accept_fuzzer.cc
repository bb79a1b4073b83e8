// Feeds request heads to the upgrade's checks. Nothing may crash; a head
// that passes is a POST with the exact Upgrade value whose handshake header
// is the canonical Base64 of the 101 bytes it yields; one that fails gets a
// 400 answer with the reason.
#include <fuzzer/FuzzedDataProvider.h>
#include <sodium.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "control/controlhttp/constants.h"
#include "control/controlhttp/server.h"
#include "net/netio/pipe.h"

namespace halvern::controlhttp {
namespace {

void CheckAccept(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  abort();
}

}  // namespace
}  // namespace halvern::controlhttp

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  using namespace halvern::controlhttp;
  static const key::MachinePrivate& server_key = *new key::MachinePrivate(key::NewMachine());
  FuzzedDataProvider in(data, size);
  httpapi::Request head;
  head.method = in.ConsumeBool() ? "POST" : in.ConsumeRandomLengthString(8);
  head.header.Set("Upgrade", in.ConsumeBool() ? std::string(kUpgradeHeaderValue) : in.ConsumeRandomLengthString(32));
  const std::string b64 = in.ConsumeRemainingBytesAsString();
  if (!b64.empty()) head.header.Set(kHandshakeHeaderName, b64);

  Result<controlbase::InitiationMessage> init = ParseUpgradeRequest(head);
  if (init.ok()) {
    CheckAccept(head.method == "POST", "accepted another method");
    CheckAccept(head.header.Get("Upgrade") == kUpgradeHeaderValue, "accepted another Upgrade value");
    char again[256];
    sodium_bin2base64(again, sizeof again, init->data(), init->size(), sodium_base64_VARIANT_ORIGINAL);
    CheckAccept(b64 == again, "the handshake header is not the canonical Base64 of what it gave");
    return 0;
  }
  auto [client, server] = netio::Pipe(1 << 16);
  Result<std::shared_ptr<controlbase::Conn>> conn = AcceptUpgrade(Background(), server, head, server_key, "");
  CheckAccept(!conn.ok(), "AcceptUpgrade accepted what the checks refused");
  std::string got;
  uint8_t buf[256];
  for (Result<size_t> n = client->Read(buf); n.ok(); n = client->Read(buf))
    got.append(reinterpret_cast<char*>(buf), *n);
  CheckAccept(got.starts_with("HTTP/1.1 400 Bad Request\r\n"), "no 400 answer");
  CheckAccept(got.ends_with(init.error().Message() + "\n"), "the answer does not give the reason");
  return 0;
}
