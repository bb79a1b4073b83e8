/*
 * Checks the refresh, the debug JSON and the adapters against each other through public functions
 * only. Attrs builds the attribute map to feed in, and On reads the result back through
 * AsDebugJSON, so a wrong row in the switch table shows up as a wrong name or a wrong count. The
 * tests refresh one Knobs several times in a row, because clearing what an earlier refresh set is
 * part of what they check.
 */
#include "control/controlknobs/controlknobs.h"

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "control/controlknobs/adapters.h"
#include "gtest/gtest.h"

namespace halvern::controlknobs {
namespace {

// Indexing the map creates the key with a default value, which is enough as only presence counts.
wire::Nullable<corvcfg::NodeCapMap> Attrs(const std::vector<std::string>& names) {
  corvcfg::NodeCapMap m;
  for (const std::string& n : names) m[corvcfg::nodecap::Cap(n)];
  return wire::Nullable<corvcfg::NodeCapMap>(std::move(m));
}

// The names of the boolean switches that are on.
std::set<std::string> On(const Knobs& k) {
  // OneCGNAT is left out, since it would otherwise appear among the boolean switches whenever it
  // is true.
  std::set<std::string> on;
  const nlohmann::ordered_json j = AsDebugJSON(&k);
  for (const auto& [name, v] : j.items()) {
    if (name != "OneCGNAT" && v == true) on.insert(name);
  }
  return on;
}

TEST(ControlKnobs, RefreshIsCompleteNotAdditive) {
  Knobs k;
  // Set by hand beforehand: the refresh below names neither attribute and must turn both off. The
  // unknown attribute must have no effect.
  k.DisableUPnP = true;
  k.PeerMTUEnable = true;
  UpdateFromNodeAttributes(&k, Attrs({"silent-disco", "one-cgnat?v=false", "unknown-attr"}));
  EXPECT_EQ(On(k), std::set<std::string>{"SilentDisco"});
  EXPECT_EQ(k.OneCGNAT.Load(), opt::NewBool(false));

  // The false form is listed first, yet true is expected: the outcome depends on which attribute
  // is tested first, not on the order given.
  UpdateFromNodeAttributes(&k, Attrs({"one-cgnat?v=false", "one-cgnat?v=true"}));
  EXPECT_TRUE(On(k).empty());
  EXPECT_EQ(k.OneCGNAT.Load(), opt::NewBool(true));

  // An absent map acts like an empty one, and OneCGNAT goes back to unset, not to false.
  UpdateFromNodeAttributes(&k, {});
  EXPECT_EQ(k.OneCGNAT.Load(), opt::Bool());
}

// Every attribute sets one switch of its own.
TEST(ControlKnobs, EachAttributeSetsItsOwnSwitch) {
  const std::vector<std::string> attrs = {
      "debug-disable-upnp", "randomize-client-port", "debug-always-stun", "disable-delta-updates",
      "peer-mtu-enable", "dns-forwarder-disable-tcp-retries", "silent-disco", "linux-netfilter?v=iptables",
      "linux-netfilter?v=nftables", "probe-udp-lifetime", "store-appc-routes", "user-dial-routes",
      "disable-split-dns-when-no-custom-resolvers", "disable-local-dns-override-via-nrpt",
      "disable-captive-portal-detection", "disable-skip-status-queue", "disable-hosts-file-updates",
      "force-register-zividezu-ipv4-only", "emit-runtime-metrics", "disable-udp-gro", "disable-udp-gso",
      "disable-tun-udp-gro", "disable-tun-tcp-gro", "never-gso-equal-tail", "cache-network-maps",
      "scope-quad100-macos"};
  // Gathers the switch each attribute turned on. If two attributes set the same switch, the set
  // ends up smaller than the list.
  std::set<std::string> seen;
  Knobs k;
  for (const std::string& a : attrs) {
    UpdateFromNodeAttributes(&k, Attrs({a}));
    std::set<std::string> on = On(k);
    // Exactly one also proves that the switch of the previous round was cleared.
    ASSERT_EQ(on.size(), 1u) << a;
    seen.insert(*on.begin());
  }
  EXPECT_EQ(seen.size(), attrs.size());
  // The loop shows that the switches are distinct but not which attribute belongs to which; this
  // pins one pair.
  UpdateFromNodeAttributes(&k, Attrs({"debug-always-stun"}));
  EXPECT_TRUE(k.ForceBackgroundSTUN);
}

TEST(ControlKnobs, DebugFormOfFreshKnobs) {
  Knobs k;
  nlohmann::ordered_json j = AsDebugJSON(&k);
  // 26 boolean switches plus OneCGNAT. The count below stays at 26 because a JSON null does not
  // compare equal to false.
  ASSERT_EQ(j.size(), 27u);
  int falses = 0;
  for (const auto& [name, v] : j.items()) falses += v == false;
  EXPECT_EQ(falses, 26);
  EXPECT_TRUE(j["OneCGNAT"].is_null());
  // rfind with position 0 can match only at the start, so this is a prefix test; it fixes OneCGNAT
  // in third place.
  EXPECT_EQ(j.dump().rfind(R"({"DisableUPnP":false,"RandomizeClientPort":false,"OneCGNAT":null,"ForceBackgroundSTUN")", 0), 0u);
  EXPECT_TRUE(AsDebugJSON(nullptr).is_null());
  UpdateFromNodeAttributes(nullptr, Attrs({"silent-disco"}));  // absent knobs: nothing
}

// The adapters are made before the refresh and must show its result, which a value copied at
// creation would not.
TEST(ControlKnobs, AdaptersReadTheSwitchesLive) {
  auto k = std::make_shared<Knobs>();
  std::shared_ptr<const dns::Knobs> d = DNSKnobs(k);
  std::function<bool()> upnp = DisableUPnPFunc(k);
  EXPECT_FALSE(d->ScopeQuad100OnMacOS() || d->DisableDNSForwarderTCPRetries() || upnp());
  UpdateFromNodeAttributes(k.get(), Attrs({"scope-quad100-macos", "dns-forwarder-disable-tcp-retries",
                                           "force-register-zividezu-ipv4-only",
                                           "disable-split-dns-when-no-custom-resolvers", "debug-disable-upnp"}));
  EXPECT_TRUE(d->ScopeQuad100OnMacOS() && d->DisableDNSForwarderTCPRetries() &&
              d->ForceRegisterZividEZUIPv4Only() && d->DisableSplitDNSWhenNoCustomResolvers() && upnp());
  // Both adapters must return something callable even without a Knobs.
  EXPECT_FALSE(DisableUPnPFunc(nullptr)());
  EXPECT_FALSE(DNSKnobs(nullptr)->ScopeQuad100OnMacOS());
}

}  // namespace
}  // namespace halvern::controlknobs
