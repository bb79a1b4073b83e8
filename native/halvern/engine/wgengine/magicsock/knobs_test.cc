#include "wgengine/magicsock/knobs.h"

#include <gtest/gtest.h>

#include "envknob/envknob.h"

namespace halvern::magicsock {
namespace {

TEST(KnobsTest, NamesAndKinds) {
  const PackageKnobs& k = Knobs();
  const std::pair<const char*, std::function<bool()> PackageKnobs::*> bools[] = {
      {"QV_DEBUG_DISCO", &PackageKnobs::debug_disco},
      {"QV_DEBUG_MAGICSOCK_PEERMAP", &PackageKnobs::debug_peer_map},
      {"QV_DEBUG_OMIT_LOCAL_ADDRS", &PackageKnobs::debug_omit_local_addrs},
      {"QV_DEBUG_ZUZU", &PackageKnobs::debug_zuzu},
      {"QV_DEBUG_RESTUN_STOP_ON_IDLE", &PackageKnobs::debug_restun_stop_on_idle},
      {"QV_DEBUG_ALWAYS_USE_ZUZU", &PackageKnobs::always_use_zuzu},
      {"QV_DEBUG_USE_ZUZU_HTTP", &PackageKnobs::use_zuzu_http},
      {"QV_DEBUG_ENABLE_SILENT_DISCO", &PackageKnobs::enable_silent_disco},
      {"QV_DEBUG_SEND_CALLME_UNKNOWN_PEER", &PackageKnobs::send_callme_unknown_peer},
      {"QV_DEBUG_MAGICSOCK_BIND_SOCKET", &PackageKnobs::debug_bind_socket},
      {"QV_DEBUG_PMTUD", &PackageKnobs::debug_pmtud},
      {"QV_DEBUG_NEVER_DIRECT_UDP", &PackageKnobs::never_direct_udp},
  };
  for (auto [name, member] : bools) {
    EXPECT_FALSE((k.*member)()) << name;
    envknob::Setenv(name, "true");
    EXPECT_TRUE((k.*member)()) << name;
    envknob::Setenv(name, "");
  }
  envknob::Setenv("QV_DEBUG_USE_ZUZU_ADDR", "127.0.0.1");
  EXPECT_EQ(k.use_zuzu_addr(), "127.0.0.1");
  envknob::Setenv("QV_DEBUG_USE_ZUZU_ADDR", "");
  EXPECT_EQ(k.ring_buffer_max_bytes(), 0) << "integer knobs keep the value read at start";
  EXPECT_FALSE(k.enable_pmtud().Get().second);
  envknob::Setenv("QV_DEBUG_ENABLE_PMTUD", "false");
  EXPECT_EQ(k.enable_pmtud().Get(), std::make_pair(false, true));
  envknob::Setenv("QV_DEBUG_ENABLE_PMTUD", "");
  envknob::Setenv("QV_DEBUG_PRETENDPOINT", "192.0.2.1:1");
  EXPECT_EQ(k.pretendpoint(), "192.0.2.1:1");
  envknob::Setenv("QV_DEBUG_PRETENDPOINT", "");
  envknob::Setenv("QV_DISCO_PONG_IPV4_DELAY", "15ms");
  EXPECT_EQ(k.pong_ipv4_delay(), 15 * kMillisecond);
  envknob::Setenv("QV_DISCO_PONG_IPV4_DELAY", "");
}

TEST(KnobsTest, PretendEndpointsTakeThreeValidItems) {
  std::vector<std::string> lines;
  auto logf = logger::FromLines([&](std::string_view l) { lines.emplace_back(l); });
  auto eps = ParsePretendEndpoints("192.0.2.1:1,bogus,192.0.2.3:3,[2001:db8::4]:4,also-bogus", logf);
  EXPECT_EQ(eps, (std::vector<netip::AddrPort>{netip::MustParseAddrPort("192.0.2.1:1"),
                                               netip::MustParseAddrPort("192.0.2.3:3"),
                                               netip::MustParseAddrPort("[2001:db8::4]:4")}));
  ASSERT_EQ(lines.size(), 1u) << "the fifth item is never looked at";
  EXPECT_EQ(lines[0].rfind("ignoring invalid AddrPort \"bogus\" in QV_DEBUG_PRETENDPOINT \"192.0.2.1:1,bogus,", 0), 0u)
      << lines[0];
  EXPECT_TRUE(ParsePretendEndpoints("", logf).empty());
  EXPECT_EQ(lines.size(), 1u);
}

}  // namespace
}  // namespace halvern::magicsock
