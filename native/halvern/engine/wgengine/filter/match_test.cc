/*
 * Checks the conversion at two levels: parseIPSet on single texts, and MatchesFromFilterRules on
 * whole rules decoded from JSON, so the wire names of the rule fields are exercised as well.
 * Results are mostly compared as strings, through Texts, Protos and the match's own String. The
 * last test covers the match record itself: what a clone shares with its source and what survives
 * a JSON round trip.
 */
#include "wgengine/filter/match.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "types/wire/codec.h"

namespace halvern::filter {
namespace {

using netip::MustParseAddr;
using netip::MustParsePrefix;

// Joins the prefixes with single spaces in their given order, so the tables check order as well as
// content; no prefixes give an empty string.
std::string Texts(const std::vector<netip::Prefix>& ps) {
  std::string out;
  for (const auto& p : ps) out += (out.empty() ? "" : " ") + p.String();
  return out;
}

// A non-empty err means the text must fail with exactly that message, and the other two columns
// are then ignored. "cap:" succeeds with nothing in it, while "cap" has no colon and is read as an
// address. fd7a::ffff-fd7a::1:1 covers three addresses across a 16-bit boundary, hence a /128 and
// a /127.
TEST(ParseIPSetTest, Table) {
  struct Case {
    std::string_view text;
    std::string prefixes;
    std::string cap;
    std::string err;
  };
  const Case cases[] = {
      {"*", "0.0.0.0/0 ::/0", "", ""},
      {"cap:xyz", "", "xyz", ""},
      {"cap:", "", "", ""},
      {"cap", "", "", R"(invalid IP address "cap")"},
      {"100.64.0.1", "100.64.0.1/32", "", ""},
      {"fe80::1%en0", "fe80::1/128", "", ""},
      {"100.64.0.1-100.64.0.4", "100.64.0.1/32 100.64.0.2/31 100.64.0.4/32", "", ""},
      {"10.0.0.0-10.0.0.255", "10.0.0.0/24", "", ""},
      {"0.0.0.0-255.255.255.255", "0.0.0.0/0", "", ""},
      {"::-ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "::/0", "", ""},
      {"fd7a::ffff-fd7a::1:1", "fd7a::ffff/128 fd7a::1:0/127", "", ""},
      {"1.2.3.4-1.2.3.4", "1.2.3.4/32", "", ""},
      {"100.64.0.4-100.64.0.1", "", "", R"(invalid IP range "100.64.0.4-100.64.0.1")"},
      {"1.2.3.4-::1", "", "", R"(invalid IP range "1.2.3.4-::1")"},
      {"1.2.3-1.2.3.4", "", "", R"(ParseAddr("1.2.3"): IPv4 address too short)"},
      {"1.2.3.4-5-6", "", "", R"(invalid IP address "1.2.3.4-5-6")"},
      {"10.0.0.0/24", "10.0.0.0/24", "", ""},
      {"10.0.0.1/24", "", "", "10.0.0.1/24 contains non-network bits set"},
      {"1.2.3.4/33", "", "", R"(netip.ParsePrefix("1.2.3.4/33"): prefix length out of range)"},
  };
  for (const Case& c : cases) {
    auto got = parseIPSet(c.text);
    if (!c.err.empty()) {
      ASSERT_FALSE(got.ok()) << c.text;
      EXPECT_EQ(got.error().Message(), c.err) << c.text;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.error().Message();
    EXPECT_EQ(Texts(got->prefixes), c.prefixes) << c.text;
    EXPECT_EQ(got->cap.str(), c.cap) << c.text;
  }
}

// Decoding is checked with EXPECT because ASSERT cannot be used in a function that returns a
// value; after a failure the test goes on with whatever was decoded.
std::vector<corvcfg::FilterRule> Rules(std::string_view json) {
  std::vector<corvcfg::FilterRule> rules;
  Error err = wire::Unmarshal(json, &rules);
  EXPECT_FALSE(err) << err.Message();
  return rules;
}

// Each number is followed by a space, the last one too, so TCP alone reads "6 " and an empty list
// reads "".
std::string Protos(const filtertype::Match& m) {
  std::string out;
  for (ipproto::Proto p : m.IPProto) out += std::to_string(int(p)) + " ";
  return out;
}

// The first rule names no protocol and gets the defaults. The second mixes addresses, a capability
// and an empty "cap:" among its sources, and its protocols 300 and -1 are dropped. The third keeps
// no protocol at all but still carries its grants.
TEST(MatchesFromFilterRulesTest, ConvertsRules) {
  auto [ms, err] = MatchesFromFilterRules(Rules(R"([
    {"SrcIPs":["*"],"DstPorts":[{"IP":"100.64.0.1","Ports":{"First":22,"Last":22}}]},
    {"SrcIPs":["100.64.0.5","cap:xyz","cap:","10.0.0.0/8"],"IPProto":[6,300,-1],
     "DstPorts":[{"IP":"100.64.0.1-100.64.0.2","Ports":{"First":0,"Last":65535}},{"IP":"fd7a::/64","Ports":{"First":80,"Last":90}}]},
    {"SrcIPs":["100.64.0.9"],"IPProto":[300],"DstPorts":[{"IP":"*","Ports":{"First":1,"Last":1}}],
     "CapGrant":[{"Dsts":["100.64.0.1/32","fd7a::1/128"],"Caps":["a","b"],"CapMap":{"c":[1,{"x":2}]}}]}
  ])"));
  ASSERT_FALSE(err) << err.Message();
  ASSERT_EQ(ms.size(), 3u);

  EXPECT_EQ(Protos(ms[0]), "6 17 1 58 ");
  EXPECT_EQ(ms[0].String(), "[TCP UDP ICMPv4 ICMPv6][0.0.0.0/0,::/0]=>100.64.0.1/32:22");
  EXPECT_TRUE(ms[0].SrcsContains(MustParseAddr("8.8.8.8")));
  EXPECT_TRUE(ms[0].SrcsContains(MustParseAddr("::1")));

  EXPECT_EQ(Protos(ms[1]), "6 ");
  // "cap:" contributes neither a prefix nor a name, so one capability is left.
  EXPECT_EQ(ms[1].SrcCaps, std::vector<corvcfg::nodecap::Cap>{"xyz"});
  EXPECT_EQ(ms[1].String(), "[TCP][100.64.0.5/32,10.0.0.0/8]=>[100.64.0.1/32:*,100.64.0.2/32:*,fd7a::/64:80-90]");
  EXPECT_TRUE(ms[1].SrcsContains(MustParseAddr("10.9.9.9")));
  EXPECT_FALSE(ms[1].SrcsContains(MustParseAddr("100.64.0.6")));

  // 300 was the only protocol given, and it does not bring the defaults back.
  EXPECT_EQ(Protos(ms[2]), "");
  ASSERT_EQ(ms[2].Caps.size(), 6u);
  std::vector<std::string> caps;
  for (const auto& c : ms[2].Caps) caps.push_back(c.Dst.String() + " " + c.Cap.str() + " " + std::to_string(c.Values.size()));
  // Grouped by destination, with the valueless caps a and b ahead of c, whose count of 2 is the
  // number 1 and the object {"x":2}.
  EXPECT_EQ(caps, (std::vector<std::string>{"100.64.0.1/32 a 0", "100.64.0.1/32 b 0", "100.64.0.1/32 c 2", "fd7a::1/128 a 0",
                                            "fd7a::1/128 b 0", "fd7a::1/128 c 2"}));
}

TEST(MatchesFromFilterRulesTest, Errors) {
  struct Case {
    std::string_view name;
    std::string_view rules;
    std::string err;
    size_t matches;
  };
  // In the last case "bad" sets the error, "cap:one" replaces it, "x-y" leaves it alone because
  // one is already set, and "cap:two" replaces it again. Both rules still produce a match. In the
  // first case the valid leading rule is lost along with the one holding SrcBits.
  const Case cases[] = {
      {"SrcBits after valid rules", R"([{"SrcIPs":["*"]},{"SrcIPs":["*"],"SrcBits":[32]}])",
       "unexpected SrcBits; control plane should not send this to this client version", 0},
      {"DstBits", R"([{"SrcIPs":["*"],"DstPorts":[{"IP":"1.2.3.4","Bits":32,"Ports":{"First":1,"Last":2}}]}])",
       "unexpected DstBits; control plane should not send this to this client version", 0},
      {"every source bad: first error kept, rule kept",
       R"([{"SrcIPs":["bad","10.0.0.1/8"],"DstPorts":[{"IP":"1.2.3.4","Ports":{"First":1,"Last":2}}]}])",
       R"(invalid IP address "bad")", 1},
      {"capability destination replaces an earlier error",
       R"([{"SrcIPs":["bad"],"DstPorts":[{"IP":"cap:one","Ports":{"First":1,"Last":2}},{"IP":"x-y","Ports":{"First":1,"Last":2}}]},
           {"SrcIPs":["*"],"DstPorts":[{"IP":"cap:two","Ports":{"First":1,"Last":2}}]}])",
       R"(unexpected capability "two" in DstPorts)", 2},
  };
  for (const Case& c : cases) {
    auto [ms, err] = MatchesFromFilterRules(Rules(c.rules));
    EXPECT_EQ(err.Message(), c.err) << c.name;
    EXPECT_EQ(ms.size(), c.matches) << c.name;
  }

  // No source survives here, and the rule must then match nobody rather than everybody.
  // SrcsContains still has to be callable, and the good destination stays although the one before
  // it was refused.
  auto [ms, err] = MatchesFromFilterRules(Rules(R"([{"SrcIPs":["bad","cap:"],"DstPorts":[{"IP":"cap:x","Ports":{"First":1,"Last":2}},{"IP":"1.2.3.4","Ports":{"First":1,"Last":2}}]}])"));
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_TRUE(ms[0].Srcs.empty());
  EXPECT_TRUE(ms[0].SrcCaps.empty());
  EXPECT_FALSE(ms[0].SrcsContains(MustParseAddr("1.2.3.4")));
  EXPECT_EQ(ms[0].String(), "[TCP UDP ICMPv4 ICMPv6][]=>1.2.3.4/32:1-2");
}

TEST(MatchTest, CloneAndJSON) {
  auto [ms, err] = MatchesFromFilterRules(Rules(R"([{"SrcIPs":["100.64.0.5"],"IPProto":[17],
      "DstPorts":[{"IP":"100.64.0.1","Ports":{"First":53,"Last":53}}],"CapGrant":[{"Dsts":["100.64.0.1/32"],"CapMap":{"c":[true]}}]}])"));
  ASSERT_FALSE(err);
  // Changing the clone's sources and grant values must leave the original untouched, so those are
  // deep copies.
  filtertype::Match c = ms[0].Clone();
  c.Srcs.push_back(MustParsePrefix("1.0.0.0/8"));
  c.Caps[0].Values.push_back(corvcfg::RawMessage("1"));
  EXPECT_EQ(ms[0].Srcs.size(), 1u);
  EXPECT_EQ(ms[0].Caps[0].Values.size(), 1u);
  EXPECT_EQ(c.IPProto.get(), ms[0].IPProto.get());  // read-only, shared

  auto json = wire::Marshal(ms[0]);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(*json,
            R"({"IPProto":[17],"Srcs":["100.64.0.5/32"],"SrcCaps":[],"Dsts":[{"Net":"100.64.0.1/32","Ports":{"First":53,"Last":53}}],)"
            R"("Caps":[{"Dst":"100.64.0.1/32","Cap":"c","Values":[true]}]})");
  filtertype::Match back;
  ASSERT_FALSE(wire::Unmarshal(*json, &back));
  EXPECT_TRUE(wire::DeepEqual(back, ms[0]));
  // The membership function has no JSON form. A decoded match compares equal without it, so it has
  // to be rebuilt from Srcs before use.
  EXPECT_FALSE(back.SrcsContains);
}

}  // namespace
}  // namespace halvern::filter
