/*
 * Checks Wake-on-LAN from address parsing up to the registered routes and the host record, without
 * putting a packet on the network. The handlers and sendWoL get a hand-made interface state and a
 * recording sender, so each reply can be worked out from the five interfaces in wolState. The
 * route and host-record tests call Init themselves, which may run more than once in a process. The
 * counter, the registry and the environment knob are shared by the whole process, so tests compare
 * counter differences and clear the knob afterwards.
 */
#include "feature/wakeonlan/wakeonlan.h"

#include <net/if.h>

#include "corvcfg/capability.h"
#include "envknob/envknob.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "hostinfo/hostinfo.h"
#include "ipn/c2n/c2n_test_util.h"
#include "ipn/peerapi/peerapi_test_util.h"
#include "util/clientmetric/clientmetric.h"

namespace halvern::wakeonlan {
namespace {

using ::testing::ElementsAre;

TEST(WoLMAC, ParseTable) {
  struct Case {
    std::string in;
    size_t len;  // 0: refused
  };
  // Some refused rows are well formed but have a wrong byte count (five or seven); others break
  // the grouping, with a mixed, trailing or absent separator or a letter that is not hex.
  const Case cases[] = {
      {"0a:1b:2c:3d:4e:5f", 6},
      {"0A-1B-2C-3D-4E-5F", 6},
      {"0a1b.2c3d.4e5f", 6},
      {"00:11:22:33:44:55:66:77", 8},
      {"0011.2233.4455.6677", 8},
      {"00:00:00:00:fe:80:00:00:00:00:00:00:02:00:5e:10:00:00:00:01", 20},
      {"", 0},
      {"0a:1b:2c:3d:4e", 0},
      {"0a:1b:2c:3d:4e:5g", 0},
      {"0a:1b-2c:3d:4e:5f", 0},
      {"0a1b2c3d4e5f", 0},
      {"0a:1b:2c:3d:4e:5f:", 0},
      {"00:11:22:33:44:55:66", 0},
      {"AUTO", 0},
  };
  for (const Case& c : cases) {
    Result<std::vector<uint8_t>> m = ParseMAC(c.in);
    // A refusal is mapped to 0, so one comparison covers both outcomes.
    EXPECT_EQ(m.ok() ? m->size() : 0, c.len) << c.in;
  }
  EXPECT_EQ(FormatMAC(*ParseMAC("0A-1B-2C-3D-4E-5F")), "0a:1b:2c:3d:4e:5f");
  const std::vector<uint8_t> p = magicPacket(*ParseMAC("0a:1b:2c:3d:4e:5f"));
  ASSERT_EQ(p.size(), kMagicPacketSize);
  // These bytes sit on the packet's boundaries: 5 is the last 0xff, 6 the first MAC byte, and 101
  // = 6 + 15*6 + 5 the last byte of the 16th copy.
  EXPECT_EQ(p[5], 0xff);
  EXPECT_EQ(p[6], 0x0a);
  EXPECT_EQ(p[101], 0x5f);
}

// The first three bytes pick the prefix under test and the last one tells interfaces apart in the
// output.
std::vector<uint8_t> mac6(uint8_t a, uint8_t b, uint8_t c, uint8_t last) { return {a, b, c, 0x10, 0x20, last}; }

TEST(WoLMAC, AutoListSkipsVirtualAndCapsAtTen) {
  const unsigned up = IFF_UP | IFF_BROADCAST | IFF_RUNNING;
  // Only "en7" may survive. "docker0x" ends in a letter, so no digits are cut and its name passes;
  // the 02:42 prefix is what refuses it. "eth9" fails on its prefix, "down0" on the missing IFF_UP
  // and "ib0" on its 20 bytes.
  std::vector<NetInterface> ifs = {
      {"lo", up | IFF_LOOPBACK, mac6(0x10, 0, 0, 1)},
      {"utun3", up, mac6(0x10, 0, 0, 2)},
      {"bridge0", up, mac6(0x10, 0, 0, 3)},
      {"awdl0", up, mac6(0x10, 0, 0, 4)},
      {"eth9", up, mac6(0x00, 0x1c, 0x42, 5)},
      {"docker0x", up, mac6(0x02, 0x42, 0xac, 6)},
      {"en7", up, mac6(0x10, 0, 0, 7)},
      {"down0", IFF_BROADCAST | IFF_RUNNING, mac6(0x10, 0, 0, 8)},
      {"ib0", up, std::vector<uint8_t>(20, 0x11)},
  };
  EXPECT_THAT(autoWoLMACs(ifs), ElementsAre("10:00:00:10:20:07"));
  EXPECT_FALSE(keepMAC("utun", mac6(0x10, 0, 0, 1)));
  EXPECT_TRUE(keepMAC("en", mac6(0x10, 0, 0, 1)));
  // Digits are cut only at the end of a name, so "en0x" is compared as it stands.
  EXPECT_TRUE(keepMAC("en0x", mac6(0x10, 0, 0, 1)));

  std::vector<NetInterface> many;
  // Eleven valid interfaces with last bytes 0 to 10; the list must stop after the tenth, which
  // ends in 09.
  for (uint8_t i = 0; i < 11; i++) many.push_back({"eth" + std::to_string(i), up, mac6(0x10, 0, 0, i)});
  const std::vector<std::string> got = autoWoLMACs(many);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got.back(), "10:00:00:10:20:09");

  // Only loopback, tunnels and an ignored OUI: nothing.
  EXPECT_TRUE(autoWoLMACs({ifs[0], ifs[1], ifs[4]}).empty());
}

TEST(WoLMAC, KnobValues) {
  const auto list = [] {
    return std::vector<NetInterface>{{"en0", IFF_UP | IFF_BROADCAST | IFF_RUNNING, mac6(0x10, 0, 0, 1)}};
  };
  std::vector<std::string> logs;
  const logger::Logf logf = logger::FromLines([&](std::string_view l) { logs.emplace_back(l); });
  EXPECT_TRUE(getWoLMACs("", list, logf).empty());
  EXPECT_TRUE(getWoLMACs("off", list, logf).empty());
  EXPECT_TRUE(getWoLMACs("false", list, logf).empty());
  EXPECT_THAT(getWoLMACs("auto", list, logf), ElementsAre("10:00:00:10:20:01"));
  // Advertised as given, without the checks of the automatic list.
  EXPECT_THAT(getWoLMACs("00-1C-42-00-00-01", list, logf), ElementsAre("00:1c:42:00:00:01"));
  EXPECT_TRUE(getWoLMACs("AUTO", list, logf).empty());
  // One line in total, so the empty, "off" and "false" values and the valid address logged
  // nothing.
  EXPECT_THAT(logs, ElementsAre("invalid MAC \"AUTO\""));
}

// A sender that records what it would send.
struct recordingSender {
  // Source address and packet size of each accepted send; the refused address is not recorded. The
  // function from fn() points back to this object, which must therefore outlive it.
  std::vector<std::pair<std::string, size_t>> sent;
  PacketSender fn() {
    return [this](const netip::Addr& src, const std::vector<uint8_t>& p) -> Error {
      if (src.String() == "10.9.9.9") return Error::New("bind 10.9.9.9: cannot assign requested address");
      sent.emplace_back(src.String(), p.size());
      return Error();
    };
  }
};

// Three of the five interfaces can send: eth0, eth1 and bad0, whose address recordingSender
// refuses. eth1 has an IPv6 address first and two IPv4 ones, so it shows both the skipping and the
// choice of the first match.
netmon::StatePtr wolState() {
  auto st = std::make_shared<netmon::State>();
  st->InterfaceIPs["lo"] = {netip::MustParsePrefix("127.0.0.1/8"), netip::MustParsePrefix("::1/128")};
  st->InterfaceIPs["v6only"] = {netip::MustParsePrefix("fd00::1/64")};
  st->InterfaceIPs["eth1"] = {netip::MustParsePrefix("fe80::1/64"), netip::MustParsePrefix("10.1.0.2/24"),
                              netip::MustParsePrefix("10.1.0.3/24")};
  st->InterfaceIPs["eth0"] = {netip::MustParsePrefix("10.0.0.2/24")};
  st->InterfaceIPs["bad0"] = {netip::MustParsePrefix("10.9.9.9/24")};
  return st;
}

TEST(WoLSend, OnePacketPerIPv4InterfaceAndErrorsKept) {
  recordingSender rs;
  wakeResult res;
  sendWoL(*wolState(), *ParseMAC("0a:1b:2c:3d:4e:5f"), rs.fn(), res);
  // sendWoL leaves the names in map order; only the handlers sort them, hence the unordered match.
  EXPECT_THAT(res.SentTo, ::testing::UnorderedElementsAre("eth0", "eth1"));
  EXPECT_THAT(res.Errors, ElementsAre("bind 10.9.9.9: cannot assign requested address"));
  EXPECT_THAT(rs.sent, ::testing::UnorderedElementsAre(std::pair<std::string, size_t>("10.0.0.2", 102),
                                                       std::pair<std::string, size_t>("10.1.0.2", 102)));

  wakeResult bad;
  // An 8-byte address parses but cannot go into a packet, so each of the three usable interfaces
  // reports it, including bad0, whose sender is never reached.
  sendWoL(*wolState(), *ParseMAC("00:11:22:33:44:55:66:77"), rs.fn(), bad);
  EXPECT_TRUE(bad.SentTo.empty());
  EXPECT_THAT(bad.Errors, ElementsAre("wol: bad MAC address", "wol: bad MAC address", "wol: bad MAC address"));
  EXPECT_EQ(marshalWakeResult({}), R"({"SentTo":null,"Errors":null})");
}

httpapi::Request wolReq(std::string method, std::string query, std::string form = "") {
  httpapi::Request r;
  r.method = std::move(method);
  r.path = "/wol";
  r.raw_query = std::move(query);
  // The content type marks the body as form fields, so it is set only when there is a form.
  if (!form.empty()) r.header.Set("Content-Type", "application/x-www-form-urlencoded");
  r.content_length = static_cast<int64_t>(form.size());
  r.body = httpapi::StringBody(std::move(form));
  return r;
}

TEST(WoLC2N, HandlerAnswers) {
  // Needed for the Dispatch calls at the end, which look the route up in the registry.
  Init();
  recordingSender rs;
  c2n::FakeC2NBackend b;
  httpapi::ResponseRecorder w;
  handleC2NWoL(w, wolReq("POST", "mac=0a:1b:2c:3d:4e:5f"), nullptr, rs.fn());
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.body(), "{\"SentTo\":null,\"Errors\":[\"no interface state\"]}\n");

  httpapi::ResponseRecorder bad;
  // The query's value is good and the form's is bad, so a 400 shows that both places are read and
  // that one bad value refuses the whole request.
  handleC2NWoL(bad, wolReq("POST", "mac=0a:1b:2c:3d:4e:5f", "mac=nope"), wolState(), rs.fn());
  EXPECT_EQ(bad.code(), 400);
  EXPECT_EQ(bad.body(), "bad 'mac' param\n");

  httpapi::ResponseRecorder ok;
  // Two MACs over two working interfaces give four names, sorted in the reply, and bad0 fails once
  // for each MAC.
  handleC2NWoL(ok, wolReq("POST", "mac=0a:1b:2c:3d:4e:5f", "mac=10-00-00-00-00-01"), wolState(), rs.fn());
  EXPECT_EQ(ok.code(), 200);
  EXPECT_EQ(ok.body(),
            "{\"SentTo\":[\"eth0\",\"eth0\",\"eth1\",\"eth1\"],\"Errors\":[\"bind 10.9.9.9: cannot assign requested "
            "address\",\"bind 10.9.9.9: cannot assign requested address\"]}\n");
  httpapi::ResponseRecorder none;
  handleC2NWoL(none, wolReq("POST", ""), wolState(), rs.fn());
  EXPECT_EQ(none.body(), "{\"SentTo\":null,\"Errors\":null}\n");

  // Through the registry: only POST; no monitor means no state.
  httpapi::ResponseRecorder viaReg;
  c2n::Dispatch(b, viaReg, wolReq("POST", "mac=0a:1b:2c:3d:4e:5f"));
  EXPECT_EQ(viaReg.body(), "{\"SentTo\":null,\"Errors\":[\"no interface state\"]}\n");
  httpapi::ResponseRecorder get;
  c2n::Dispatch(b, get, wolReq("GET", "mac=0a:1b:2c:3d:4e:5f"));
  // handleC2NWoL does not look at the method; this answer comes from the "POST" in the registered
  // route.
  EXPECT_EQ(get.code(), 405);
  EXPECT_EQ(get.body(), "bad method\n");
}

// A peer whose identity and rights are plain fields, read afresh on each call, so a test can
// change them at any time.
class fakeWoLPeer final : public peerapi::PeerAPIHandler {
 public:
  bool CanDebug() const override { return false; }
  bool IsSelfUntagged() const override { return selfUntagged; }
  peerapi::Backend& LocalBackend() const override { return *backend; }
  logger::Logf Logf() const override { return logger::Logf(); }
  corvcfg::NodeView Peer() const override { return corvcfg::NodeView(std::make_shared<const corvcfg::Node>(peer)); }
  corvcfg::PeerCapMap PeerCaps() const override { return caps; }
  netip::AddrPort RemoteAddr() const override { return netip::MustParseAddrPort("100.64.0.2:1234"); }
  corvcfg::NodeView Self() const override { return corvcfg::NodeView(); }

  bool selfUntagged = false;
  corvcfg::Node peer;
  corvcfg::PeerCapMap caps;
  // LocalBackend() dereferences this, so it must be set before any code that asks for the backend
  // runs. The tests here call the handler directly, which does not ask.
  peerapi::Backend* backend = nullptr;
};

TEST(WoLPeerAPI, AccessMethodParamsAndState) {
  recordingSender rs;
  // Finds the counter's line in the exported text. The leading newline anchors the name to a line
  // start, and 13 is the length of "\npeerapi_wol ". A counter not yet exported reads as 0.
  const auto counted = [] {
    std::string out;
    clientmetric::WritePrometheusExpositionFormat(out);
    const size_t at = out.find("\npeerapi_wol ");
    return at == std::string::npos ? std::string("0") : out.substr(at + 13, out.find('\n', at + 1) - at - 13);
  };
  // The counter belongs to the process, so only the difference is checked.
  const std::string before = counted();
  fakeWoLPeer tagged;
  tagged.peer.Tags = std::vector<std::string>{"tag:x"};
  httpapi::ResponseRecorder w;
  handlePeerAPIWakeOnLAN(tagged, w, wolReq("POST", "mac=0a:1b:2c:3d:4e:5f"), wolState(), rs.fn());
  EXPECT_EQ(w.code(), 403);
  EXPECT_EQ(w.body(), "no WoL access\n");
  // The request was refused with 403 and still counts.
  EXPECT_EQ(std::stoll(counted()), std::stoll(before) + 1);

  fakeWoLPeer unsignedOnly;
  unsignedOnly.selfUntagged = true;
  unsignedOnly.peer.UnsignedPeerAPIOnly = true;
  // Being the same untagged user does not help a peer marked UnsignedPeerAPIOnly.
  EXPECT_FALSE(canWakeOnLAN(unsignedOnly));
  fakeWoLPeer capped = tagged;
  // An empty value list is enough: only the presence of the capability is tested.
  capped.caps[corvcfg::peercap::Cap(corvcfg::CapabilityName("wake-on-lan"))] = std::vector<corvcfg::RawMessage>{};
  EXPECT_TRUE(canWakeOnLAN(capped));

  fakeWoLPeer owner;
  owner.selfUntagged = true;
  struct Case {
    std::string method, query, form;
    bool state;
    int code;
    std::string body;
  };
  // The rows follow the handler's order of checks: method, missing value, bad value, state, then
  // the send. The 500 row carries a valid MAC, so nothing earlier can answer first.
  const Case cases[] = {
      {"GET", "mac=0a:1b:2c:3d:4e:5f", "", true, 405, "bad method\n"},
      {"POST", "", "", true, 400, "missing 'mac' param\n"},
      {"POST", "mac=", "", true, 400, "missing 'mac' param\n"},
      {"POST", "mac=zz", "", true, 400, "bad 'mac' param\n"},
      {"POST", "", "mac=0a:1b:2c:3d:4e:5f", false, 500, "failed to get interfaces state\n"},
      {"POST", "", "mac=0a:1b:2c:3d:4e:5f", true, 200,
       "{\"SentTo\":[\"eth0\",\"eth1\"],\"Errors\":[\"bind 10.9.9.9: cannot assign requested address\"]}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.query + " " + c.form);
    httpapi::ResponseRecorder rw;
    handlePeerAPIWakeOnLAN(owner, rw, wolReq(c.method, c.query, c.form), c.state ? wolState() : nullptr, rs.fn());
    EXPECT_EQ(rw.code(), c.code);
    EXPECT_EQ(rw.body(), c.body);
  }
}

// The knob is read each time a record is built, so a default set after the
// feature registered takes effect.
TEST(WoLHostinfo, KnobSetAfterRegistration) {
  Init();
  envknob::Setenv("QV_WAKE_MAC", "");
  // An empty knob must leave the field unset, not set to an empty list.
  EXPECT_FALSE(hostinfo::New().WoLMACs);
  envknob::Setenv("QV_WAKE_MAC", "0A:1B:2C:3D:4E:5F");
  corvcfg::Hostinfo hi = hostinfo::New();
  ASSERT_TRUE(hi.WoLMACs);
  // Upper-case input is advertised in the lower-case form of FormatMAC.
  EXPECT_THAT(*hi.WoLMACs, ElementsAre("0a:1b:2c:3d:4e:5f"));
  envknob::Setenv("QV_WAKE_MAC", "AUTO");
  // A value that does not parse gives no address, so the field is unset again.
  EXPECT_FALSE(hostinfo::New().WoLMACs);
  // Clears the knob for tests that run later in the same process.
  envknob::Setenv("QV_WAKE_MAC", "");
}

}  // namespace
}  // namespace halvern::wakeonlan
