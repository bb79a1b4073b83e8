// Feeds arbitrary bytes as the start of a Noise connection's stream. Nothing
// may crash; every read after a failure fails the same way; without a
// payload the stream arrives unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "control/qv2021/early_payload.h"
#include "net/netio/pipe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  auto [client, server] = netio::Pipe(size + 1);
  if (size > 0) (void)server->Write(std::span<const uint8_t>(data, size));
  (void)server->CloseWrite();
  qv2021::Conn c(client, nullptr);
  std::string got;
  uint8_t buf[512];
  Result<size_t> n = c.Read(buf);
  for (; n.ok(); n = c.Read(buf)) got.append(reinterpret_cast<char*>(buf), *n);
  Result<size_t> again = c.Read(buf);
  if (again.ok()) abort();
  const bool magic = size >= 5 && data[0] == 0xff && data[1] == 0xff && data[2] == 0xff && data[3] == 'Q' && data[4] == 'V';
  if (!magic && size >= 9 && got != std::string(reinterpret_cast<const char*>(data), size)) abort();
  if (got.size() > size) abort();
  return 0;
}
