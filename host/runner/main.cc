// The Velmora app host. The mesh engine is not wired in yet; this prints the
// version and says what the build offers so far.
#include <cstdio>

#include "version/version.h"

int main() {
  std::printf("Velmora %s\n\n%s\n\n", halvern::version::Long().c_str(), halvern::version::String().c_str());
  std::printf(
      "This build holds the mesh engine's foundation only: the task runtime,\n"
      "wire records, keys, addresses, packets, the event bus, health and metrics,\n"
      "and the platform layers (WireGuard device, userspace TCP/IP stack) with\n"
      "their tests. It cannot join a corvnet yet: there is no engine to start.\n");
  return 0;
}
