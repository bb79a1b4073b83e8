// Feeds a request stream to our server in a temporary folder. The first
// byte picks the write mode; INIT is sent for the input, so that every byte
// after it reaches the request handling.
//
// Unrestricted writing would let an input change any file of the machine
// (the fuzzer's own corpus, other checkouts), so only the read-only and the
// beneath-a-folder modes run here; the latter is the one that must hold
// against hostile paths. Its folder holds a link that leads out.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "platform/fuzzing/max_len.h"
#include "platform/sftp/fuzz_stream_test_util.h"
#include "platform/sftp/server.h"
#include "platform/sftp/wire.h"

namespace {

using namespace halvern::sftp;

std::string g_root;  // the temporary folder

void MakeTree(const std::string& root) {
  namespace fs = std::filesystem;
  fs::create_directories(root + "/inbox/sub");
  fs::create_directories(root + "/outside");
  std::error_code ec;
  fs::create_directory_symlink(root + "/outside", root + "/inbox/out", ec);
  FILE* f = std::fopen((root + "/inbox/f").c_str(), "w");
  if (f != nullptr) {
    std::fputs("content", f);
    std::fclose(f);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  halvern::fuzzing::DefaultMaxLen(argc, argv, 16384);
  char tmpl[] = "/tmp/sftp-fuzz-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  g_root = tmpl;
  MakeTree(g_root);
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string inbox = g_root + "/inbox";
  ServerOptions o;
  o.working_dir = inbox;
  o.write = data[0] & 1 ? WritePolicy::ReadOnly() : WritePolicy::Beneath(inbox);
  Bytes in = PacketWriter(PacketType::kInit).U32(kProtocolVersion).Finish();
  in.insert(in.end(), data + 1, data + size);
  testing::InputStream stream(in);
  (void)Serve(stream, o);
  return 0;
}
