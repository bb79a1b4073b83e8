// Reads arbitrary XdndDirectSave0 property texts as a drop target may
// write them: never a crash, and whatever is taken is a local file whose
// name is one path segment in an absolute folder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/ui/files/xds_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string uri(reinterpret_cast<const char*>(data), size);
  const std::optional<velmora::files::XdsTarget> t = velmora::files::ParseXdsUri(uri, "nodea");
  if (!t) return 0;
  if (t->folder.empty() || t->folder.front() != '/') abort();
  if (t->name.empty() || t->name == "." || t->name == ".." || t->name.find('/') != std::string::npos) abort();
  if (t->folder.find('\0') != std::string::npos || t->name.find('\0') != std::string::npos) abort();
  return 0;
}
