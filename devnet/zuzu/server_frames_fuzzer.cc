// Runs a relay session on arbitrary client bytes: no crash and no hang. The
// first input byte chooses between the bytes as the whole stream (the
// client-info frame is fuzzed) and a valid handshake followed by the bytes
// as frames.
#include <cstddef>
#include <cstdint>

#include "devnet/zuzu/server.h"
#include "net/netio/pipe.h"
#include "zuzu/info.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  if (size == 0) return 0;
  static const key::NodePrivate server_key = key::NewNode();
  static const key::NodePrivate client_key = key::NewNode();
  std::vector<uint8_t> stream;
  if (data[0] & 1) {
    const std::string json = zuzu::ClientInfo{.version = 2}.MarshalJSON();
    std::vector<uint8_t> payload;
    client_key.Public().AppendTo(payload);
    const auto sealed = client_key.SealTo(server_key.Public(), {reinterpret_cast<const uint8_t*>(json.data()), json.size()});
    payload.insert(payload.end(), sealed.begin(), sealed.end());
    const uint32_t n = static_cast<uint32_t>(payload.size());
    stream = {static_cast<uint8_t>(zuzu::FrameType::kClientInfo), static_cast<uint8_t>(n >> 24),
              static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    stream.insert(stream.end(), payload.begin(), payload.end());
  }
  stream.insert(stream.end(), data + 1, data + size);

  // Room for every answer the server writes, so it never waits for a reader.
  auto [server_end, client_end] = netio::Pipe(stream.size() * 4 + (1 << 20));
  if (!client_end->Write(stream).ok()) return 0;
  client_end->CloseWrite();
  devzuzu::Server server(server_key, {});
  (void)server.Accept(server_end, std::make_shared<zuzu::BufReader>(server_end, zuzu::kBufferSize));
  return 0;
}
