// Feeds arbitrary bytes to a frame client as its server's stream: no crash,
// every Recv returns a message or an error, and once it has failed it keeps
// returning that error.
#include <cstddef>
#include <cstdint>

#include "base/check.h"
#include "net/netio/pipe.h"
#include "zuzu/client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  static const key::NodePrivate client_key = key::NewNode();
  static const key::NodePublic server_key = key::NewNode().Public();
  auto [client_end, server_end] = netio::Pipe(size + (64 << 10));
  // The first byte picks whether the greeting comes from the stream.
  const bool known_key = size > 0 && data[0] & 1;
  if (size > 0 && !server_end->Write(std::span<const uint8_t>(data + 1, size - 1)).ok()) return 0;
  server_end->CloseWrite();
  auto c = zuzu::Client::New(client_key, client_end, std::make_shared<zuzu::BufReader>(client_end, zuzu::kBufferSize),
                             std::make_shared<zuzu::BufWriter>(client_end, zuzu::kBufferSize), {},
                             {.server_pub = known_key ? server_key : key::NodePublic()});
  if (!c.ok()) return 0;
  for (;;) {
    Result<zuzu::ReceivedMessage> m = (*c)->Recv();
    if (m.ok()) continue;
    HV_CHECK((*c)->Recv().error() == m.error(), "a receive error is permanent");
    return 0;
  }
}
