// The mapper against a fake NAT-PMP/PCP/SSDP gateway on loopback, reached
// through the port overrides, on a fake clock.
#include "net/portmapper/client.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "base/sprintf.h"
#include "net/portmapper/counters.h"
#include "net/portmapper/fake_gateway_test_util.h"
#include "net/portmapper/pcp.h"
#include "net/portmapper/pmp.h"
#include "net/portmapper/upnp.h"
#include "net/portmapper/wire_util.h"
#include "qvtime/fake_clock.h"

namespace halvern::portmapper {
namespace {

const netip::Addr kLoopback = netip::MustParseAddr("127.0.0.1");
const netip::Addr kPublic = netip::MustParseAddr("11.22.33.44");

std::vector<uint8_t> PMPPublicAddrReply(uint32_t epoch, netip::Addr pub, uint16_t result = 0) {
  std::vector<uint8_t> b(12);
  // Byte 0 stays zero from the vector's own initialisation. The reply opcode is the request's
  // opcode plus kPMPOpReply, here 0x80, as PMPErrorEndsTheAttempt sees in its message.
  b[1] = kPMPOpReply + kPMPOpMapPublicAddr;
  PutBE16(b, 2, result);
  PutBE32(b, 4, epoch);
  auto a = pub.As4();
  std::copy(a.begin(), a.end(), b.begin() + 8);
  return b;
}

std::vector<uint8_t> PMPMapReply(uint32_t epoch, uint16_t internal, uint16_t external, uint32_t lifetime) {
  std::vector<uint8_t> b(16);
  // The result field at bytes 2 and 3 is left zero, which means success. This reply holds no
  // public address, so a client needs PMPPublicAddrReply as well to know the whole external
  // endpoint.
  b[1] = kPMPOpReply + kPMPOpMapUDP;
  PutBE32(b, 4, epoch);
  PutBE16(b, 8, internal);
  PutBE16(b, 10, external);
  PutBE32(b, 12, lifetime);
  return b;
}

std::vector<uint8_t> PCPAnnounceReply(uint32_t epoch, uint8_t result = 0) {
  std::vector<uint8_t> b(24);
  b[0] = kPCPVersion;
  b[1] = kPCPOpReply + kPCPOpAnnounce;
  // PCP keeps its result in the single byte 3, where NAT-PMP uses two bytes from offset 2, and its
  // epoch sits at offset 8 instead of 4.
  b[3] = result;
  PutBE32(b, 8, epoch);
  return b;
}

// Answers a map request, granting `external`; `nonce_xor` spoils the nonce.
std::vector<uint8_t> PCPMapReply(const std::vector<uint8_t>& req, uint32_t epoch, netip::AddrPort external,
                                 uint8_t nonce_xor = 0) {
  // Starting from a copy of the request echoes the nonce (bytes 24 to 35), the internal port (40)
  // and the lifetime (4 to 7). The granted lifetime is therefore whatever the client asked for,
  // which is why tests expect exactly two hours.
  std::vector<uint8_t> b(req);
  b[1] = kPCPOpReply + kPCPOpMap;
  PutBE32(b, 8, epoch);
  // XOR with the default 0 leaves the nonce as it was, while 0xff flips every bit of it, so the
  // spoiled nonce is sure to differ from the one sent.
  for (size_t i = 24; i < 36; i++) b[i] ^= nonce_xor;
  PutBE16(b, 42, external.port());
  PutAddr16(b, 44, external.addr());
  return b;
}

std::vector<uint8_t> SSDPReply(std::string_view location, std::string_view usn) {
  std::string s = Sprintf(
      "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nLOCATION: %s\r\nSERVER: fake/1.0 UPnP/1.1\r\n"
      "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nUSN: %s\r\n\r\n",
      location, usn);
  return std::vector<uint8_t>(s.begin(), s.end());
}

bool IsPMP(const FakeUDPResponder::Datagram& d) { return !d.bytes.empty() && d.bytes[0] == kPMPVersion; }
bool IsPCP(const FakeUDPResponder::Datagram& d) { return !d.bytes.empty() && d.bytes[0] == kPCPVersion; }
size_t CountIf(const std::vector<FakeUDPResponder::Datagram>& ds, bool (*pred)(const FakeUDPResponder::Datagram&)) {
  return std::count_if(ds.begin(), ds.end(), pred);
}

// Each test gets a fresh client wired to three loopback responders: pxp_ for NAT-PMP and PCP,
// ssdp_ for the gateway's SSDP port and ssdp_group_ for the multicast group. Datagrams travel in
// real time, but timeouts pass only when a test advances clock_. Tests therefore wait with WaitFor
// for traffic or pending timers before they move the clock.
class PortmapperClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bus_ = eventbus::Bus::New();
    clock_ = qvtime::FakeClock::New();
    client_ = Client::New(ClientConfig{.EventBus = bus_,
                                       .Logf = logger::FromLines([this](std::string_view l) {
                                         // The client logs from its own tasks too, while the test
                                         // thread searches logs_ in Logged, so both sides take
                                         // log_mu_.
                                         std::lock_guard g(log_mu_);
                                         logs_.emplace_back(l);
                                       }),
                                       .NetMon = netmon::Monitor::NewStatic(),
                                       .DebugKnobs = DebugKnobs{.DisablePMPFunc = [this] { return no_pmp_.load(); },
                                                                .DisablePCPFunc = [this] { return no_pcp_.load(); },
                                                                .DisableAll = [this] { return no_all_.load(); }},
                                       .Clock = clock_});
    client_->SetTestPortsForTest(pxp_.port(), ssdp_.port(), ssdp_group_.addr());
    client_->SetGatewayLookupFunc([this] {
      std::lock_guard g(log_mu_);
      return gateway_;
    });
    // The port most tests expect: PMPMapReply answers for 41641 in the handlers, and the release
    // and UPnP requests are checked against it.
    client_->SetLocalPort(41641);
  }
  void TearDown() override {
    (void)client_->Close();
    // The bus goes last because the client was built on it and may publish until it is closed.
    bus_->Close();
  }

  // Runs a probe on a task of its own; the test drives the clock meanwhile.
  std::future<std::pair<ProbeResult, Error>> StartProbe() {
    // Probe blocks until the fake clock or a datagram ends it, so it can't run on the thread that
    // drives the clock. A future from std::async also waits for its task when destroyed, so the
    // probe has to be brought to an end before the future goes.
    return std::async(std::launch::async, [this] { return client_->Probe(Background()); });
  }
  std::future<Result<Client::CreateResult>> StartCreate() {
    return std::async(std::launch::async, [this] { return client_->createOrGetMapping(Background()); });
  }

  // A gateway that answers all three protocols.
  void AnswerEverything(uint32_t epoch = 10) {
    // Requests are told apart by version and then by length or opcode: a NAT-PMP request of 2
    // bytes asks for the public address and one of 12 bytes for a mapping. NAT-PMP grants port
    // 5000 and PCP 6000, so the external port shows which protocol made a mapping. The epoch is
    // captured by value because the handler runs after this method returns.
    pxp_.SetHandler([epoch](const FakeUDPResponder::Datagram& d) -> std::vector<std::vector<uint8_t>> {
      if (IsPMP(d) && d.bytes.size() == 2) return {PMPPublicAddrReply(epoch, kPublic)};
      if (IsPMP(d) && d.bytes.size() == 12) return {PMPMapReply(epoch, 41641, 5000, 7200)};
      if (IsPCP(d) && d.bytes[1] == kPCPOpAnnounce) return {PCPAnnounceReply(epoch)};
      if (IsPCP(d) && d.bytes[1] == kPCPOpMap) return {PCPMapReply(d.bytes, epoch, {kPublic, 6000})};
      return {};
    });
    ssdp_.SetHandler([](const FakeUDPResponder::Datagram&) -> std::vector<std::vector<uint8_t>> {
      return {SSDPReply("http://127.0.0.1:1/rootDesc.xml", "uuid:gw::urn:schemas-upnp-org:device:InternetGatewayDevice:1")};
    });
  }

  // Matches any part of a line, and sees only what has been logged so far, so a caller that races
  // with the client wraps it in WaitFor.
  bool Logged(std::string_view text) {
    std::lock_guard g(log_mu_);
    for (const auto& l : logs_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  FakeUDPResponder pxp_, ssdp_, ssdp_group_;
  std::shared_ptr<eventbus::Bus> bus_;
  std::shared_ptr<qvtime::FakeClock> clock_;
  std::shared_ptr<Client> client_;
  // Atomic because the client's knob callbacks read them on its tasks while the test thread sets
  // them.
  std::atomic<bool> no_pmp_{false}, no_pcp_{false}, no_all_{false};
  std::mutex log_mu_;
  std::vector<std::string> logs_;
  // The closing bool tells whether a gateway was found. With false, Probe fails with
  // ErrGatewayRange, as ProbeRefusals checks.
  std::tuple<netip::Addr, netip::Addr, bool> gateway_{kLoopback, kLoopback, true};
};

TEST_F(PortmapperClientTest, ProbeEndsAtFirstDatagramAfterGraceThenTrustsForTenMinutes) {
  AnswerEverything();
  const auto& m = GetCounters();
  // The counters are shared by the whole process and keep their values between tests, so only the
  // difference from this starting point means anything.
  int64_t ok0 = m.pmp_ok->Value() + m.pcp_ok->Value() + m.upnp_ok->Value();
  auto probe = StartProbe();
  // Three answers taken: the grace timer runs beside the 250 ms window.
  ASSERT_TRUE(WaitFor([&] { return m.pmp_ok->Value() + m.pcp_ok->Value() + m.upnp_ok->Value() == ok0 + 3; }));
  ASSERT_TRUE(WaitFor([&] { return clock_->PendingTimers() == 2; }));
  clock_->Advance(kProbeGrace);
  // Still reading: the grace period ends the probe only at the next datagram.
  EXPECT_EQ(probe.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The last SSDP request's source address is the probe's own socket. Sending from pxp_ makes the
  // datagram come from the gateway's address and port, and it gives the probe the one more read it
  // needs to notice that the grace period is over.
  pxp_.SendTo(PCPAnnounceReply(10), ssdp_.Received().back().from);
  auto [res, err] = probe.get();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(res, (ProbeResult{.PCP = true, .PMP = true, .UPnP = true}));

  // Within ten minutes nothing is sent and all three are reported; the probe
  // hears no PCP answer, so it lasts its whole window.
  ASSERT_TRUE(WaitFor([&] { return ssdp_group_.Count() == 2; }));  // both searches also went to the group
  // Taken only after both group searches have arrived. One that came in later would look like
  // traffic from the second probe and spoil the comparison below.
  size_t sent = pxp_.Count() + ssdp_.Count() + ssdp_group_.Count();
  // Nine minutes here, the probe window and two minutes further down add up to more than ten since
  // the answers came. The third probe asks again, which shows that the silent second one did not
  // extend the trust.
  clock_->Advance(9 * kMinute);
  probe = StartProbe();
  // Only the window timer is pending, since no answer comes in to start the grace timer. Waiting
  // for it matters: a timer made after the clock has moved would count from the later time and not
  // fire.
  ASSERT_TRUE(WaitFor([&] { return clock_->PendingTimers() == 1; }));
  clock_->Advance(kProbeWindow);
  std::tie(res, err) = probe.get();
  EXPECT_FALSE(err);
  EXPECT_EQ(res, (ProbeResult{.PCP = true, .PMP = true, .UPnP = true}));
  EXPECT_EQ(pxp_.Count() + ssdp_.Count() + ssdp_group_.Count(), sent);

  // After ten minutes the gateway is asked again.
  clock_->Advance(2 * kMinute);
  // Without a handler the responders still record requests but send nothing back. The count grows
  // by two, one NAT-PMP and one PCP request, and the result is empty because the earlier answers
  // have expired.
  pxp_.SetHandler(nullptr);
  ssdp_.SetHandler(nullptr);
  size_t pxp_sent = pxp_.Count();
  probe = StartProbe();
  ASSERT_TRUE(WaitFor([&] { return pxp_.Count() == pxp_sent + 2; }));
  clock_->Advance(kProbeWindow);
  std::tie(res, err) = probe.get();
  EXPECT_FALSE(err);
  EXPECT_EQ(res, ProbeResult{});
}

TEST_F(PortmapperClientTest, ProbeRefusals) {
  no_all_ = true;
  // Both refusals come back before any timer is needed, so Probe can run on the test's own thread
  // with nobody moving the clock.
  auto [res, err] = client_->Probe(Background());
  EXPECT_TRUE(Is(err, ErrPortMappingDisabled()));
  EXPECT_EQ(res, ProbeResult{});
  no_all_ = false;

  gateway_ = {netip::Addr(), netip::Addr(), false};
  std::tie(res, err) = client_->Probe(Background());
  EXPECT_TRUE(Is(err, ErrGatewayRange()));
  EXPECT_EQ(pxp_.Count() + ssdp_.Count() + ssdp_group_.Count(), 0u);
}

// NAT-PMP and PCP answers count only from the gateway's address: another
// host on the network answering for it is ignored.
TEST_F(PortmapperClientTest, ProbeIgnoresPxPAnswersFromOtherHosts) {
  // Another host, from the NAT-PMP/PCP port; the gateway's handler, which
  // may run after the test, keeps it.
  auto spoofer = std::make_shared<FakeUDPResponder>("127.0.0.2:" + std::to_string(pxp_.port()));
  // The gateway's own refusal goes out after the other host's answers, and
  // loopback delivers in that order: once it is counted, they were read.
  pxp_.SetHandler([spoofer](const FakeUDPResponder::Datagram& d) -> std::vector<std::vector<uint8_t>> {
    // A NAT-PMP request gets only the other host's success. A PCP request gets that host's success
    // followed by the gateway's refusal, so if the source address were not checked, both ok
    // counters would rise.
    if (IsPMP(d)) spoofer->SendTo(PMPPublicAddrReply(10, kPublic), d.from);
    if (!IsPCP(d)) return {};
    spoofer->SendTo(PCPAnnounceReply(10), d.from);
    return {PCPAnnounceReply(10, pcpResultCode::kNotAuthorized)};
  });
  const auto& m = GetCounters();
  const int64_t pmp_ok = m.pmp_ok->Value(), pcp_ok = m.pcp_ok->Value();
  const int64_t refused = m.pcp_not_authorized->Value();
  auto probe = StartProbe();
  EXPECT_TRUE(WaitFor([&] { return m.pcp_not_authorized->Value() == refused + 1; }));
  clock_->Advance(kProbeWindow);
  auto [res, err] = probe.get();
  EXPECT_FALSE(err) << err.Message();
  // The gateway's refusal does not make this probe report PCP either, so the whole result stays
  // empty.
  EXPECT_EQ(res, ProbeResult{});
  EXPECT_EQ(m.pmp_ok->Value(), pmp_ok);
  EXPECT_EQ(m.pcp_ok->Value(), pcp_ok);
}

TEST_F(PortmapperClientTest, PCPRefusalStillCountsAsSeen) {
  pxp_.SetHandler([](const FakeUDPResponder::Datagram& d) -> std::vector<std::vector<uint8_t>> {
    if (IsPCP(d)) return {PCPAnnounceReply(10, pcpResultCode::kNotAuthorized)};
    return {};
  });
  auto probe = StartProbe();
  // The window and the grace timer: the second one shows that the refusal has been read, since
  // nothing else answers here. Moving the clock earlier could end the probe before it learned that
  // the gateway speaks PCP.
  ASSERT_TRUE(WaitFor([&] { return clock_->PendingTimers() == 2; }));
  clock_->Advance(kProbeWindow);
  EXPECT_FALSE(probe.get().first.PCP);

  size_t sent = pxp_.Count();
  probe = StartProbe();
  ASSERT_TRUE(WaitFor([&] { return pxp_.Count() == sent + 1; }));  // only NAT-PMP asked again
  clock_->Advance(kProbeWindow);
  // The first probe reported false because PCP was refused, yet it noted the gateway as a PCP
  // speaker. This one reports true from that note, without sending another PCP request.
  EXPECT_TRUE(probe.get().first.PCP);
  EXPECT_EQ(CountIf(pxp_.Received(), IsPCP), 1u);

  // Creation prefers PCP, since NAT-PMP was not seen.
  pxp_.SetHandler([](const FakeUDPResponder::Datagram& d) -> std::vector<std::vector<uint8_t>> {
    if (IsPCP(d)) return {PCPMapReply(d.bytes, 10, {kPublic, 6000})};
    return {};
  });
  // Ages the last probe by kRecentProbe. A recent probe's findings can steer creation, as
  // RecentProbeWithoutPxPGoesStraightToUPnP shows.
  clock_->Advance(kRecentProbe);
  auto r = client_->createOrGetMapping(Background());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->m->MappingType(), "pcp");
}

TEST_F(PortmapperClientTest, DiscoveryKeepsElevenSortedDistinctAnswers) {
  ssdp_.SetHandler([](const FakeUDPResponder::Datagram&) -> std::vector<std::vector<uint8_t>> {
    std::vector<std::vector<uint8_t>> out;
    // Same location and server, two versions: the greater USN is kept.
    out.push_back(SSDPReply("http://127.0.0.1:1/a.xml", "uuid:x::urn:schemas-upnp-org:device:InternetGatewayDevice:1"));
    out.push_back(SSDPReply("http://127.0.0.1:1/a.xml", "uuid:x::urn:schemas-upnp-org:device:InternetGatewayDevice:2"));
    // These ten bring the answers to twelve. Eleven are kept, so 09.xml, the last to be sent, is
    // the one skipped.
    for (int i = 0; i < 10; i++) {
      out.push_back(SSDPReply(Sprintf("http://127.0.0.1:1/%02d.xml", i), "uuid:y::InternetGatewayDevice:1"));
    }
    return out;
  });
  const auto& m = GetCounters();
  int64_t ok0 = m.upnp_ok->Value();
  auto probe = StartProbe();
  // The counter rises for the skipped answer as well, so twelve here means that all of them have
  // been read.
  ASSERT_TRUE(WaitFor([&] { return m.upnp_ok->Value() == ok0 + 12; }));
  clock_->Advance(kProbeWindow);
  auto [res, err] = probe.get();
  EXPECT_TRUE(res.UPnP);
  EXPECT_TRUE(Logged("too many UPnP responses: skipping"));
  auto metas = client_->UPnPMetasForTest();
  // The eleven kept are a.xml twice and 00.xml to 08.xml. Sorting by location puts the digits
  // before the letter, and dropping the second a.xml leaves nine numbered entries at 0 to 8 and
  // a.xml at 9.
  ASSERT_EQ(metas.size(), 10u);  // eleven kept, one duplicate dropped
  EXPECT_EQ(metas[0].USN, "uuid:y::InternetGatewayDevice:1");
  EXPECT_EQ(metas[0].Location, "http://127.0.0.1:1/00.xml");
  EXPECT_EQ(metas[9].Location, "http://127.0.0.1:1/a.xml");
  EXPECT_EQ(metas[9].USN, "uuid:x::urn:schemas-upnp-org:device:InternetGatewayDevice:2");
}

TEST_F(PortmapperClientTest, OneCreationTaskPublishesTheMapping) {
  no_pmp_ = true;
  // The first answer carries another nonce and is ignored.
  pxp_.SetHandler([](const FakeUDPResponder::Datagram& d) -> std::vector<std::vector<uint8_t>> {
    if (IsPCP(d) && d.bytes[1] == kPCPOpMap) {
      // Both datagrams answer the same request. Port 1111 would turn up in the published mapping
      // if the client took the first one without comparing nonces.
      return {PCPMapReply(d.bytes, 10, {kPublic, 1111}, 0xff), PCPMapReply(d.bytes, 10, {kPublic, 6000})};
    }
    return {};
  });
  auto sub_client = bus_->Client("test");
  // Subscribing comes before the first lookup, so the mapping can't be published while nobody
  // listens.
  auto sub = eventbus::Subscribe<portmappertype::Mapping>(sub_client);
  // Each call without a mapping may start a creation, but calls made while one is running must not
  // start another. The single PCP request counted below proves it; the loop stops early if the
  // mapping arrives meanwhile.
  for (int i = 0; i < 50; i++) {
    auto [ext, ok] = client_->GetCachedMappingOrStartCreatingOne();
    if (ok) break;
  }
  portmappertype::Mapping ev;
  ASSERT_TRUE(sub->Events().Recv(&ev));
  EXPECT_EQ(ev.Type, "pcp");
  EXPECT_EQ(ev.External, netip::AddrPort(kPublic, 6000));
  // The clock has not moved in this test, so the two hours echoed from the request can be compared
  // exactly.
  EXPECT_EQ(ev.GoodUntil, clock_->Now().Add(2 * kHour));
  EXPECT_EQ(CountIf(pxp_.Received(), IsPCP), 1u);
  EXPECT_TRUE(Logged("ignoring PCP response with missing or mismatched nonce"));
  EXPECT_TRUE(client_->HaveMapping());
  EXPECT_EQ(client_->GetCachedMappingOrStartCreatingOne(), std::make_pair(netip::AddrPort(kPublic, 6000), true));
  sub_client->Close();
}

TEST_F(PortmapperClientTest, RenewalAsksForTheSamePortWithTheSameNonce) {
  no_pmp_ = true;
  AnswerEverything();
  ASSERT_TRUE(client_->createOrGetMapping(Background()).ok());
  auto first = pxp_.Received().back().bytes;

  // Not yet due: the held mapping answers without asking.
  auto again = client_->createOrGetMapping(Background());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(pxp_.Count(), 1u);

  // One second past the renewal point, which is half of the two-hour lifetime. The mapping is
  // still valid, so this is a renewal and not a new mapping after expiry.
  clock_->Advance(kHour + kSecond);
  auto renewed = client_->createOrGetMapping(Background());
  ASSERT_TRUE(renewed.ok()) << renewed.error().Message();
  ASSERT_EQ(pxp_.Count(), 2u);
  auto second = pxp_.Received().back().bytes;
  // Bytes 24 to 35 hold the nonce. A PCP server matches a renewal to its mapping by it, so a new
  // nonce would not extend the old mapping.
  EXPECT_TRUE(std::equal(first.begin() + 24, first.begin() + 36, second.begin() + 24));
  EXPECT_EQ(BE16(second, 42), 6000);  // the previous external port
  EXPECT_EQ(renewed->m->GoodUntil(), clock_->Now().Add(2 * kHour));
}

TEST_F(PortmapperClientTest, PMPNeedsAddressAndPort) {
  // A public address of 0.0.0.0 is no address: the port alone is not enough.
  pxp_.SetHandler([](const FakeUDPResponder::Datagram& d) -> std::vector<std::vector<uint8_t>> {
    if (IsPMP(d) && d.bytes.size() == 2) return {PMPPublicAddrReply(10, netip::Addr::IPv4Unspecified())};
    if (IsPMP(d) && d.bytes.size() == 12) return {PMPMapReply(10, 41641, 5000, 7200)};
    return {};
  });
  auto create = StartCreate();
  // NAT-PMP sends two requests, one for the address and one for the port. Both are answered, but
  // the address is unusable, so the attempt goes on reading until kCreateReadWindow ends.
  ASSERT_TRUE(WaitFor([&] { return pxp_.Count() == 2; }));
  ASSERT_TRUE(WaitFor([&] { return clock_->PendingTimers() == 1; }));
  clock_->Advance(kCreateReadWindow);
  auto r = create.get();
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrNoPortMappingServices()));
  EXPECT_TRUE(portmappertype::IsNoMappingError(r.error()));

  AnswerEverything(10);
  r = client_->createOrGetMapping(Background());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->m->MappingType(), "pmp");
  // Port 5000 confirms that NAT-PMP made the mapping, as PCP would have granted 6000.
  EXPECT_EQ(r->external, netip::AddrPort(kPublic, 5000));
  EXPECT_EQ(r->m->RenewAfter(), clock_->Now().Add(kHour));

  // An earlier epoch from the gateway means it restarted: the mapping goes.
  pxp_.SetHandler([](const FakeUDPResponder::Datagram& d) -> std::vector<std::vector<uint8_t>> {
    if (IsPMP(d)) return {PMPPublicAddrReply(5, kPublic)};
    return {};
  });
  auto probe = StartProbe();
  ASSERT_TRUE(WaitFor([&] { return Logged("invalidating PMP mappings since returned epoch 5 < stored epoch 10"); }));
  clock_->Advance(kProbeWindow);
  // The answer with the lower epoch is still a good NAT-PMP answer, so the probe reports the
  // protocol even though the mapping it had made is dropped.
  EXPECT_TRUE(probe.get().first.PMP);
  EXPECT_FALSE(client_->HaveMapping());
}

TEST_F(PortmapperClientTest, PMPErrorEndsTheAttempt) {
  pxp_.SetHandler([](const FakeUDPResponder::Datagram& d) -> std::vector<std::vector<uint8_t>> {
    if (IsPMP(d) && d.bytes.size() == 2) return {PMPPublicAddrReply(10, kPublic, pmpResultCode::kNotAuthorized)};
    return {};
  });
  // Runs on the test's thread with the clock standing still, so it returns only because the
  // refusal ends the read at once. Waiting for the unanswered port request would hang here.
  auto r = client_->createOrGetMapping(Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "no NAT mapping available: PMP response Op=0x80,Res=0x2");
}

TEST_F(PortmapperClientTest, IPv6GatewaySendsNothing) {
  gateway_ = {netip::MustParseAddr("::1"), netip::MustParseAddr("::1"), true};
  auto r = client_->createOrGetMapping(Background());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrGatewayIPv6()));
  EXPECT_EQ(pxp_.Count(), 0u);
}

TEST_F(PortmapperClientTest, SetLocalPortReleasesOnlyOnChange) {
  no_pmp_ = true;
  AnswerEverything();
  auto r = client_->createOrGetMapping(Background());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  auto map_req = pxp_.Received().back().bytes;

  client_->SetLocalPort(41641);
  EXPECT_TRUE(client_->HaveMapping());
  EXPECT_EQ(pxp_.Count(), 1u);

  client_->SetLocalPort(41642);
  // The mapping is dropped as soon as the port changes, without waiting for the gateway. The
  // release reaches the responder a little later, hence the WaitFor below.
  EXPECT_FALSE(client_->HaveMapping());
  ASSERT_TRUE(WaitFor([&] { return pxp_.Count() == 2; }));
  auto rel = pxp_.Received().back().bytes;
  ASSERT_EQ(rel.size(), kPCPMapSize);
  EXPECT_EQ(BE32(rel, 4), 0u);  // lifetime 0
  EXPECT_TRUE(std::equal(rel.begin() + 24, rel.begin() + 36, map_req.begin() + 24));  // same nonce
  // The release names the old port, 41641, and not the new 41642: it has to describe the mapping
  // the gateway holds.
  EXPECT_EQ(BE16(rel, 40), 41641);

  EXPECT_FALSE(client_->Close());
  // Closing again returns no error, which TearDown relies on when it closes the client once more.
  EXPECT_FALSE(client_->Close());
}

TEST_F(PortmapperClientTest, RecentProbeWithoutPxPGoesStraightToUPnP) {
  auto probe = StartProbe();
  ASSERT_TRUE(WaitFor([&] { return pxp_.Count() == 2; }));
  clock_->Advance(kProbeWindow);
  EXPECT_EQ(probe.get().first, ProbeResult{});
  // No clock movement is needed, as creation does not wait for NAT-PMP or PCP answers. With no
  // UPnP answer known either, it fails at once.
  auto r = client_->createOrGetMapping(Background());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrNoPortMappingServices()));
  EXPECT_EQ(pxp_.Count(), 2u);  // nothing sent over NAT-PMP or PCP
}

// A UPnP gateway stand-in: SSDP on the fake UDP responder, the description
// and SOAP control on a stub HTTP server.
struct Service {
  // control is a path that serves twice: as the controlURL in the description, which the client
  // resolves against the description's location, and as the key by which the stub server finds the
  // service. status keeps its default when a test gives only the first three values.
  std::string type, control, external_ip, status = "Connected";
};

std::string Description(const std::vector<Service>& services) {
  std::string list;
  for (const auto& s : services) {
    list += Sprintf("<service><serviceType>%s</serviceType><serviceId>urn:upnp-org:serviceId:x</serviceId>"
                    "<controlURL>%s</controlURL></service>", s.type, s.control);
  }
  // The services sit in a sub-device, as real gateways put them.
  return Sprintf(R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>stub</friendlyName><manufacturer>test</manufacturer>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList>%s</serviceList></device></deviceList></device></root>)", list);
}

std::string SOAPReply(std::string_view action, std::string_view type, std::string_view args) {
  // args goes in as raw XML without escaping, so callers pass complete elements, or an empty
  // string for an action that returns nothing.
  return Sprintf(R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>)"
                 R"(<u:%sResponse xmlns:u="%s">%s</u:%sResponse></s:Body></s:Envelope>)",
                 action, type, args, action);
}

std::string UPnPFault(int code) {
  return Sprintf(R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body>)"
                 R"(<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>)"
                 R"(<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>)"
                 R"(<errorDescription>x</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>)",
                 code);
}

// A plain text search for the first matching pair of tags, which works because the arguments carry
// no attributes. With name "A" and body "<A>xy</A>", b is 0 and e is 5, so it returns 2 characters
// from offset 3. An absent argument and an empty one both give "".
std::string ArgOf(const std::string& body, const std::string& name) {
  size_t b = body.find("<" + name + ">"), e = body.find("</" + name + ">");
  if (b == std::string::npos || e == std::string::npos) return "";
  return body.substr(b + name.size() + 2, e - b - name.size() - 2);
}

class UPnPGatewayTest : public PortmapperClientTest {
 protected:
  // add_fault: the fault code for an AddPortMapping with a non-zero lease
  // (0: none).
  void Serve(std::vector<Service> services, int add_fault = 0) {
    // Set before the server exists, because its handler reads services_ from then on. A test that
    // wants its own description_ must likewise set it before calling Serve.
    services_ = std::move(services);
    http_ = std::make_unique<FakeHTTPServer>([this, add_fault](const FakeHTTPServer::Request& r) {
      if (r.method == "GET") {
        return FakeHTTPServer::Reply{200, description_.empty() ? Description(services_) : description_};
      }
      for (const auto& s : services_) {
        // Requests are routed by control path first. An unknown path, or an action not handled
        // below, falls out of the loop to the 404.
        if (r.path != s.control) continue;
        if (r.soap_action == "GetStatusInfo") {
          return FakeHTTPServer::Reply{200, SOAPReply(r.soap_action, s.type,
              "<NewConnectionStatus>" + s.status + "</NewConnectionStatus><NewLastConnectionError>ERROR_NONE"
              "</NewLastConnectionError><NewUpTime>100</NewUpTime>")};
        }
        if (r.soap_action == "GetExternalIPAddress") {
          return FakeHTTPServer::Reply{200, SOAPReply(r.soap_action, s.type,
              "<NewExternalIPAddress>" + s.external_ip + "</NewExternalIPAddress>")};
        }
        if (r.soap_action == "AddPortMapping") {
          // The fault depends on the lease in each request, so a second attempt with lease 0
          // succeeds whatever the code is.
          if (add_fault && ArgOf(r.body, "NewLeaseDuration") != "0") return FakeHTTPServer::Reply{500, UPnPFault(add_fault)};
          return FakeHTTPServer::Reply{200, SOAPReply(r.soap_action, s.type, "")};
        }
        if (r.soap_action == "DeletePortMapping") {
          std::unique_lock l(block_mu_);
          // Holds the reply until Unblock, while the request already shows in Received. That lets
          // a test observe a release that was sent but not answered.
          block_cv_.wait(l, [this] { return !block_delete_; });
          return FakeHTTPServer::Reply{200, SOAPReply(r.soap_action, s.type, "")};
        }
      }
      return FakeHTTPServer::Reply{404, ""};
    });
    std::string location = Sprintf("http://%v/rootDesc.xml", http_->addr());
    ssdp_.SetHandler([location](const FakeUDPResponder::Datagram&) -> std::vector<std::vector<uint8_t>> {
      return {SSDPReply(location, "uuid:gw::urn:schemas-upnp-org:device:InternetGatewayDevice:1")};
    });
    // A probe that finds only UPnP sends creation straight there.
    auto probe = StartProbe();
    // pxp_ has no handler here, so the NAT-PMP and PCP requests are counted but not answered. That
    // silence is what leaves UPnP as the only way to create a mapping.
    const bool asked = WaitFor([&] { return pxp_.Count() == 2; });
    const bool answered = asked && WaitFor([&] { return clock_->PendingTimers() == 2; });  // the SSDP answer arrived
    // The probe ends only with its window: a failed wait must not leave it
    // (and the test) waiting for a clock nobody moves.
    clock_->Advance(kProbeWindow);
    ASSERT_TRUE(asked) << pxp_.Count() << " NAT-PMP/PCP requests";
    ASSERT_TRUE(answered) << clock_->PendingTimers() << " timers; SSDP requests: " << ssdp_.Count();
    ASSERT_TRUE(probe.get().first.UPnP);
  }
  std::vector<std::string> Actions(std::string_view action) {
    // One entry per request, so the size is also the number of calls. Actions without a lease
    // argument, such as DeletePortMapping, give empty strings.
    std::vector<std::string> leases;
    for (const auto& r : http_->Received()) {
      if (r.soap_action == action) leases.push_back(ArgOf(r.body, "NewLeaseDuration"));
    }
    return leases;
  }
  void TearDown() override {
    // The order matters. Closing the client may release a mapping, and a blocked handler would
    // leave that request unanswered. The server goes after the client so it can still reply, and
    // before the members are destroyed, since its handler uses the mutex and condition variable
    // declared after http_.
    Unblock();
    PortmapperClientTest::TearDown();
    http_.reset();
  }
  void Unblock() {
    std::lock_guard l(block_mu_);
    block_delete_ = false;
    block_cv_.notify_all();
  }

  std::vector<Service> services_;
  std::string description_;  // empty: Description(services_)
  std::unique_ptr<FakeHTTPServer> http_;
  std::mutex block_mu_;
  std::condition_variable block_cv_;
  bool block_delete_ = false;
};

TEST_F(UPnPGatewayTest, Fault725IsRetriedWithPermanentLease) {
  Serve({{std::string(kWANIPConnection1), "/ctl/IPConn", "11.22.33.44"}}, 725);
  auto r = client_->createOrGetMapping(Background());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->m->MappingType(), "upnp");
  EXPECT_EQ(r->external.addr(), kPublic);
  EXPECT_GE(r->external.port(), 1024);
  // 7200 seconds is refused with the fault and 0, the permanent lease, is accepted. The order of
  // the entries is the order of the requests.
  EXPECT_EQ(Actions("AddPortMapping"), (std::vector<std::string>{"7200", "0"}));
  auto add = http_->Received().back();
  EXPECT_EQ(ArgOf(add.body, "NewPortMappingDescription"), kUPnPDescription);
  EXPECT_EQ(ArgOf(add.body, "NewInternalPort"), "41641");
  EXPECT_EQ(ArgOf(add.body, "NewProtocol"), "UDP");
}

TEST_F(UPnPGatewayTest, Fault718IsCountedNotRetried) {
  Serve({{std::string(kWANIPConnection1), "/ctl/IPConn", "11.22.33.44"}}, 718);
  int64_t before = UPnPErrorsMetric(718)->Value();
  auto r = client_->createOrGetMapping(Background());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrNoPortMappingServices()));
  // Lease 0 would have been accepted here too, so the single request, along with the failure,
  // shows that only certain faults lead to a second try.
  EXPECT_EQ(Actions("AddPortMapping").size(), 1u);
  EXPECT_EQ(UPnPErrorsMetric(718)->Value(), before + 1);
}

TEST_F(UPnPGatewayTest, PublicExternalAddressWinsOverPrivate) {
  // The private address comes first, so a client that simply took the first connected service
  // would map on /ctl/IPConn.
  Serve({{std::string(kWANIPConnection1), "/ctl/IPConn", "192.168.7.1"},
         {std::string(kWANPPPConnection1), "/ctl/PPPConn", "11.22.33.44"}});
  auto r = client_->createOrGetMapping(Background());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->external.addr(), kPublic);
  EXPECT_TRUE(Logged("method=ext-public"));
  ASSERT_EQ(Actions("AddPortMapping").size(), 1u);
  EXPECT_EQ(http_->Received().back().path, "/ctl/PPPConn");
}

TEST_F(UPnPGatewayTest, LoopbackExternalAddressIsRefused) {
  Serve({{std::string(kWANIPConnection1), "/ctl/IPConn", "127.0.0.1"}});
  auto r = client_->createOrGetMapping(Background());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Logged("UPnP returned loopback external IP 127.0.0.1"));
  // The external address is checked before a mapping is requested, so a refused address leaves
  // nothing behind on the gateway.
  EXPECT_TRUE(Actions("AddPortMapping").empty());
}

TEST_F(UPnPGatewayTest, OversizedDescriptionIsNotRead) {
  description_ = Description({{std::string(kWANIPConnection1), "/ctl/IPConn", "11.22.33.44"}});
  // Spaces before the closing tag keep the XML well formed, so size is the only reason to reject
  // it. The padding alone equals kMaxUPnPBody, and the markup around it takes the document over
  // the limit.
  description_.insert(description_.find("</root>"), std::string(kMaxUPnPBody, ' '));
  Serve({{std::string(kWANIPConnection1), "/ctl/IPConn", "11.22.33.44"}});
  auto r = client_->createOrGetMapping(Background());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(Is(r.error(), ErrNoPortMappingServices()));
  EXPECT_TRUE(Actions("GetStatusInfo").empty() && Actions("AddPortMapping").empty());
}

TEST_F(UPnPGatewayTest, UnansweredReleaseDoesNotBlockLookups) {
  Serve({{std::string(kWANIPConnection1), "/ctl/IPConn", "11.22.33.44"}});
  ASSERT_TRUE(client_->createOrGetMapping(Background()).ok());
  {
    std::lock_guard l(block_mu_);
    block_delete_ = true;
  }
  // Runs on a task of its own because the call may last as long as the gateway holds back its
  // answer to the release.
  auto releasing = std::async(std::launch::async, [this] { client_->SetLocalPort(1234); });
  ASSERT_TRUE(WaitFor([&] { return !Actions("DeletePortMapping").empty(); }));
  // The gateway holds the release; the cache still answers.
  auto [ext, ok] = client_->GetCachedMappingOrStartCreatingOne();
  EXPECT_FALSE(ok);
  EXPECT_FALSE(client_->HaveMapping());
  {
    std::lock_guard l(block_mu_);
    // Still blocked after both lookups have returned, so they can't have waited for the release to
    // be answered.
    EXPECT_TRUE(block_delete_);
  }
  // Must come before get(), which would otherwise wait for a reply that the handler is holding
  // back.
  Unblock();
  releasing.get();
}

}  // namespace
}  // namespace halvern::portmapper
