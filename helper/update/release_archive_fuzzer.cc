#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "helper/update/owned_fd.h"
#include "helper/update/release_archive.h"

// Any bytes as a release archive, unpacked into a scratch folder: nothing
// crashes, and whatever is left there is a file, a folder or a link that
// stays inside.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  using velmora::helper::update::OwnedFd;
  static const fs::path scratch = fs::temp_directory_path() / ("release-archive-fuzz-" + std::to_string(getpid()));
  fs::remove_all(scratch);
  fs::create_directories(scratch / "out");
  OwnedFd bytes(memfd_create("fuzz", MFD_CLOEXEC));
  if (write(bytes.get(), data, size) != static_cast<ssize_t>(size)) return 0;
  OwnedFd out(open((scratch / "out").c_str(), O_RDONLY | O_DIRECTORY));
  velmora::helper::update::ArchiveLimits limits{.max_bytes = 1 << 20, .max_entries = 200};
  (void)velmora::helper::update::UnpackRelease(bytes.get(), out.get(), limits);
  for (const auto& e : fs::recursive_directory_iterator(scratch / "out")) {
    const fs::path rel = fs::relative(e.path(), scratch / "out");
    if (e.is_symlink()) {
      if (!velmora::helper::update::LinkStaysInside(rel.string(), fs::read_symlink(e.path()).string())) {
        __builtin_trap();
      }
    } else if (!e.is_regular_file() && !e.is_directory()) {
      __builtin_trap();
    }
  }
  if (fs::exists(scratch / "x")) __builtin_trap();
  return 0;
}
