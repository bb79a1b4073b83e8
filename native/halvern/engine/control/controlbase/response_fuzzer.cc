// Feeds arbitrary bytes as the server's answer to a client's handshake.
// Nothing may crash, and the continuation reads exactly the answer's bytes:
// 3 for a header it refuses, 3 + L for a refusal of L bytes, 51 for a
// response; whatever follows stays in the stream.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "control/controlbase/handshake.h"
#include "net/netio/pipe.h"

namespace halvern::controlbase {
namespace {

void CheckResponse(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  abort();
}

const key::MachinePrivate& FuzzClientKey() {
  static const key::MachinePrivate& k = *new key::MachinePrivate(key::NewMachine());
  return k;
}

}  // namespace
}  // namespace halvern::controlbase

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  using namespace halvern::controlbase;
  static const key::MachinePublic server = key::NewMachine().Public();
  const std::string answer(reinterpret_cast<const char*>(data), size);
  auto [client, peer] = netio::Pipe(size + 1);
  if (size > 0) (void)peer->Write(answer);
  (void)peer->CloseWrite();

  Result<ClientInitiation> init = ClientDeferred(FuzzClientKey(), server, 148);
  CheckResponse(init.ok(), "ClientDeferred failed");
  Result<Handshake> hs = init->continuation.Complete(Background(), *client);

  std::string rest;
  uint8_t buf[512];
  for (Result<size_t> n = client->Read(buf); n.ok(); n = client->Read(buf))
    rest.append(reinterpret_cast<char*>(buf), *n);
  CheckResponse(answer.ends_with(rest), "the stream's tail is not the input's");
  const size_t consumed = size - rest.size();
  if (size >= 3 && data[0] == kMsgTypeError) {
    const size_t len = size_t(data[1]) << 8 | data[2];
    CheckResponse(consumed == std::min(size, 3 + len), "a refusal was not read exactly");
  } else if (size >= 3 && data[0] == kMsgTypeResponse && (size_t(data[1]) << 8 | data[2]) == 48) {
    CheckResponse(consumed == std::min<size_t>(size, kResponseSize), "a response was not read exactly");
  } else {
    CheckResponse(consumed == std::min<size_t>(size, 3), "more than a refused header was read");
  }
  CheckResponse(!hs.ok(), "an answer nobody could make was accepted");
  return 0;
}
