// Decodes arbitrary bytes as an update file of the file store: what decodes
// re-encodes stably, and the store reads the same bytes from disk (hash
// check, purge mark, scan) without harm.
#include <cstddef>
#include <cstdint>
#include <fstream>

#include "qka/aum_test_util.h"
#include "qka/chonk.h"
#include "qka/qka_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::qka;
  static const testutil::ScopedTempDir dir;  // removed at exit
  static const std::shared_ptr<FS> store = *ChonkDir(dir.path() + "/chonk");

  const auto info = testutil::CheckStableEncoding<fsHashInfo>({data, size});
  AUMHash name;
  if (info && info->AUM) {
    (void)info->AUM->StaticValidate();
    name = info->AUM->Hash();
  }
  const std::string path = store->filename(name);
  std::filesystem::create_directories(path.substr(0, path.rfind('/')));
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)store->AUM(name);
  (void)store->CommitTime(name);
  (void)store->Heads();
  const AUMHash purge[] = {name};
  (void)store->PurgeAUMs(purge);
  (void)store->RemoveAll();
  return 0;
}
