/*
 * Pins down the JSON form, equality, copying and display names of the node records, mostly with
 * tables of small cases. JSON cases decode a text and compare the re-encoded result character by
 * character, so key order and omission are part of what is checked. Equality cases start from
 * FullNode, clone it, change one thing and compare in both directions. The same FullNode serves
 * the clone test, where a second, freshly built one acts as the reference for an unchanged source.
 */
#include "corvcfg/node.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/sprintf.h"
#include "corvcfg/wire_test_util.h"
#include "types/wire/codec.h"

namespace halvern::corvcfg {
namespace {

using wiretest::Decode;
using wiretest::RoundTrip;

// The prefix is followed by 64 hex digits, which make 32 bytes. Tests compare Key.String() with
// this text, so it has to be in the form the key type writes.
constexpr std::string_view kKey = "nodekey:0102030405060708091011121314151617181920212223242526272829303132";

TEST(NodeJSONTest, AbsentEmptyNullMatrix) {
  // A minimal node has the always-written fields; each list field is then
  // given absent, empty and null.
  const std::string base = Sprintf(R"("ID":1,"StableID":"n1","Name":"a.b.","User":2,"Key":"%s")", kKey);
  // Same members as base, but with the opening brace and a trailing comma, because Addresses is
  // written in each case and something always follows. The want texts supply the closing brace.
  const std::string head = Sprintf(R"({"ID":1,"StableID":"n1","Name":"a.b.","User":2,"Key":"%s",)", kKey);
  const struct {
    // Inserted after the Key member, whatever its place in the output; KeySignature given here
    // still comes out before Addresses.
    std::string field;  // JSON member added to base ("" for none)
    std::string want;   // re-encoded text after the head
  } cases[] = {
      {"", R"("Addresses":null})"},
      {R"("Addresses":[])", R"("Addresses":[]})"},
      {R"("Addresses":null)", R"("Addresses":null})"},
      {R"("Addresses":["100.64.0.1/32"])", R"("Addresses":["100.64.0.1/32"]})"},
      // omit if zero: a present empty list is written.
      {R"("AllowedIPs":[])", R"("Addresses":null,"AllowedIPs":[]})"},
      {R"("AllowedIPs":null)", R"("Addresses":null})"},
      // omit if empty: never written empty.
      {R"("Endpoints":[])", R"("Addresses":null})"},
      {R"("Tags":[])", R"("Addresses":null})"},
      {R"("CapMap":{})", R"("Addresses":null})"},
      // References: present false differs from absent.
      {R"("Online":false)", R"("Addresses":null,"Online":false})"},
      {R"("Online":null)", R"("Addresses":null})"},
      {R"("LastSeen":"2024-05-01T10:00:00.25-07:00")", R"("Addresses":null,"LastSeen":"2024-05-01T10:00:00.25-07:00"})"},
      {R"("KeyExpiry":"0001-01-01T00:00:00Z")", R"("Addresses":null})"},
      {R"("KeySignature":"AAEC")", R"("KeySignature":"AAEC","Addresses":null})"},
      {R"("Hostinfo":{})", R"("Addresses":null,"Hostinfo":{}})"},
      {R"("Hostinfo":null)", R"("Addresses":null})"},
      {R"("ZUZU":"127.3.3.40:1","HomeZUZU":5)", R"("Addresses":null,"ZUZU":"127.3.3.40:1","HomeZUZU":5})"},
      {R"("CapMap":{"b":null,"a":[{"x" : 1},"s"]})", R"("Addresses":null,"CapMap":{"a":[{"x":1},"s"],"b":null}})"},
      {R"("computedHostIfDifferent":"h","DataPlaneAuditLogID":"d")", R"("Addresses":null,"DataPlaneAuditLogID":"d"})"},
      {R"("SelfNodeV4MasqAddrForThisPeer":"100.64.0.9")", R"("Addresses":null,"SelfNodeV4MasqAddrForThisPeer":"100.64.0.9"})"},
  };
  for (const auto& c : cases) {
    // The comma is added only when there is a field, since a trailing comma would make the input
    // invalid JSON.
    const std::string in = "{" + base + (c.field.empty() ? "" : "," + c.field) + "}";
    // An exact text comparison: the CapMap row shows keys coming out sorted, a before b, and the
    // spaces in {"x" : 1} removed.
    EXPECT_EQ(RoundTrip<Node>(in), head + c.want) << in;
  }
}

// The keys differ in case from the written form, also inside Hostinfo. Brand holds a nested object
// with an array, so skipping must consume a whole value, not just one token.
TEST(NodeJSONTest, KeysMatchWithoutCaseAndUnknownKeysAreSkipped) {
  const Node n = Decode<Node>(Sprintf(R"({"id":7,"stableid":"s","NAME":"x.","key":"%s","Brand":{"new":[1,2]},)"
                                R"("hostinfo":{"HOSTNAME":"laptop","sshhostkeys":["k1"]},"zuzu":"z","Future":null})",
                                kKey));
  EXPECT_EQ(n.ID, NodeID(7));
  EXPECT_EQ(n.StableID, "s");
  EXPECT_EQ(n.Name, "x.");
  EXPECT_EQ(n.Key.String(), kKey);
  EXPECT_EQ(n.LegacyZUZUString, "z");
  // A fatal assertion, because the lines after it dereference Hostinfo.
  ASSERT_TRUE(n.Hostinfo.Valid());
  EXPECT_EQ(n.Hostinfo->Hostname, "laptop");
  EXPECT_EQ(n.Hostinfo->SSH_HostKeys, (std::vector<std::string>{"k1"}));
}

// In each input Name "x" is well formed and comes before the faulty part, so a decoder that stored
// members directly as it read them would be caught by the last check.
TEST(NodeJSONTest, BadInputFailsClearlyAndChangesNothing) {
  Node n;
  n.Name = "kept";
  // Only the presence of a message is checked here, not its wording.
  EXPECT_EQ(wire::Unmarshal(R"({"Name":"x","Key":"nodekey:zz"})", &n).Message().empty(), false);
  // An IPv4 address has 32 bits, so /33 is one past the longest prefix.
  EXPECT_EQ(wire::Unmarshal(R"({"Name":"x","Addresses":["1.2.3.4/33"]})", &n).Message(),
            R"(netip.ParsePrefix("1.2.3.4/33"): prefix length out of range)");
  EXPECT_EQ(wire::Unmarshal(R"({"Name":"x","Online":"yes"})", &n).Message(),
            "json: cannot unmarshal string into field Node.Online of type bool");
  // A repeated key hits the rule that a view can be filled only once. The first {} already made
  // the Hostinfo view valid, so the second is refused.
  EXPECT_EQ(wire::Unmarshal(R"({"Name":"x","Hostinfo":{},"Hostinfo":{}})", &n).Message(), "already initialized");
  EXPECT_EQ(wire::Unmarshal(R"({"Name":"x",)", &n).Message(), "unexpected end of JSON input");
  // One check covers all five failed decodes above, since they share the same n.
  EXPECT_EQ(n.Name, "kept");
}

TEST(NodeJSONTest, InvalidUTF8IsReplacedNotFatal) {
  Node n;
  n.Name = "bad\xff" "name";
  // 0xC3 opens a two-byte UTF-8 sequence, but the string ends before the second byte.
  n.Tags = std::vector<std::string>{"tag:\xc3"};
  Result<std::string> out = wire::Marshal(n);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_NE(out->find(R"("Name":"bad\ufffdname")"), std::string::npos) << *out;
  EXPECT_NE(out->find(R"("Tags":["tag:\ufffd"])"), std::string::npos) << *out;
}

// A node with every field that takes part in Node::Equal set.
Node FullNode() {
  // One piece uses the delimiter j because its text contains a closing parenthesis followed by a
  // quote, in "a (h)", which would end an ordinary raw string early.
  Node n = Decode<Node>(Sprintf(R"({"ID":1,"StableID":"s","Name":"a.ts.","User":2,"Sharer":3,"Key":"%s",)"
                          R"("KeyExpiry":"2030-01-01T00:00:00Z","KeySignature":"AQID","Addresses":["100.64.0.1/32"],)"
                          R"("AllowedIPs":["100.64.0.1/32"],"Endpoints":["192.0.2.1:41641"],"ZUZU":"z","HomeZUZU":3,)"
                          R"("Hostinfo":{"Hostname":"h"},"Created":"2020-01-01T00:00:00Z","Cap":148,"Tags":["tag:a"],)"
                          R"("PrimaryRoutes":["10.0.0.0/8"],"LastSeen":"2024-01-01T00:00:00Z","Online":true,)"
                          R"("MachineAuthorized":true,"Capabilities":["c"],"CapMap":{"c":["1"]},)"
                          R"j("UnsignedPeerAPIOnly":true,"ComputedName":"a","ComputedNameWithHost":"a (h)",)j"
                          R"("DataPlaneAuditLogID":"d","Expired":true,"SelfNodeV4MasqAddrForThisPeer":"100.64.0.2",)"
                          R"("SelfNodeV6MasqAddrForThisPeer":"fd7a::2","IsWireGuardOnly":true,"IsJailed":true,)"
                          R"("ExitNodeDNSResolvers":[{"Addr":"1.1.1.1"}],"StableCorvnetID":"t"})",
                          kKey));
  // Set by hand because the wire field list marks it as not written, so the JSON cannot supply it.
  n.computedHostIfDifferent = "h";
  return n;
}

TEST(NodeEqualTest, Matrix) {
  const Node base = FullNode();
  // Takes the shortcut for the same object; the clone on the next line forces the comparison field
  // by field.
  ASSERT_TRUE(base.Equal(base));
  ASSERT_TRUE(base.Equal(wire::Clone(base)));
  using Change = void (*)(Node&);
  const struct {
    const char* what;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    Change change;
    // The rows expecting true cover the same instant in another zone, a separate Hostinfo with the
    // same content, and the two fields that Equal ignores.
    bool equal;
  } cases[] = {
      {"ID", [](Node& n) { n.ID = 9; }, false},
      {"StableID", [](Node& n) { n.StableID = "x"; }, false},
      {"Sharer", [](Node& n) { n.Sharer = 0; }, false},
      {"Key", [](Node& n) { n.Key = key::NodePublic(); }, false},
      {"KeyExpiry other instant", [](Node& n) { n.KeyExpiry = n.KeyExpiry.Add(kSecond); }, false},
      {"KeyExpiry other zone", [](Node& n) { n.KeyExpiry = n.KeyExpiry.WithZoneOffset(3600); }, true},
      {"KeySignature", [](Node& n) { n.KeySignature.push_back(4); }, false},
      {"Online absent", [](Node& n) { n.Online.reset(); }, false},
      {"Online false", [](Node& n) { n.Online = false; }, false},
      {"Addresses absent vs empty", [](Node& n) { n.Addresses.emplace(); }, false},
      {"AllowedIPs absent", [](Node& n) { n.AllowedIPs.reset(); }, false},
      {"Endpoints reordered", [](Node& n) { n.Endpoints->push_back(netip::MustParseAddrPort("192.0.2.2:1")); }, false},
      {"PrimaryRoutes absent", [](Node& n) { n.PrimaryRoutes.reset(); }, false},
      {"LegacyZUZUString", [](Node& n) { n.LegacyZUZUString = "y"; }, false},
      {"HomeZUZU", [](Node& n) { n.HomeZUZU = 4; }, false},
      {"Hostinfo deep", [](Node& n) { n.Hostinfo = HostinfoView(Hostinfo{.Hostname = "other"}); }, false},
      {"Hostinfo same content", [](Node& n) { n.Hostinfo = HostinfoView(*n.Hostinfo.AsStruct()); }, true},
      {"Hostinfo absent", [](Node& n) { n.Hostinfo = HostinfoView(); }, false},
      {"Created", [](Node& n) { n.Created = Time(); }, false},
      {"LastSeen absent", [](Node& n) { n.LastSeen.reset(); }, false},
      {"MachineAuthorized", [](Node& n) { n.MachineAuthorized = false; }, false},
      {"Capabilities", [](Node& n) { n.Capabilities->push_back("d"); }, false},
      {"CapMap value", [](Node& n) { (*n.CapMap)["c"] = std::vector<RawMessage>{RawMessage("2")}; }, false},
      {"ComputedName", [](Node& n) { n.ComputedName = "b"; }, false},
      {"computedHostIfDifferent", [](Node& n) { n.computedHostIfDifferent = ""; }, false},
      {"Tags absent", [](Node& n) { n.Tags.reset(); }, false},
      {"Expired", [](Node& n) { n.Expired = false; }, false},
      {"masquerade zone", [](Node& n) { n.SelfNodeV6MasqAddrForThisPeer = n.SelfNodeV6MasqAddrForThisPeer->WithZone("eth0"); }, false},
      {"masquerade absent", [](Node& n) { n.SelfNodeV4MasqAddrForThisPeer.reset(); }, false},
      {"IsWireGuardOnly", [](Node& n) { n.IsWireGuardOnly = false; }, false},
      {"IsJailed", [](Node& n) { n.IsJailed = false; }, false},
      {"StableCorvnetID", [](Node& n) { n.StableCorvnetID = ""; }, false},
      {"DataPlaneAuditLogID ignored", [](Node& n) { n.DataPlaneAuditLogID = "other"; }, true},
      {"ExitNodeDNSResolvers ignored", [](Node& n) { n.ExitNodeDNSResolvers.reset(); }, true},
  };
  for (const auto& c : cases) {
    // A new clone per row keeps changes from adding up, so a result can be traced to a single
    // change.
    Node changed = wire::Clone(base);
    c.change(changed);
    EXPECT_EQ(base.Equal(changed), c.equal) << c.what;
    // Equality has to be symmetric, which matters most where one side lacks a value the other has.
    EXPECT_EQ(changed.Equal(base), c.equal) << c.what;
    // Both views are valid here, so this exercises the path that goes on to Node::Equal.
    EXPECT_EQ(NodeView(base).Equal(NodeView(changed)), c.equal) << c.what;
  }
}

TEST(NodeEqualTest, AbsenceRules) {
  // Capabilities and CapMap: absent equals empty.
  Node a, b;
  // Present but empty in a, while b leaves Capabilities absent.
  a.Capabilities = std::vector<nodecap::Cap>{};
  a.CapMap = NodeCapMap{};
  (*a.CapMap)["c"] = std::nullopt;
  // The loose rule reaches into the map's values as well: "c" without a list in a equals "c" with
  // an empty list in b. The key itself is present on both sides.
  b.CapMap = NodeCapMap{{"c", std::vector<RawMessage>{}}};
  EXPECT_TRUE(a.Equal(b));
  // Addresses from an absent key and from [] differ.
  EXPECT_FALSE(Decode<Node>(R"({"Addresses":[]})").Equal(Decode<Node>("{}")));
  // Absent nodes and views.
  EXPECT_TRUE(wire::DeepEqual(wire::Ref<Node>(), wire::Ref<Node>()));
  // A reference to a default node is still present, so it does not equal an absent one.
  EXPECT_FALSE(wire::DeepEqual(wire::Ref<Node>(), wire::Ref<Node>(Node())));
  EXPECT_TRUE(NodeView().Equal(NodeView()));
  EXPECT_FALSE(NodeView().Equal(NodeView(Node())));
}

TEST(NodeTest, InitDisplayNames) {
  const struct {
    const char* name;
    // nullopt leaves Hostinfo an empty view, which is a different path from a host record with a
    // name.
    std::optional<std::string> host;
    const char* computed;
    const char* with_host;
    const char* host_if_different;
  } cases[] = {
      {"laptop.example-net.test.", "Laptop", "laptop", "laptop", ""},
      {"laptop.example-net.test.", "work-pc", "laptop", "laptop (work-pc)", "work-pc"},
      {"laptop.example-net.test.", std::nullopt, "laptop", "laptop", ""},
      {"", "Work PC.local", "work-pc", "work-pc", ""},
      {"other.domain.", "x", "other.domain", "other.domain (x)", "x"},
  };
  for (const auto& c : cases) {
    Node n;
    n.Name = c.name;
    if (c.host) n.Hostinfo = HostinfoView(Hostinfo{.Hostname = *c.host});
    // The suffix has no trailing dot although the names in the table end in one; trimming has to
    // cope with both.
    n.InitDisplayNames("example-net.test");
    EXPECT_EQ(n.ComputedName, c.computed) << c.name;
    EXPECT_EQ(n.ComputedNameWithHost, c.with_host) << c.name;
    // Empty in the rows where host and name agree, where no host is given, and where the host
    // itself became the name.
    EXPECT_EQ(n.computedHostIfDifferent, c.host_if_different) << c.name;
  }
  // Neither Name nor Hostinfo is set, which leaves the key text as the only source for a name.
  Node keyed = Decode<Node>(Sprintf(R"({"Key":"%s"})", kKey));
  keyed.InitDisplayNames("example-net.test");
  EXPECT_EQ(keyed.ComputedName, kKey);
}

TEST(NodeTest, CloneSharesNothingMutable) {
  const Node src = FullNode();
  // The edits below touch the clone's lists, references and map values in place. If any were
  // shared with src, the change would show there.
  Node copy = wire::Clone(src);
  ASSERT_TRUE(copy.Equal(src));
  // Host information is a read-only view: shared, never changed in place.
  EXPECT_EQ(copy.Hostinfo.get(), src.Hostinfo.get());
  copy.KeySignature[0] = 9;
  (*copy.Addresses)[0] = netip::MustParsePrefix("100.64.0.9/32");
  (*copy.AllowedIPs).clear();
  (*copy.Endpoints)[0] = netip::MustParseAddrPort("192.0.2.9:1");
  (*copy.Tags)[0] = "tag:b";
  copy.PrimaryRoutes->push_back(netip::MustParsePrefix("10.1.0.0/16"));
  *copy.LastSeen = Time();
  *copy.Online = false;
  copy.Capabilities->clear();
  (*copy.CapMap)["c"]->push_back(RawMessage("2"));
  *copy.SelfNodeV4MasqAddrForThisPeer = netip::MustParseAddr("100.64.0.3");
  (*copy.ExitNodeDNSResolvers)[0]->Addr = "9.9.9.9";
  // The reference is built again from the JSON, because by now copy has been changed on purpose.
  const Node fresh = FullNode();
  EXPECT_TRUE(src.Equal(fresh));
  // Equal skips ExitNodeDNSResolvers, so the resolver address edited above would go unnoticed
  // there. Comparing the encoded text covers it.
  EXPECT_EQ(*wire::Marshal(src), *wire::Marshal(fresh));

  // Tags present but empty stay so.
  Node tags;
  // Makes the list present with no elements, a state that the JSON form would lose because Tags is
  // omitted when empty.
  tags.Tags.emplace();
  const Node tags_copy = wire::Clone(tags);
  // Must hold before the next line dereferences the list.
  ASSERT_TRUE(tags_copy.Tags.has_value());
  EXPECT_TRUE(tags_copy.Tags->empty());
  EXPECT_TRUE(tags.Equal(tags_copy));
}

TEST(NodeTest, CapabilityQueries) {
  // The capability has an empty value list, and Tags is present without entries: the edge cases
  // for the two queries.
  const Node n = Decode<Node>(R"({"CapMap":{"service-host":[]},"Tags":[]})");
  // Having the key in CapMap is enough; an empty list of values still counts.
  EXPECT_TRUE(n.HasCap("service-host"));
  EXPECT_FALSE(n.HasCap("other"));
  EXPECT_FALSE(n.IsTagged());
  // An empty view answers false without dereferencing. IsTagged has no such check, so below it is
  // asked only of a valid view.
  EXPECT_FALSE(NodeView().HasCap("service-host"));
  EXPECT_TRUE(NodeView(n).HasCap("service-host"));
  EXPECT_TRUE(NodeView(Decode<Node>(R"({"Tags":["tag:x"]})")).IsTagged());
}

TEST(ViewTest, DecodesOnceAndCopiesDeeply) {
  NodeView v;
  // An Error tests true when it holds a failure, so EXPECT_FALSE means success. Empty input is
  // accepted and leaves the view empty.
  EXPECT_FALSE(v.UnmarshalJSON(""));
  EXPECT_FALSE(v.Valid());
  EXPECT_EQ(*v.MarshalJSON(), "null");
  ASSERT_FALSE(v.UnmarshalJSON(R"({"Name":"n.","Tags":["a"]})"));
  EXPECT_EQ(v.Name(), "n.");
  // A filled view refuses a second decode and keeps its first record, as the next line confirms.
  EXPECT_EQ(v.UnmarshalJSON(R"({"Name":"m."})").Message(), "already initialized");
  EXPECT_EQ(v.Name(), "n.");

  // AsStruct is a copy of its own; Field views keep the record alive.
  std::optional<Node> mine = v.AsStruct();
  (*mine->Tags)[0] = "b";
  // The edit went to the copy's own tag list, so the view's record still reads "a".
  EXPECT_EQ((*v->Tags)[0], "a");
  const views::Slice<std::string> tags = v.Field(&Node::Tags);
  // Drops the view's own hold on the record; reading tags afterwards works only because the slice
  // shares ownership.
  v = NodeView();
  EXPECT_EQ(tags.At(0), "a");

  NodeView bad;
  EXPECT_TRUE(bad.UnmarshalJSON(R"({"Name":1})"));
  // A failed decode must not leave a half-filled record behind, so the view stays empty.
  EXPECT_FALSE(bad.Valid());

  // Goes through the generic reader to show that views also decode as elements of an ordinary
  // vector.
  wire::Reader r(R"([{"Name":"x."},{"Name":"y."}])");
  std::vector<NodeView> list;
  wire::Decode(r, &list);
  ASSERT_FALSE(r.Finish());
  // Fatal, so that the index 1 below cannot run past the end.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1].Name(), "y.");
}

TEST(UserTest, ProfilesAndStatus) {
  EXPECT_EQ(RoundTrip<User>(R"({"id":1,"displayname":"A"})"), R"({"ID":1,"DisplayName":"A"})");
  EXPECT_EQ(RoundTrip<Login>(R"({"ID":2,"ProfilePicURL":"u"})"),
            R"({"ID":2,"Provider":"","LoginName":"","DisplayName":"","ProfilePicURL":"u"})");
  // The empty Groups list disappears, while the two unset names are written as empty strings.
  EXPECT_EQ(RoundTrip<UserProfile>(R"({"ID":3,"Groups":[]})"), R"({"ID":3,"LoginName":"","DisplayName":""})");

  UserProfile a, b;
  a.Groups.emplace();
  EXPECT_TRUE(a.Equal(b));  // absent and empty groups are equal here
  b.Groups = std::vector<std::string>{"g"};
  EXPECT_FALSE(a.Equal(b));
  EXPECT_TRUE(UserProfileView(b).Equal(UserProfileView(b)));
  EXPECT_EQ(UserProfileView(UserProfile{.ID = 5}).ID(), UserID(5));
  EXPECT_EQ(UserID(0).String(), "userid:0");
  EXPECT_EQ(NodeID(42).String(), "nodeid:42");
  EXPECT_EQ(LoginID(7).String(), "loginid:7");

  // Includes values beyond the four named ones, among them a negative, since these must also
  // survive the trip through text.
  const struct {
    int v;
    const char* text;
  } statuses[] = {{0, "machine-unknown"},  {1, "machine-unauthorized"}, {2, "machine-authorized"},
                  {3, "machine-invalid"},  {7, "machine-unknown(7)"},   {-2, "machine-unknown(-2)"}};
  for (const auto& s : statuses) {
    EXPECT_EQ(MachineStatus(s.v).String(), s.text);
    // Starts from a value that is not in the table, so a call that left it alone would fail the
    // comparison.
    MachineStatus back(99);
    EXPECT_FALSE(back.UnmarshalText(s.text));
    EXPECT_EQ(back.value(), s.v);
  }
  MachineStatus ms(2);
  // Unlisted text is not an error, yet the earlier value 2 does not survive: it becomes 0.
  EXPECT_FALSE(ms.UnmarshalText("machine-ok"));
  EXPECT_EQ(ms.value(), 0);
  // Inside a list, too, the status is written as text and not as a number.
  EXPECT_EQ(*wire::Marshal(std::vector<MachineStatus>{2, 7}), R"j(["machine-authorized","machine-unknown(7)"])j");
}

TEST(DisplayMessageTest, EqualityAndForm) {
  DisplayMessage a{.Title = "t", .Text = "x", .Severity = "high"};
  DisplayMessage b = a;
  EXPECT_TRUE(a.Equal(b));
  b.PrimaryAction = DisplayMessageAction{"https://u", "Open"};
  // Present on one side only, so the messages differ.
  EXPECT_FALSE(a.Equal(b));
  // Built separately from the one in b, which shows that the action is compared by content and not
  // by identity.
  a.PrimaryAction = DisplayMessageAction{"https://u", "Open"};
  EXPECT_TRUE(a.Equal(b));
  // ImpactsConnectivity is false here and therefore missing from the output.
  EXPECT_EQ(*wire::Marshal(a), R"({"Title":"t","Text":"x","Severity":"high","PrimaryAction":{"URL":"https://u","Label":"Open"}})");
}

}  // namespace
}  // namespace halvern::corvcfg
