/*
 * Builds the namespace pair and shapes one end, recording the first failure in `skip`; callers
 * must check that before using `pair`.
 */
#include "halvern/bridge/desktest/shaped_link.h"

#include <utility>

namespace halvern::desktest {

namespace {
constexpr const char* kAddrA = "10.79.0.1";
constexpr const char* kAddrB = "10.79.0.2";
}  // namespace

ShapedLink::ShapedLink(const std::string& rate) {
  skip = nstest::Unavailable({"ip", "tc"});
  if (!skip.empty()) return;
  const std::string sfx = nstest::UniqueSuffix();
  Result<nstest::NamespacePair> p = nstest::CreateNamespacePair("rta" + sfx, "rtb" + sfx, std::string(kAddrA) + "/24",
                                                                std::string(kAddrB) + "/24");
  if (!p.ok()) {
    skip = "namespaces: " + p.error().Message();
    return;
  }
  // `pair` must be filled before Shape, which runs tc inside namespace B.
  pair.emplace(std::move(*p));
  if (Error err = Shape("add", rate)) skip = "tc tbf: " + err.Message();
}

Error ShapedLink::Shape(const std::string& verb, const std::string& rate) {
  // The qdisc sits at the root of B's device, so it shapes what B sends, not what A sends.
  return pair->b.Exec(
      {"tc", "qdisc", verb, "dev", pair->dev_b, "root", "tbf", "rate", rate, "burst", "20kb", "latency", "100ms"});
}

MeshNamespaces ShapedLink::Namespaces() const {
  return {.ns_a = pair->a.name(),
          .ns_b = pair->b.name(),
          .addr_a = netip::MustParseAddr(kAddrA),
          .addr_b = netip::MustParseAddr(kAddrB)};
}

}  // namespace halvern::desktest
