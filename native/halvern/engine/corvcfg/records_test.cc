// Host information, services, relay map, filter rules, DNS and SSH records.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sprintf.h"
#include "corvcfg/dns.h"
#include "corvcfg/filter.h"
#include "corvcfg/hostinfo.h"
#include "corvcfg/ids.h"
#include "corvcfg/ssh.h"
#include "corvcfg/zuzu.h"
#include "types/dnstype/dnstype.h"
#include "corvcfg/wire_test_util.h"
#include "types/wire/codec.h"
#include "util/vizerror/vizerror.h"

namespace halvern::corvcfg {
namespace {

using wiretest::RoundTrip;
using wiretest::Decode;

// ---- absent / empty / null per record family ----

TEST(WireFormTest, AbsentEmptyNullMatrix) {
  // Rows carry a pointer to their own RoundTrip instantiation, so one loop can drive many record
  // types. The wanted text is compared byte for byte, which also fixes key order, key case and
  // number form: 2.0 comes back as 2, and the key omitdefaultregions is read but written as
  // omitDefaultRegions.
  const struct {
    std::string (*round_trip)(std::string_view);
    const char* in;
    const char* want;
  } cases[] = {
      // Hostinfo: omit-if-empty lists vanish when empty; omit-if-zero
      // references and optional booleans keep null apart from absent.
      {RoundTrip<Hostinfo>, R"({"RoutableIPs":[],"RequestTags":null})", "{}"},
      {RoundTrip<Hostinfo>, R"({"sshHostKeys":["k"],"NetInfo":{},"Location":null})", R"({"NetInfo":{},"sshHostKeys":["k"]})"},
      {RoundTrip<Hostinfo>, R"({"Container":null,"Desktop":true,"Userspace":false})",
       R"({"Container":null,"Desktop":true,"Userspace":false})"},
      // NetInfo: optional booleans, the latency map.
      {RoundTrip<NetInfo>, R"({"PCP":null,"ZUZULatency":{},"PreferredZUZU":0})", R"({"PCP":null})"},
      {RoundTrip<NetInfo>, R"({"ZUZULatency":{"1-v4":0.5,"10-v6":2.0}})", R"({"ZUZULatency":{"1-v4":0.5,"10-v6":2}})"},
      // Services: always-written lists written as null when absent.
      {RoundTrip<VIPService>, R"({"Name":"svc:web"})", R"({"Name":"svc:web","Ports":null,"Active":false})"},
      {RoundTrip<VIPService>, R"({"Name":"svc:web","Ports":["tcp:443","*"]})",
       R"({"Name":"svc:web","Ports":["tcp:443","*"],"Active":false})"},
      {RoundTrip<ServiceDetails>, R"({"Name":"svc:a","Actions":[],"Addrs":[]})", R"({"Name":"svc:a","Actions":[]})"},
      {RoundTrip<ServiceAction>, R"({"Type":"open","Attributes":{}})", R"({"Type":"open","Port":0,"Attributes":{}})"},
      {RoundTrip<ServiceAction>, R"({"Type":"open","Attributes":null})", R"({"Type":"open","Port":0})"},
      {RoundTrip<Endpoint>, R"({"Addr":"[fd7a:115c:a1e0::1]:41641","Type":2})", R"({"Addr":"[fd7a:115c:a1e0::1]:41641","Type":2})"},
      // Relay map: Regions is always written; null and {} survive.
      {RoundTrip<ZUZUMap>, "{}", R"({"Regions":null})"},
      {RoundTrip<ZUZUMap>, R"({"Regions":null})", R"({"Regions":null})"},
      {RoundTrip<ZUZUMap>, R"({"Regions":{}})", R"({"Regions":{}})"},
      {RoundTrip<ZUZUMap>, R"({"HomeParams":{"RegionScore":{}},"omitdefaultregions":true,"Regions":{"7":null}})",
       R"({"HomeParams":{},"Regions":{"7":null},"omitDefaultRegions":true})"},
      {RoundTrip<ZUZURegion>, R"({"RegionID":1})", R"({"RegionID":1,"RegionCode":"","RegionName":"","Nodes":null})"},
      {RoundTrip<ZUZURegion>, R"({"RegionID":1,"Nodes":[null,{"Name":"1a","STUNPort":-1}]})",
       R"({"RegionID":1,"RegionCode":"","RegionName":"","Nodes":[null,{"Name":"1a","RegionID":0,"HostName":"","STUNPort":-1}]})"},
      // Filter rules.
      {RoundTrip<FilterRule>, "{}", R"({"SrcIPs":null})"},
      {RoundTrip<FilterRule>, R"({"SrcIPs":[],"SrcBits":[],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]})",
       R"({"SrcIPs":[],"DstPorts":[{"IP":"*","Ports":{"First":0,"Last":65535}}]})"},
      {RoundTrip<FilterRule>, R"({"DstPorts":[{"IP":"10.0.0.0","Bits":0,"Ports":{"First":22,"Last":22}}]})",
       R"({"SrcIPs":null,"DstPorts":[{"IP":"10.0.0.0","Bits":0,"Ports":{"First":22,"Last":22}}]})"},
      {RoundTrip<FilterRule>, R"({"CapGrant":[{"CapMap":{"cap/x":[{"a" : 1}],"cap/y":null}}]})",
       R"({"SrcIPs":null,"CapGrant":[{"Dsts":null,"CapMap":{"cap/x":[{"a":1}],"cap/y":null}}]})"},
      // DNS: a route with an absent list keeps it.
      {RoundTrip<DNSConfig>, R"({"Routes":{"corp.":null,"x.":[]},"Resolvers":[],"Proxied":false})",
       R"({"Routes":{"corp.":null,"x.":[]}})"},
      {RoundTrip<DNSConfig>, R"({"Resolvers":[{"Addr":"1.1.1.1"},null],"ExtraRecords":[{"Name":"a","Value":"1"}]})",
       R"({"Resolvers":[{"Addr":"1.1.1.1"},null],"ExtraRecords":[{"Name":"a","Value":"1"}]})"},
      {RoundTrip<dnstype::Resolver>, R"({"Addr":"","BootstrapResolution":[],"UseWithExitNode":false})", "{}"},
      // SSH policy: principals, sshUsers and action always written.
      {RoundTrip<SSHPolicy>, "{}", R"({"rules":null})"},
      {RoundTrip<SSHRule>, "{}", R"({"principals":null,"sshUsers":null,"action":null})"},
      {RoundTrip<SSHRule>, R"({"Principals":[{"Any":true}],"SSHUsers":{},"Action":{"SessionDuration":1500000000}})",
       R"({"principals":[{"any":true}],"sshUsers":{},"action":{"sessionDuration":1500000000}})"},
      {RoundTrip<SSHRule>, R"({"ruleExpires":"2025-01-02T03:04:05+01:00","action":{"recorders":["127.0.0.1:80"],)"
                           R"("onRecordingFailure":{"NotifyURL":"u"}}})",
       R"({"ruleExpires":"2025-01-02T03:04:05+01:00","principals":null,"sshUsers":null,)"
       R"("action":{"recorders":["127.0.0.1:80"],"onRecordingFailure":{"NotifyURL":"u"}}})"},
  };
  // The input is streamed as the failure label because rows have no names. EXPECT rather than
  // ASSERT lets the remaining rows run after a mismatch.
  for (const auto& c : cases) EXPECT_EQ(c.round_trip(c.in), c.want) << c.in;
}

// RoundTrip turns a failed read into a string that starts with "error: ", so failures are compared
// like ordinary output.
TEST(WireFormTest, ReadingErrors) {
  // The bad text here is a map key, not a value. Region keys must parse as numbers, and the
  // message names the field path and the key type.
  EXPECT_EQ(RoundTrip<ZUZUMap>(R"({"Regions":{"x":{}}})"),
            "error: json: cannot unmarshal number x into field ZUZUMap.Regions of type corvcfg.ZUZURegionID");
  // An error raised by the port range parser passes through with its own wording and no field
  // path, unlike the type errors around it.
  EXPECT_EQ(RoundTrip<VIPService>(R"({"Ports":["tcp:0"]})"),
            "error: port range \"0\": first port must be >0, or use '*' for wildcard");
  // 70000 is above 65535, the highest port, and must be reported instead of being cut down to fit.
  EXPECT_EQ(RoundTrip<Hostinfo>(R"({"Services":[{"Port":70000}]})"),
            "error: json: cannot unmarshal number 70000 into field Service.Port of type unsigned integer");
  // Durations travel as plain numbers, as in the sessionDuration of 1500000000 above, so a text
  // such as "1s" is refused.
  EXPECT_EQ(RoundTrip<SSHAction>(R"({"sessionDuration":"1s"})"),
            "error: json: cannot unmarshal string into field SSHAction.sessionDuration of type duration");
}

// ---- Hostinfo and NetInfo ----

TEST(HostinfoTest, EqualityIsDeep) {
  // The record holds both a list and a referenced NetInfo, so equality has to look inside each of
  // them to pass the steps below.
  Hostinfo a = Decode<Hostinfo>(R"({"OS":"linux","Services":[{"Proto":"peerapi4","Port":1}],"NetInfo":{"PCP":true}})");
  Hostinfo b = wire::Clone(a);
  EXPECT_TRUE(a.Equal(b));
  // Calling emplace without arguments makes the list present with no elements, while in the first
  // record it stays absent.
  b.RoutableIPs.emplace();
  EXPECT_FALSE(a.Equal(b));  // absent and empty lists differ
  // Starting again from a clone drops the empty list, so the next inequality can come only from
  // PCP.
  b = wire::Clone(a);
  // The stored text "unset" stands for an explicit null, which must differ from true.
  b.NetInfo->PCP = opt::Bool("unset");
  EXPECT_FALSE(a.Equal(b));  // optional booleans by stored text
  // PCP goes back to true before the port changes from 1 to 2, leaving the port as the difference
  // under test.
  b.NetInfo->PCP = opt::NewBool(true);
  (*b.Services)[0].Port = 2;
  EXPECT_FALSE(a.Equal(b));
  // Two views over nothing are equal, a view over a record never equals an empty one here, and two
  // views over separate but equal records match by content.
  EXPECT_TRUE(HostinfoView().Equal(HostinfoView()));
  EXPECT_FALSE(HostinfoView(a).Equal(HostinfoView()));
  EXPECT_TRUE(HostinfoView(a).Equal(HostinfoView(wire::Clone(a))));

  // A view that already refers to a record refuses to be decoded into. Even the harmless input
  // "{}" gives the error.
  HostinfoView v(a);
  EXPECT_EQ(v.UnmarshalJSON("{}").Message(), "already initialized");
  HostinfoView empty;
  // An Error tests true when it is set, so EXPECT_FALSE means success. Empty input is accepted but
  // leaves the view without a record, as the Valid check shows.
  EXPECT_FALSE(empty.UnmarshalJSON(""));
  EXPECT_FALSE(empty.Valid());
}

// The clone is changed in many places and the source is then compared with its own earlier JSON,
// so storage shared through any of the edited members would show up as a difference.
TEST(HostinfoTest, CloneSharesNothing) {
  const Hostinfo src = Decode<Hostinfo>(
      R"({"RoutableIPs":["10.0.0.0/8"],"RequestTags":["t"],"WoLMACs":["m"],"Services":[{"Proto":"p","Port":1}],)"
      R"("NetInfo":{"ZUZULatency":{"1-v4":1}},"sshHostKeys":["k"],"Location":{"City":"c"},"TPM":{"Model":1}})");
  Hostinfo copy = wire::Clone(src);
  // The text must be taken before the first edit. Taken later, it would already contain a leaked
  // change and the final comparison would pass wrongly.
  const std::string before = *wire::Marshal(src);
  // The edits differ in kind on purpose: clearing, overwriting an element, appending, changing a
  // map value, resetting a list and writing through a reference can each expose sharing.
  copy.RoutableIPs->clear();
  (*copy.RequestTags)[0] = "u";
  copy.WoLMACs->push_back("n");
  (*copy.Services)[0].Port = 9;
  (*copy.NetInfo->ZUZULatency)["1-v4"] = 2;
  copy.SSH_HostKeys.reset();
  copy.Location->City = "d";
  copy.TPM->Model = 2;
  EXPECT_EQ(*wire::Marshal(src), before);
}

TEST(NetInfoTest, Summary) {
  // The free function String accepts an empty reference, which the member function could not be
  // called on.
  EXPECT_EQ(String(wire::Ref<NetInfo>()), "NetInfo(nil)");
  NetInfo ni;
  // Optional booleans that were never set print as nothing after the equals sign, whereas the port
  // map part collapses to a question mark.
  EXPECT_EQ(ni.String(), R"(NetInfo{varies= ipv6= ipv6os= udp= icmpv4= zuzu=#0 portmap=? link="" firewallmode=""})");
  // The letters follow the order UPnP, PMP, PCP: true prints U, M or C, false prints nothing,
  // absent prints an underscore and null prints x. With UPnP true, PMP false and PCP absent the
  // result is "U_", and a null PCP turns it into "Ux". HavePortMap set to true adds "active-" in
  // front.
  const struct {
    const char* json;
    const char* portmap;
  } cases[] = {
      {"{}", "?"},
      {R"({"HavePortMap":true,"UPnP":true,"PMP":false})", "active-U_"},
      {R"({"HavePortMap":true,"UPnP":true,"PMP":false,"PCP":null})", "active-Ux"},
      {R"({"UPnP":false,"PMP":true,"PCP":true})", "MC"},
      {R"({"HavePortMap":true})", "active-___"},
  };
  for (const auto& c : cases) {
    const NetInfo n = Decode<NetInfo>(c.json);
    // The spaces on both sides make the match cover the whole value. Without them "active-U" would
    // also be found inside "active-Ux".
    EXPECT_NE(n.String().find(Sprintf(" portmap=%s ", c.portmap)), std::string::npos) << c.json << ": " << n.String();
  }
  // This covers values the empty record cannot show: a null boolean prints as unset, and the quote
  // inside FirewallMode must come out escaped.
  const NetInfo full = Decode<NetInfo>(
      R"({"MappingVariesByDestIP":true,"WorkingIPv6":false,"OSHasIPv6":true,"WorkingUDP":true,)"
      R"("WorkingICMPv4":null,"PreferredZUZU":12,"LinkType":"wifi","FirewallMode":"ipt\"ables"})");
  EXPECT_EQ(full.String(),
            R"(NetInfo{varies=true ipv6=false ipv6os=true udp=true icmpv4=unset zuzu=#12 portmap=? link="wifi" firewallmode="ipt\"ables"})");
}

// BasicallyEqual leaves the latency figures out, so a change from 0.1 to 0.9 alone does not count
// as a difference.
TEST(NetInfoTest, BasicallyEqualIgnoresLatency) {
  NetInfo a = Decode<NetInfo>(R"({"LinkType":"wired","ZUZULatency":{"1-v4":0.1}})");
  NetInfo b = a;
  (*b.ZUZULatency)["1-v4"] = 0.9;
  EXPECT_TRUE(a.BasicallyEqual(b));
  // DeepEqual sees the latency change, which proves that the two records really differ and that
  // the check above is not passing on identical data.
  EXPECT_FALSE(wire::DeepEqual(a, b));
  b.FirewallMode = "nft";
  EXPECT_FALSE(a.BasicallyEqual(b));
  // The free function also handles empty references: two of them are equal, one against a record
  // is not.
  EXPECT_TRUE(BasicallyEqual(wire::Ref<NetInfo>(), wire::Ref<NetInfo>()));
  EXPECT_FALSE(BasicallyEqual(wire::Ref<NetInfo>(a), wire::Ref<NetInfo>()));
}

TEST(ServiceTest, EndpointTypesAndServiceNames) {
  // The position in this array is the numeric endpoint type, so 0 prints "?" and 2 prints "stun".
  // The order of the entries matters.
  const char* want[] = {"?", "local", "stun", "portmap", "stun4localport", "explicitconf", "other"};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(EndpointType(i).String(), want[i]);
  // A number past the named types falls back to "other", not to the "?" used for 0.
  EXPECT_EQ(EndpointType(9).String(), "other");

  // Validate returns an Error, so a false result means the name is valid.
  EXPECT_FALSE(ServiceName("svc:web").Validate());
  const struct {
    std::string name;
    std::string want;
  } bad[] = {
      {"svc:", R"("svc:" is not a valid service name: must not be empty after the 'svc:' prefix)"},
      {"web", R"("web" is not a valid service name: must start with 'svc:')"},
      {"sv", R"("sv" is not a valid service name: must start with 'svc:')"},
  };
  // Besides the exact text, the loop checks that the error can be found again as a vizerror. The
  // input "sv" is shorter than the prefix and must fail in the same way as "web".
  for (const auto& b : bad) {
    const Error err = ServiceName(b.name).Validate();
    EXPECT_EQ(err.Message(), b.want);
    EXPECT_NE(vizerror::As(err), nullptr);
  }
  // The limit applies to the part after "svc:". 63 characters, the maximum length of a DNS label,
  // pass and 64 fail.
  EXPECT_TRUE(ServiceName("svc:" + std::string(64, 'a')).Validate());
  EXPECT_FALSE(ServiceName("svc:" + std::string(63, 'a')).Validate());
  EXPECT_EQ(AsServiceName("svc:web"), ServiceName("svc:web"));
  // A name without the prefix converts to an empty ServiceName, so callers have to test for empty
  // instead of expecting an error.
  EXPECT_TRUE(AsServiceName("web").empty());
  EXPECT_EQ(ServiceName("svc:web").String(), "svc:web");
}

// ---- filter rules and port ranges ----

TEST(ProtoPortRangeTest, ParseAndWrite) {
  // The last column is the normal form, which can differ from the input: "TCP:443" becomes lower
  // case, "icmpv6" becomes "ipv6-icmp", and "qvmp" is written back as the number 99. Protocol 0
  // means none was named, so "0:80-90" and "*:22" lose their prefix.
  const struct {
    const char* in;
    int proto;
    uint16_t first, last;
    const char* text;
  } good[] = {
      {"TCP:443", 6, 443, 443, "tcp:443"},  {"80", 0, 80, 80, "80"},
      {"*", 0, 0, 65535, "*"},              {"*:*", 0, 0, 65535, "*"},
      {"icmpv6:*", 58, 0, 65535, "ipv6-icmp:*"},
      {"99:*", 99, 0, 65535, "99:*"},       {"qvmp:1", 99, 1, 1, "99:1"},
      {"udp:1-65535", 17, 1, 65535, "udp:1-65535"},
      {"0:80-90", 0, 80, 90, "80-90"},      {"*:22", 0, 22, 22, "22"},
  };
  for (const auto& g : good) {
    ProtoPortRange p;
    // ASSERT ends the test here because the fields checked next mean nothing after a failed parse.
    ASSERT_FALSE(p.UnmarshalText(g.in)) << g.in;
    EXPECT_EQ(p.Proto, g.proto) << g.in;
    EXPECT_EQ(p.Ports, (PortRange{g.first, g.last})) << g.in;
    EXPECT_EQ(p.String(), g.text) << g.in;
  }
  // Port 0 may not be written as a number; the full range from 0 needs the asterisk. A number
  // above 65535 gets the same message as text that is no number, so "65536" and "x" both report an
  // invalid first integer.
  const struct {
    const char* in;
    const char* err;
  } bad[] = {
      {"", "empty string"},
      {"tcp:0", R"(port range "0": first port must be >0, or use '*' for wildcard)"},
      {"tcp:90-80", R"(port range "90-80": last port must not be below the first)"},
      {"tcp:1-2-3", R"(port range "1-2-3": too many dashes(-))"},
      {"tcp:", R"(invalid port list: "")"},
      {":80", "empty protocol"},
      {"tcp:x", R"(port range "x": invalid first integer)"},
      {"tcp:1-", R"(port range "1-": invalid last integer)"},
      {"tcp:65536", R"(port range "65536": invalid first integer)"},
      {"a,b:80", R"(host cannot contain a comma (","))"},
      {"bogus:80", R"(proto name "bogus" not known; use protocol number 0-255)"},
  };
  for (const auto& b : bad) {
    // The range starts with a recognisable value, TCP ports 1 to 2, so that a partial write by a
    // failing parse can be detected below.
    ProtoPortRange p{6, {1, 2}};
    const Error err = p.UnmarshalText(b.in);
    ASSERT_TRUE(err) << b.in;
    EXPECT_EQ(err.Message(), b.err) << b.in;
    EXPECT_NE(vizerror::As(err), nullptr) << b.in;
    EXPECT_EQ(p, (ProtoPortRange{6, {1, 2}})) << b.in;  // unchanged
  }
  // The default value has two text forms: MarshalText gives an empty text for the wire, while
  // String gives "0" for reading. The list below shows the empty form inside JSON.
  EXPECT_EQ(ProtoPortRange().MarshalText(), "");
  EXPECT_EQ(ProtoPortRange().String(), "0");
  EXPECT_EQ(*wire::Marshal(wire::List<ProtoPortRange>{ProtoPortRange{6, {443, 443}}, ProtoPortRange()}), R"(["tcp:443",""])");
}

TEST(ProtoPortRangeTest, HostPortRange) {
  // The host part is lowered to "host.example" on the way through.
  auto r = ParseHostPortRange("Host.Example:10-20");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(std::get<0>(*r), "host.example");
  EXPECT_EQ(std::get<1>(*r), (PortRange{10, 20}));
  // The split is at the last colon, so an IPv6 address needs no brackets: "fd7a::1:*" gives the
  // host "fd7a::1" and the range of all ports.
  auto v6 = ParseHostPortRange("fd7a::1:*");
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(std::get<0>(*v6), "fd7a::1");
  EXPECT_EQ(std::get<1>(*v6), PortRangeAny);
  EXPECT_EQ(ParseHostPortRange("nocolon").error().Message(), R"(hostport must contain a colon (":"))");
  // A range whose ends are equal prints as one number, and 0 to 65535 prints as an asterisk.
  EXPECT_EQ(PortRange({7, 7}).String(), "7");
  EXPECT_EQ(PortRange({1, 2}).String(), "1-2");
  EXPECT_EQ(PortRangeAny.String(), "*");
}

// ---- relay map ----

TEST(ZUZUTest, RegionIDs) {
  // Accepted IDs run from 1 to 9007199254740991, which is 2 to the power 53 minus 1; one more is
  // refused. Text that is no integer, or that overflows 64 bits, gets the parse error, while a
  // readable number out of range gets "invalid region ID".
  const struct {
    const char* in;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {"1", nullptr},
      {"9007199254740991", nullptr},
      {"+5", nullptr},
      {"0", "invalid region ID: 0"},
      {"-5", "invalid region ID: -5"},
      {"9007199254740992", "invalid region ID: 9007199254740992"},
      {"12x", R"(strconv.ParseInt: parsing "12x": invalid syntax)"},
      {"", R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"99999999999999999999", R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
  };
  for (const auto& c : cases) {
    Result<ZUZURegionID> id = ParseZUZURegionID(c.in);
    if (c.err == nullptr) {
      ASSERT_TRUE(id.ok()) << c.in;
      // A leading plus sign is accepted but not kept, so "+5" is compared with "5" by stepping
      // over its first character.
      EXPECT_EQ(id->String(), std::string(c.in[0] == '+' ? c.in + 1 : c.in));
    } else {
      ASSERT_FALSE(id.ok()) << c.in;
      EXPECT_EQ(id.error().Message(), c.err);
    }
  }
  const ZUZUMap m = Decode<ZUZUMap>(R"({"Regions":{"900":{},"2":{},"10":{}}})");
  // RegionIDs sorts by number, giving 2, 10, 900.
  EXPECT_EQ(m.RegionIDs(), (std::vector<ZUZURegionID>{2, 10, 900}));
  // JSON sorts the same keys as text, so "10" comes before "2". The two orders must not be
  // confused.
  EXPECT_EQ(*wire::Marshal(m), R"({"Regions":{"10":{"RegionID":0,"RegionCode":"","RegionName":"","Nodes":null},)"
                               R"("2":{"RegionID":0,"RegionCode":"","RegionName":"","Nodes":null},)"
                               R"("900":{"RegionID":0,"RegionCode":"","RegionName":"","Nodes":null}}})");
  EXPECT_TRUE(ZUZUMap().RegionIDs().empty());
  EXPECT_EQ(ZuzuMagicIPAddr().String(), "127.3.3.40");
  EXPECT_TRUE(ZUZUNode{.IPv4 = "127.0.0.1"}.IsTestNode());
  EXPECT_TRUE(ZUZUNode{.STUNTestIP = "1.2.3.4"}.IsTestNode());
  EXPECT_FALSE(ZUZUNode{.IPv4 = "127.0.0.2"}.IsTestNode());
}

TEST(ZUZUTest, CloneAndView) {
  const ZUZUMap src = Decode<ZUZUMap>(R"({"HomeParams":{"RegionScore":{"1":0.5}},"Regions":{"1":{"Nodes":[{"Name":"a"}]}}})");
  // The node name sits behind several references, from the region map through the region to its
  // node list, so a clone that stopped at any of those levels would change the source too.
  ZUZUMap copy = wire::Clone(src);
  (*copy.HomeParams->RegionScore)[1] = 2;
  (*(*copy.Regions)[1]->Nodes)[0]->Name = "b";
  EXPECT_EQ((*src.HomeParams->RegionScore).at(1), 0.5);
  EXPECT_EQ((*(*src.Regions).at(1)->Nodes)[0]->Name, "a");

  // A view over nothing writes null, while a view over a map writes the same bytes as the map
  // itself.
  EXPECT_EQ(*ZUZUMapView().MarshalJSON(), "null");
  const ZUZUMapView v(src);
  EXPECT_EQ(*v.MarshalJSON(), *wire::Marshal(src));
  // Field takes a pointer to member and hands back a view of that member, here the region map with
  // its one entry.
  EXPECT_EQ(v.Field(&ZUZUMap::Regions).Len(), 1u);
}

// ---- DNS and SSH ----

TEST(ResolverTest, IPPortAndEquality) {
  // A bare IP address gets the DNS port 53, and an IPv6 address gains brackets when the port is
  // added. An address that already has a port keeps it. URLs, host names and the empty text yield
  // no address.
  const struct {
    const char* addr;
    const char* want;  // nullptr: no address
  } cases[] = {
      {"192.0.2.1", "192.0.2.1:53"},
      {"[2001:db8::1]:5353", "[2001:db8::1]:5353"},
      {"2001:db8::1", "[2001:db8::1]:53"},
      {"https://dns.example/dns-query", nullptr},
      {"tls://dns.example", nullptr},
      {"", nullptr},
      {"dns.example", nullptr},
  };
  for (const auto& c : cases) {
    auto [ap, ok] = dnstype::Resolver{.Addr = c.addr}.IPPort();
    // A null want serves as the expected flag as well, so the address is compared only when one is
    // due.
    EXPECT_EQ(ok, c.want != nullptr) << c.addr;
    if (c.want) {
      EXPECT_EQ(ap.String(), c.want);
    }
  }
  // The two resolvers hold the same bootstrap addresses in opposite order, and order counts for
  // equality.
  const auto a = Decode<dnstype::Resolver>(R"({"Addr":"h","BootstrapResolution":["1.1.1.1","8.8.8.8"]})");
  const auto b = Decode<dnstype::Resolver>(R"({"Addr":"h","BootstrapResolution":["8.8.8.8","1.1.1.1"]})");
  EXPECT_FALSE(a.Equal(b));
  EXPECT_TRUE(a.Equal(wire::Clone(a)));
  // For a resolver an absent list equals an empty one, unlike the lists of Hostinfo, where the two
  // differ.
  EXPECT_TRUE(dnstype::Resolver{}.Equal(Decode<dnstype::Resolver>(R"({"BootstrapResolution":[]})")));
  EXPECT_TRUE(dnstype::Equal(wire::Ref<dnstype::Resolver>(), wire::Ref<dnstype::Resolver>()));
  EXPECT_FALSE(dnstype::Equal(wire::Ref<dnstype::Resolver>(a), wire::Ref<dnstype::Resolver>()));
  EXPECT_TRUE(dnstype::ResolverView(a).Equal(dnstype::ResolverView(wire::Clone(a))));
  EXPECT_FALSE(dnstype::ResolverView(a).Equal(dnstype::ResolverView()));
}

TEST(DNSConfigTest, CloneKeepsAbsentRouteLists) {
  // One route has a null list and the other a filled one, so the clone has to copy both states.
  const DNSConfig src = Decode<DNSConfig>(R"({"Routes":{"corp.":null,"x.":[{"Addr":"1.1.1.1"}]},"Domains":["d"]})");
  DNSConfig copy = wire::Clone(src);
  // The key must exist before at is called on it, since at throws for a missing key. The route
  // must survive even though its list is absent.
  ASSERT_TRUE(copy.Routes->count("corp."));
  EXPECT_FALSE(copy.Routes->at("corp.").has_value());
  (*copy.Routes->at("x."))[0]->Addr = "9.9.9.9";
  (*copy.Domains)[0] = "e";
  EXPECT_EQ((*src.Routes->at("x."))[0]->Addr, "1.1.1.1");
  EXPECT_EQ((*src.Domains)[0], "d");
}

TEST(SSHPolicyTest, CloneAndView) {
  const SSHPolicy src = Decode<SSHPolicy>(
      R"({"rules":[{"principals":[{"pubKeys":["k"]}],"sshUsers":{"*":"="},"action":{"accept":true,"recorders":["1.2.3.4:5"]}}]})");
  SSHPolicy copy = wire::Clone(src);
  // This is a reference into the clone, not a copy, so the edits that follow really change the
  // clone.
  auto& rule = *(*copy.Rules)[0];
  (*rule.Principals)[0]->UnusedPubKeys->push_back("j");
  (*rule.SSHUsers)["*"] = "root";
  rule.Action->Recorders->clear();
  // The whole policy is compared as text, so one check covers the key list, the user map and the
  // recorders, which were all edited in the clone.
  EXPECT_EQ(*wire::Marshal(src), R"({"rules":[{"principals":[{"pubKeys":["k"]}],"sshUsers":{"*":"="},)"
                                 R"("action":{"accept":true,"recorders":["1.2.3.4:5"]}}]})");
  const SSHPolicyView v(src);
  EXPECT_EQ(v->Rules->size(), 1u);
  // Reading null into an empty view succeeds; an Error without a message means that nothing went
  // wrong.
  EXPECT_EQ(SSHPolicyView().UnmarshalJSON("null").Message(), "");
}

// ---- identifiers and capability maps ----

TEST(CapMapTest, QueriesAndDecoders) {
  // A RawMessage that holds nothing still writes valid JSON.
  EXPECT_EQ(*wire::Marshal(RawMessage()), "null");
  // A null target is reported as an error and is not dereferenced.
  EXPECT_EQ(UnmarshalJSON(static_cast<RawMessage*>(nullptr), "1").Message(), "RawMessage: UnmarshalJSON on nil pointer");

  // Having a capability depends on the key alone: an empty list and a null both count as present.
  // A map that is absent altogether has none.
  const auto pm = Decode<wire::Nullable<PeerCapMap>>(R"({"cap/empty":[],"cap/absent":null})");
  EXPECT_TRUE(HasCapability(pm, "cap/empty"));
  EXPECT_TRUE(HasCapability(pm, "cap/absent"));
  EXPECT_FALSE(HasCapability(pm, "cap/other"));
  EXPECT_FALSE(HasCapability(wire::Nullable<PeerCapMap>(), "cap/empty"));

  // The elements stay raw JSON in the map and are turned into strings only when the capability is
  // asked for.
  const NodeCapMapView m = views::MapSliceOf<RawMessage>(Decode<NodeCapMap>(R"({"names":["a", "b","c"]})"));
  auto names = UnmarshalNodeCapViewJSON<std::string>(m, "names");
  ASSERT_TRUE(names.ok());
  EXPECT_EQ(**names, (std::vector<std::string>{"a", "b", "c"}));
  // A missing capability is not an error. The result is ok but holds no list, so callers must
  // check both levels before they dereference twice.
  auto missing = UnmarshalNodeCapViewJSON<std::string>(m, "missing");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());

  // One element of the wrong type fails the whole call: "a" and "c" would decode, but the 2
  // between them yields an error and no partial list.
  const NodeCapMapView direct = views::MapSliceOf<RawMessage>(Decode<NodeCapMap>(R"({"bad":["a",2,"c"]})"));
  auto bad = UnmarshalNodeCapViewJSON<std::string>(direct, "bad");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "json: cannot unmarshal number into value of type string");

  const auto svc = Decode<wire::Nullable<PeerCapMap>>(R"({"svc":[{"Name":"svc:a","Addrs":["100.64.0.1"]}]})");
  auto details = UnmarshalCapJSON<ServiceDetails>(svc, "svc");
  ASSERT_TRUE(details.ok());
  EXPECT_EQ((**details)[0].Name, ServiceName("svc:a"));

  // The element type here is itself a map from service name to an optional address list, which is
  // why the lookup goes through an arrow before it takes the first address.
  auto mappings = UnmarshalCapJSON<ServiceIPMappings>(
      Decode<wire::Nullable<PeerCapMap>>(R"({"service-host":[{"svc:a":["100.64.0.1"]}]})"), "service-host");
  ASSERT_TRUE(mappings.ok());
  EXPECT_EQ((**mappings)[0].at(ServiceName("svc:a"))->at(0).String(), "100.64.0.1");

  // An absent map and an empty one are equal in this comparison. An entry with a null value still
  // counts as content, so a map holding only that entry differs from an absent one.
  EXPECT_TRUE(Equal(wire::Nullable<NodeCapMap>(), wire::Nullable<NodeCapMap>(NodeCapMap{})));
  EXPECT_FALSE(Equal(wire::Nullable<NodeCapMap>(NodeCapMap{{"a", std::nullopt}}), wire::Nullable<NodeCapMap>()));
  EXPECT_TRUE(Contains(NodeCapMap{{"a", std::nullopt}}, "a"));
}

}  // namespace
}  // namespace halvern::corvcfg
