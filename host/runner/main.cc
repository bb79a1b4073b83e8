// The Velmora app host. The mesh engine is not wired in yet; this prints the
// version and what the build offers so far.
#include <cstdio>

int main() {
  std::printf("Velmora %s\n", VELMORA_VERSION);
  std::printf(
      "This build contains the engine's foundation libraries and their tests only.\n"
      "It cannot join a corvnet yet: there is no engine, app host or UI to start.\n");
  return 0;
}
