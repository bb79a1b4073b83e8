// Feeds initiations to the responder: arbitrary bytes, or (first byte odd) a
// valid initiation with the rest of the input XORed over it. Nothing may
// crash; a refusal is a type-3 message with one of the two texts, after
// which the stream ends; only the untouched initiation is accepted.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/controlbase/handshake.h"
#include "net/netio/pipe.h"

namespace halvern::controlbase {
namespace {

void CheckServer(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  abort();
}

struct FuzzKeys {
  key::MachinePrivate server = key::NewMachine();
  InitiationMessage valid{};
  FuzzKeys() {
    Result<ClientInitiation> init = ClientDeferred(key::NewMachine(), server.Public(), 148);
    CheckServer(init.ok(), "ClientDeferred failed");
    valid = init->message;
  }
};

}  // namespace
}  // namespace halvern::controlbase

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  using namespace halvern::controlbase;
  static const FuzzKeys& keys = *new FuzzKeys();
  if (size == 0) return 0;
  std::vector<uint8_t> init;
  bool untouched = false;
  if (data[0] % 2 == 1) {
    init.assign(keys.valid.begin(), keys.valid.end());
    for (size_t i = 1; i < size && i - 1 < init.size(); i++) init[i - 1] ^= data[i];
    untouched = std::equal(init.begin(), init.end(), keys.valid.begin());
  } else {
    init.assign(data + 1, data + size);
  }

  auto [client, server] = netio::Pipe(1 << 12);
  Result<std::shared_ptr<Conn>> conn = Server(Background(), server, keys.server, init);
  CheckServer(conn.ok() == untouched, "accepted a changed initiation, or refused the valid one");
  if (conn.ok()) {
    (*conn)->Close();
    return 0;
  }
  std::string got;
  uint8_t buf[64];
  for (Result<size_t> n = client->Read(buf); n.ok(); n = client->Read(buf))
    got.append(reinterpret_cast<char*>(buf), *n);
  const std::string version = std::string("\x03\x00\x1c", 3) + std::string(kRefuseVersion);
  const std::string handshake = std::string("\x03\x00\x11", 3) + std::string(kRefuseHandshake);
  CheckServer(got == version || got == handshake, "the refusal is not a type-3 message with a known text");
  return 0;
}
