// A state file of any content left where the DNS backend looks at start: it
// is removed, and resolv.conf is changed only when it held our exact text
// and the file named it with a good original.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "helper/net/file_dns.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace fs = std::filesystem;
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/dnsstatefuzz.XXXXXX";
    return fs::path(mkdtemp(tmpl));
  }();
  const fs::path conf = dir / "resolv.conf", state = dir / "saved.json";
  const std::string before = "nameserver 192.0.2.1\n";
  std::ofstream(conf, std::ios::trunc) << before;
  {
    std::ofstream out(state, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  fs::permissions(state, fs::perms::owner_read | fs::perms::owner_write);
  velmora::helper::net::FileDns({conf.string(), state.string(), [](const std::string&) {}}).Recover();
  std::ifstream in(conf);
  const std::string after((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The text above is not ours, so it must stay whatever the file said.
  if (fs::exists(state) || after != before) std::abort();
  return 0;
}
