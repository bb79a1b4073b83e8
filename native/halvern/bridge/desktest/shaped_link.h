// File: halvern/bridge/desktest/shaped_link.h
//
// `ShapedLink`: two network namespaces joined by a veth pair whose B end
// (the desk host's side) is shaped by `tc tbf` (burst 20 kB, latency
// 100 ms), for test-bed nodes whose sockets live there
// (`TwoBridgesOptions.netns`). Needs root, ip and tc; when any is missing
// `skip` says why and nothing was made.
//
//   desktest::ShapedLink link("2mbit");
//   if (!link.skip.empty()) GTEST_SKIP() << link.skip;
//   desktest::TwoBridges t({.netns = link.Namespaces()});
//   link.Shape("change", "1mbit");
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "halvern/bridge/desktest/fake_mesh.h"
#include "platform/nstest/nstest.h"

namespace halvern::desktest {

struct ShapedLink {
  explicit ShapedLink(const std::string& rate);

  // `tc qdisc <verb>` ("add" or "change") of the tbf at `rate` ("2mbit").
  Error Shape(const std::string& verb, const std::string& rate);
  MeshNamespaces Namespaces() const;

  std::optional<nstest::NamespacePair> pair;
  std::string skip;
};

}  // namespace halvern::desktest
