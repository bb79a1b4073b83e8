// The Velmora app host. Nothing is wired in yet; this prints the version and
// says what the build offers so far.
#include <cstdio>

#include "version/version.h"

int main() {
  std::printf("Velmora %s\n\n%s\n\n", halvern::version::Long().c_str(), halvern::version::String().c_str());
  std::printf(
      "This build holds the mesh engine, the coordination client's registration\n"
      "and map session, and the local relay and coordination servers that\n"
      "scripts/run starts, each with its tests. It cannot join a corvnet yet:\n"
      "there is no local backend to run the client and the engine together.\n");
  return 0;
}
