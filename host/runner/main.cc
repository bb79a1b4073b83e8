// The Velmora app host, until there is one: prints the version and points to
// what can be run today.
#include <cstdio>
#include <optional>

#include "util/cli/cli.h"
#include "version/version.h"

int main(int argc, char** argv) {
  halvern::cli::Parser p("velmora", "Stands in for the Velmora app host: prints the version and what works today.");
  if (std::optional<int> exit = p.Parse(argc, argv)) return *exit;
  std::printf("Velmora %s\n\n%s\n\n", halvern::version::Long().c_str(), halvern::version::String().c_str());
  std::printf(
      "There is no app host yet; this program stands in for it. What works today:\n"
      "the mesh engine joins a corvnet through the local coordination server\n"
      "(devnet-control) and relay (devnet-zuzu), which scripts/run starts, and\n"
      "carries traffic between nodes, directly or through the relay.\n"
      "\n"
      "  scripts/run --mesh-demo   as root: two nodes in network namespaces reach\n"
      "                            each other by name and carry SSH through a\n"
      "                            port forward\n"
      "  velmora-host --help       one node driven by line commands: status, peers,\n"
      "                            ping, exit nodes, routes, files, port forwards,\n"
      "                            the local proxy\n");
  return 0;
}
