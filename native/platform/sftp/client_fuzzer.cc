// Feeds an answer stream to our client while one caller runs a fixed
// sequence of operations. The first byte picks the extensions the VERSION
// answer offers (none, or all with limits@openssh.com answered next).
#include <cstdint>
#include <memory>

#include "platform/fuzzing/max_len.h"
#include "platform/sftp/client.h"
#include "platform/sftp/fuzz_stream_test_util.h"
#include "platform/sftp/wire.h"

using namespace halvern;
using namespace halvern::sftp;

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzing::DefaultMaxLen(argc, argv, 65536);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  PacketWriter version(PacketType::kVersion);
  version.U32(kProtocolVersion);
  if (data[0] & 1) {
    for (std::string_view ext : {kExtPosixRename, kExtHardlink, kExtFsync, kExtLimits}) version.String(ext).String("1");
  }
  Bytes in = version.Finish();
  in.insert(in.end(), data + 1, data + size);
  auto stream = std::make_shared<testing::InputStream>(in);
  auto c = Client::Start(stream, ClientOptions{.max_inflight = 4});
  if (!c.ok()) return 0;
  Client& client = **c;
  (void)client.RealPath(".");
  (void)client.Stat("f");
  (void)client.ReadDir(".");
  (void)client.ReadLink("l");
  (void)client.RemoveAll("d");
  if (auto f = client.Open("f"); f.ok()) {
    uint8_t buf[64];
    (void)(*f)->ReadAt(buf, 0);
    (void)(*f)->CopyTo([](ByteView) { return Error(); });
    (void)(*f)->Close();
  }
  (void)client.Close();
  return 0;
}
