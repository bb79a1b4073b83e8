/*
 * Feeds arbitrary bytes to Policy::Parse and, when they parse, compiles the policy for two fixed
 * nodes. Each packet filter then goes through the client's converter, and a conversion error or a
 * rule count that differs from the match count traps.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "devnet/control/policy.h"
#include "wgengine/filter/match.h"

using namespace halvern;

// Any text: an error or a policy whose compiled rules the client accepts.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto p = devcontrol::Policy::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!p.ok()) return 0;
  // One untagged dual-stack node and one tagged node advertising a subnet and an exit route.
  static const std::vector<devcontrol::PolicyNode> nodes = {
      {.addresses = {netip::MustParsePrefix("100.64.0.1/32"), netip::MustParsePrefix("fd7a:115c:a1e0::1/128")},
       .user_login = "a@example.com",
       .host_name = "a"},
      {.addresses = {netip::MustParsePrefix("100.64.0.2/32")},
       .user_login = "b@example.com",
       .tags = {"tag:x"},
       .host_name = "b",
       .advertised_routes = {netip::MustParsePrefix("10.0.0.0/8"), netip::MustParsePrefix("::/0")}},
  };
  for (const devcontrol::NodePolicy& np : (*p)->Compile(nodes)) {
    auto [matches, err] = filter::MatchesFromFilterRules(np.packet_filter);
    if (err || matches.size() != np.packet_filter.size()) __builtin_trap();
  }
  return 0;
}
