// Registration, map and auxiliary messages.
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "corvcfg/map.h"
#include "corvcfg/messages.h"
#include "corvcfg/register.h"
#include "corvcfg/wire_test_util.h"
#include "types/wire/codec.h"

namespace halvern::corvcfg {
namespace {

using wiretest::Decode;
using wiretest::Encode;

// Key of the self node in kFullMapResponse. The raw string literals repeat the text, so a change
// here has to be made there as well.
constexpr std::string_view kKeyA = "nodekey:1111111111111111111111111111111111111111111111111111111111111111";
// Key of peer 2 in the full fixture, used again for peer 5 in the delta fixture.
constexpr std::string_view kKeyB = "nodekey:2222222222222222222222222222222222222222222222222222222222222222";

// A first message of a stream: the self node, peers, DNS, relays, filter.
constexpr std::string_view kFullMapResponse = R"({
  "MapSessionHandle": "sess-1", "Seq": 1,
  "Node": {"ID": 1, "StableID": "nSelf", "Name": "self.devnet.corvnet.invalid.", "User": 10,
           "Key": "nodekey:1111111111111111111111111111111111111111111111111111111111111111",
           "Addresses": ["100.64.0.1/32", "fd7a:115c:a1e0::1/128"], "MachineAuthorized": true,
           "CapMap": {"corvnet-display-name": ["\"Example\""]}},
  "Peers": [
    {"ID": 2, "StableID": "nPeer", "Name": "peer.devnet.corvnet.invalid.", "User": 10,
     "Key": "nodekey:2222222222222222222222222222222222222222222222222222222222222222",
     "DiscoKey": "discokey:3333333333333333333333333333333333333333333333333333333333333333",
     "Addresses": ["100.64.0.2/32"], "AllowedIPs": ["100.64.0.2/32", "192.168.1.0/24"],
     "Endpoints": ["192.0.2.7:41641"], "HomeZUZU": 3, "Online": true,
     "LastSeen": "2024-05-01T10:00:00Z"}
  ],
  "DNSConfig": {"Resolvers": [{"Addr": "1.1.1.1"}], "Domains": ["devnet.corvnet.invalid"]},
  "ZUZUMap": {"Regions": {"3": {"RegionID": 3, "RegionCode": "fra", "Nodes": [{"Name": "3a", "RegionID": 3}]}}},
  "PacketFilter": [{"SrcIPs": ["*"], "DstPorts": [{"IP": "*", "Ports": {"First": 0, "Last": 65535}}]}],
  "UserProfiles": [{"ID": 10, "LoginName": "amy@example.com", "DisplayName": "Amy"}],
  "Domain": "devnet.corvnet.invalid", "CollectServices": true,
  "ControlTime": "2024-05-01T10:00:01.5Z",
  "DefaultAutoUpdate": false,
  "SomethingNew": {"ignored": [1, 2]}
})";

// A later message carrying only peer changes.
constexpr std::string_view kDeltaMapResponse = R"({
  "Seq": 2,
  "PeersChanged": [{"ID": 5, "Key": "nodekey:2222222222222222222222222222222222222222222222222222222222222222"}],
  "PeersRemoved": [7],
  "PeersChangedPatch": [{"NodeID": 2, "ZUZURegion": 4, "Online": false, "Endpoints": []}],
  "OnlineChange": {"3": true},
  "PeerSeenChange": {"3": true, "4": false}
})";

// Checks a whole first message field by field, then a round trip. The fixture also has a
// "SomethingNew" key with no table entry, so the test shows that an unknown key does not stop the
// decoding of the others.
TEST(MapResponseTest, FullFixtureDecodes) {
  const MapResponse r = Decode<MapResponse>(kFullMapResponse);
  EXPECT_EQ(r.MapSessionHandle, "sess-1");
  EXPECT_EQ(r.Seq, 1);
  // The ASSERT forms guard what follows: they leave the test at once, so the dereferences below
  // are not reached with an absent value.
  ASSERT_TRUE(r.Node.has_value());
  EXPECT_EQ(r.Node->ID, NodeID(1));
  EXPECT_EQ(r.Node->Key.String(), kKeyA);
  EXPECT_TRUE(r.Node->MachineAuthorized);
  ASSERT_TRUE(r.Node->Addresses.has_value());
  EXPECT_EQ(r.Node->Addresses->size(), 2u);
  ASSERT_TRUE(r.Peers.has_value());
  ASSERT_EQ(r.Peers->size(), 1u);
  // The inner * opens the list, [0] picks the wire::Ref, and the leading * opens that, since
  // indexing binds tighter than the dereference.
  const Node& peer = *(*r.Peers)[0];
  EXPECT_EQ(peer.Key.String(), kKeyB);
  EXPECT_EQ(peer.HomeZUZU, ZUZURegionID(3));
  ASSERT_TRUE(peer.Online.has_value());
  EXPECT_TRUE(*peer.Online);
  ASSERT_TRUE(peer.LastSeen.has_value());
  // A whole second is formatted with no fraction; ControlTime further down has one and keeps ".5"
  // without padding zeros.
  EXPECT_EQ(peer.LastSeen->FormatRFC3339Nano(), "2024-05-01T10:00:00Z");
  ASSERT_TRUE(r.DNSConfig.has_value());
  EXPECT_EQ(*r.DNSConfig->Domains, (std::vector<std::string>{"devnet.corvnet.invalid"}));
  ASSERT_TRUE(r.ZUZUMap.has_value());
  // JSON object keys are text, so this also checks that "3" is turned into a numeric region ID.
  EXPECT_EQ(r.ZUZUMap->RegionIDs(), (std::vector<ZUZURegionID>{3}));
  ASSERT_TRUE(r.PacketFilter.has_value());
  EXPECT_EQ(r.PacketFilter->size(), 1u);
  ASSERT_TRUE(r.UserProfiles.has_value());
  EXPECT_EQ((*r.UserProfiles)[0].LoginName, "amy@example.com");
  EXPECT_EQ(r.Domain, "devnet.corvnet.invalid");
  // opt::Bool has more states than bool, hence the comparison of its text. An explicit false, as
  // on the next line, has to stay distinct from a value that was never sent.
  EXPECT_EQ(r.CollectServices.String(), "true");
  EXPECT_EQ(r.DeprecatedDefaultAutoUpdate.String(), "false");
  ASSERT_TRUE(r.ControlTime.has_value());
  EXPECT_EQ(r.ControlTime->FormatRFC3339Nano(), "2024-05-01T10:00:01.5Z");
  // What a delta would carry stays absent.
  EXPECT_FALSE(r.PeersChanged.has_value());
  EXPECT_FALSE(r.PeersRemoved.has_value());
  EXPECT_FALSE(r.OnlineChange.has_value());
  EXPECT_FALSE(r.Health.has_value());

  // Re-encoding and decoding again gives the same message.
  const MapResponse again = Decode<MapResponse>(Encode(r));
  // Values are compared rather than JSON text, because the text does differ: the fixture lists
  // Peers before ZUZUMap while the field table writes ZUZUMap first, and "SomethingNew" has no
  // entry to be written from.
  EXPECT_TRUE(WireEqual(r, again)) << Encode(r);
}

// Checks that an incremental message keeps "not mentioned" apart from "empty" or "false", on which
// applying a delta depends.
TEST(MapResponseTest, DeltaFixtureDecodes) {
  const MapResponse r = Decode<MapResponse>(kDeltaMapResponse);
  // Absent Node and Peers mean that the message says nothing about them. Reading an absent Peers
  // as an empty complete list would drop the peers already known.
  EXPECT_FALSE(r.Node.has_value());
  EXPECT_FALSE(r.Peers.has_value());
  ASSERT_TRUE(r.PeersChanged.has_value());
  EXPECT_EQ((*r.PeersChanged)[0]->ID, NodeID(5));
  EXPECT_EQ(*r.PeersRemoved, (std::vector<NodeID>{7}));
  ASSERT_TRUE(r.PeersChangedPatch.has_value());
  const PeerChange& pc = *(*r.PeersChangedPatch)[0];
  EXPECT_EQ(pc.NodeID, NodeID(2));
  EXPECT_EQ(pc.ZUZURegion, ZUZURegionID(4));
  // Two separate questions: whether Online was sent at all, and what it said. Here it was sent, as
  // false.
  ASSERT_TRUE(pc.Online.has_value());
  EXPECT_FALSE(*pc.Online);
  // A present empty list is a change; an absent one is not.
  ASSERT_TRUE(pc.Endpoints.has_value());
  EXPECT_TRUE(pc.Endpoints->empty());
  EXPECT_FALSE(pc.LastSeen.has_value());
  // The fixture has Online before Endpoints, yet the names come back in field-table order. NodeID
  // is set as well but is left out.
  EXPECT_EQ(PeerChangeSetFields(pc), (std::vector<std::string_view>{"ZUZURegion", "Endpoints", "Online"}));
  EXPECT_EQ(r.OnlineChange->at(NodeID(3)), true);
  // The entry for node 4 is false and still counts, because the map records what was said about a
  // node, not just the true cases.
  EXPECT_EQ(r.PeerSeenChange->size(), 2u);
}

TEST(MapResponseTest, KeepAliveOnlyLeavesEverythingElseAbsent) {
  const MapResponse r = Decode<MapResponse>(R"({"KeepAlive":true})");
  EXPECT_TRUE(r.KeepAlive);
  // Clearing the one expected field must leave a wholly zero message, which covers the other
  // members without naming them. A second copy is decoded because r is const.
  EXPECT_TRUE(WireIsZero([] {
    MapResponse z = Decode<MapResponse>(R"({"KeepAlive":true})");
    z.KeepAlive = false;
    return z;
  }()));
  EXPECT_EQ(Encode(r), R"({"KeepAlive":true})");
}

// Pins exact key names, key order and omission rules as literal JSON, so a changed flag or a
// reordered table fails here.
TEST(MapResponseTest, KeysAndOmission) {
  MapResponse r;
  // The key lacks the "Deprecated" prefix of the member, as the field table gives it explicitly.
  r.DeprecatedDefaultAutoUpdate.Set(true);
  r.Peers.emplace();           // present but empty: omitted when written
  EXPECT_EQ(Encode(r), R"({"DefaultAutoUpdate":true})");
  // "unset" is not the empty text, so it is kept, as null.
  r.CollectServices = opt::Bool("unset");
  EXPECT_EQ(Encode(r), R"({"CollectServices":null,"DefaultAutoUpdate":true})");

  MapRequest q;
  q.Version = ProtocolCapabilityVersion;
  q.QKAHead = "abc";
  // The literal contains the value of ProtocolCapabilityVersion, 148, so raising that constant
  // means updating this text. The other unflagged keys show up at their zero values, and QKAHead
  // is the one optional field that was set.
  EXPECT_EQ(Encode(q),
            R"({"Version":148,"NodeKey":"nodekey:0000000000000000000000000000000000000000000000000000000000000000",)"
            R"("DiscoKey":"discokey:0000000000000000000000000000000000000000000000000000000000000000",)"
            R"("Hostinfo":null,"QKAHead":"abc"})");
}

TEST(PeerChangeTest, OnlineFalseIsWrittenAbsentIsNot) {
  PeerChange pc;
  pc.NodeID = 9;
  EXPECT_EQ(Encode(pc), R"({"NodeID":9})");
  // Assigning to the wire::Ref makes it present, so false now counts as a change and is written.
  pc.Online = false;
  EXPECT_EQ(Encode(pc), R"({"NodeID":9,"Online":false})");
  EXPECT_EQ(PeerChangeSetFields(pc), (std::vector<std::string_view>{"Online"}));
  pc.CapMap.emplace();
  // A present key that is itself all zero still counts as set: the test looks at whether the
  // wire::Ref holds something, not at what it holds.
  pc.Key = key::NodePublic();
  // Online was set first but is named last, because the order is that of the field table.
  EXPECT_EQ(PeerChangeSetFields(pc), (std::vector<std::string_view>{"CapMap", "Key", "Online"}));
}

TEST(SignatureTypeTest, TextForms) {
  // The number and the version in the text are one apart: 2 is "signature-v1" and 3 is
  // "signature-v2". Numbers without a name of their own, negative ones included, carry their value
  // in parentheses so that it survives a round trip.
  const struct {
    int v;
    const char* text;
  } cases[] = {{0, "signature-none"}, {1, "signature-unknown"}, {2, "signature-v1"},
               {3, "signature-v2"},   {9, "signature-unknown(9)"}, {-4, "signature-unknown(-4)"}};
  for (const auto& c : cases) {
    EXPECT_EQ(SignatureType(c.v).String(), c.text);
    // Starts from 77, which is no case's value, so an UnmarshalText that left the object untouched
    // would be noticed.
    SignatureType back(77);
    // The result is false on success: it is expected to be false here, where the value is parsed
    // as intended.
    EXPECT_FALSE(back.UnmarshalText(c.text));
    EXPECT_EQ(back.value(), c.v) << c.text;
  }
  // Unrecognised text is not an error but becomes 1, "signature-unknown". That includes
  // parentheses with no number in them. Starting from 2 shows that the old value is really
  // overwritten.
  for (const char* odd : {"signature-v3", "", "signature-unknown(x)", "signature-unknown()"}) {
    SignatureType t(2);
    EXPECT_FALSE(t.UnmarshalText(odd));
    EXPECT_EQ(t.value(), 1) << odd;
  }
}

TEST(RegisterRequestTest, SignatureTypeKeyOnlyWhenSet) {
  RegisterRequest r;
  std::string json = Encode(r);
  EXPECT_EQ(json.find("SignatureType"), std::string::npos) << json;
  // The closing quote in the pattern matters: it matches a key that ends in Auth, but not a longer
  // name such as "AuthKey".
  EXPECT_EQ(json.find("Auth\""), std::string::npos) << json;
  r.SignatureType = SignatureV1;
  json = Encode(r);
  EXPECT_NE(json.find(R"("SignatureType":"signature-v1")"), std::string::npos) << json;
  // The enum travels as text and has to come back as the same number.
  EXPECT_EQ(Decode<RegisterRequest>(json).SignatureType, SignatureV1);
}

TEST(RegisterRequestTest, CredentialsAndCopies) {
  const RegisterRequest r = Decode<RegisterRequest>(
      R"({"Version":148,"Auth":{"Oauth2Token":{"access_token":"at","expiry":"2030-01-01T00:00:00Z"},"AuthKey":"k"},)"
      R"("Hostinfo":{"Hostname":"h"},"Timestamp":"2024-01-01T00:00:00Z","NodeKeySignature":"AQI="})");
  ASSERT_TRUE(r.Auth.has_value());
  ASSERT_TRUE(r.Auth->Oauth2Token.has_value());
  EXPECT_EQ(Encode(*r.Auth), R"({"Oauth2Token":{"access_token":"at","expiry":"2030-01-01T00:00:00Z"},"AuthKey":"k"})");
  // Bytes are base64 in JSON, so "AQI=" is the two bytes 1 and 2.
  EXPECT_EQ(r.NodeKeySignature, (wire::Bytes{1, 2}));

  // The clone has to be deep. Changes are made through a nested record, through a record two
  // levels down and inside a byte string, and none of them may show up in r.
  RegisterRequest copy = wire::Clone(r);
  copy.Hostinfo->Hostname = "other";
  copy.Auth->Oauth2Token->AccessToken = "changed";
  copy.NodeKeySignature[0] = 9;
  EXPECT_EQ(r.Hostinfo->Hostname, "h");
  EXPECT_EQ(r.Auth->Oauth2Token->AccessToken, "at");
  EXPECT_EQ(r.NodeKeySignature[0], 1);
}

// Nothing is omitted in this response, not even the zero User and Login records, so a reader finds
// each key in place.
TEST(RegisterResponseTest, AllFieldsWritten) {
  RegisterResponse r;
  r.AuthURL = "https://login.example/a";
  EXPECT_EQ(Encode(r),
            R"({"User":{"ID":0,"DisplayName":""},"Login":{"ID":0,"Provider":"","LoginName":"","DisplayName":""},)"
            R"("NodeKeyExpired":false,"MachineAuthorized":false,"AuthURL":"https://login.example/a",)"
            R"("NodeKeySignature":"","Error":""})");
}

TEST(AuxMessagesTest, JSONForms) {
  QKAInitFinishRequest fin;
  fin.Version = ProtocolCapabilityVersion;
  // Map keys become decimal text and are sorted as text, so "12" comes before "3" although 3 is
  // the smaller ID. The byte 0xff is "/w==" in base64.
  fin.Signatures = std::map<NodeID, wire::Bytes>{{12, {0xff}}, {3, {1}}};
  const std::string fin_json = Encode(fin);
  EXPECT_NE(fin_json.find(R"("Signatures":{"12":"/w==","3":"AQ=="})"), std::string::npos) << fin_json;
  EXPECT_EQ(fin_json.find("SupportDisablement"), std::string::npos);

  EXPECT_EQ(Encode(QKADisableResponse{}), "{}");
  EXPECT_EQ(Encode(QueryFeatureRequest{}), "{}");
  EXPECT_EQ(Encode(WebClientAuthResponse{"", "u", true}), R"({"URL":"u","Complete":true})");
  // Current has no flag and is written as null when unset, while Candidate is dropped.
  EXPECT_EQ(Encode(C2NDebugNetmapResponse{}), R"({"current":null})");
  C2NDebugNetmapRequest dn;
  dn.OmitFields.emplace();
  // OmitFields is under kOmitZero, so a present empty list is kept as []. Peers in MapResponse,
  // under kOmitEmpty, is dropped in the same state.
  EXPECT_EQ(Encode(dn), R"({"omitFields":[]})");
  const C2NDebugNetmapResponse dr = Decode<C2NDebugNetmapResponse>(R"({"current":{"a":[1, 2]},"candidate":7})");
  // The value is kept as raw JSON text, down to the space after the comma; parsing and rewriting
  // it would lose that.
  EXPECT_EQ(dr.Current.str(), R"({"a":[1, 2]})");
  EXPECT_EQ(dr.Candidate.str(), "7");
  EXPECT_EQ(Encode(C2NVIPServicesResponse{}), R"({"ServicesHash":""})");

  SetDeviceAttributesRequest attrs = Decode<SetDeviceAttributesRequest>(R"({"Update":{"a":null,"b":{"x":1}}})");
  ASSERT_TRUE(attrs.Update.has_value());
  // A null in the update stays in the map as the text "null", so it can be told apart from an
  // attribute that was not mentioned.
  EXPECT_TRUE(attrs.Update->at("a").str() == "null");
  EXPECT_EQ(attrs.Update->at("b").str(), R"({"x":1})");

  const EarlyNoise en = Decode<EarlyNoise>(
      R"({"nodeKeyChallenge":"chalpub:0101010101010101010101010101010101010101010101010101010101010101"})");
  EXPECT_FALSE(en.NodeKeyChallenge.IsZero());
}

TEST(PingTest, RequestAndResponse) {
  const PingRequest pr = Decode<PingRequest>(R"({"URL":"https://c/p","Types":"disco,QVMP","IP":"100.64.0.9"})");
  EXPECT_EQ(pr.IP.String(), "100.64.0.9");
  // Comes back as the same text because the input already has its keys in table order and the
  // unset members are omitted.
  EXPECT_EQ(Encode(pr), R"({"URL":"https://c/p","Types":"disco,QVMP","IP":"100.64.0.9"})");
  PingResponse resp;
  resp.Type = PingDisco;
  resp.LatencySeconds = 0.25;
  resp.ZUZURegionID = 3;
  // IP, Err, the port and the rest are empty or 0 and leave no key; just Type would have been
  // written regardless.
  EXPECT_EQ(Encode(resp), R"({"Type":"disco","LatencySeconds":0.25,"ZUZURegionID":3})");
}

}  // namespace
}  // namespace halvern::corvcfg
