#include "ipn/ipnstate/ipnstate.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "types/wire/codec.h"

namespace halvern::ipnstate {
namespace {

key::NodePublic Key(char digit) {
  key::NodePublic k;
  EXPECT_FALSE(k.UnmarshalText("nodekey:" + std::string(64, digit)));
  return k;
}

// Adds first, then second, under one key, and returns the merged entry.
PeerStatus Merge(const PeerStatus& first, const PeerStatus& second) {
  StatusBuilder sb;
  sb.AddPeer(Key('1'), &first);
  sb.AddPeer(Key('1'), &second);
  return *sb.Status()->Peer->at(Key('1'));
}

TEST(AddPeerTest, SpecExample) {
  PeerStatus a;
  a.Online = true;
  a.OS = "macOS";
  PeerStatus b;
  b.RxBytes = 10;
  const PeerStatus m = Merge(a, b);
  EXPECT_TRUE(m.Online);
  EXPECT_EQ(m.OS, "macOS");
  EXPECT_EQ(m.RxBytes, 10);
  EXPECT_EQ(m.PublicKey, Key('1'));
}

TEST(AddPeerTest, MergeTable) {
  // Texts: taken when not empty.
  for (std::string PeerStatus::*f : {&PeerStatus::HostName, &PeerStatus::DNSName, &PeerStatus::Relay,
                                     &PeerStatus::PeerRelay, &PeerStatus::OS, &PeerStatus::CurAddr}) {
    PeerStatus a, b;
    a.*f = "old";
    EXPECT_EQ(Merge(a, b).*f, "old");
    b.*f = "new";
    EXPECT_EQ(Merge(a, b).*f, "new");
  }
  {
    PeerStatus a, b;
    a.ID = "old";
    EXPECT_EQ(Merge(a, b).ID, corvcfg::StableNodeID("old"));
    b.ID = "new";
    EXPECT_EQ(Merge(a, b).ID, corvcfg::StableNodeID("new"));
  }
  // Numbers: taken when not zero.
  for (int64_t PeerStatus::*f : {&PeerStatus::RxBytes, &PeerStatus::TxBytes}) {
    PeerStatus a, b;
    a.*f = 5;
    EXPECT_EQ(Merge(a, b).*f, 5);
    b.*f = 7;
    EXPECT_EQ(Merge(a, b).*f, 7);
  }
  for (corvcfg::UserID PeerStatus::*f : {&PeerStatus::UserID, &PeerStatus::AltSharerUserID}) {
    PeerStatus a, b;
    a.*f = 5;
    EXPECT_EQ(Merge(a, b).*f, corvcfg::UserID(5));
    b.*f = 7;
    EXPECT_EQ(Merge(a, b).*f, corvcfg::UserID(7));
  }
  {
    PeerStatus a, b;
    a.NodeID = 5;
    a.CorvdropTarget = 3;
    EXPECT_EQ(Merge(a, b).NodeID, corvcfg::NodeID(5));
    EXPECT_EQ(Merge(a, b).CorvdropTarget, CorvdropTargetStatus(3));
    b.NodeID = 6;
    b.CorvdropTarget = 1;
    EXPECT_EQ(Merge(a, b).NodeID, corvcfg::NodeID(6));
    EXPECT_EQ(Merge(a, b).CorvdropTarget, CorvdropTargetStatus(1));
  }
  // Lists: taken when present, even empty.
  for (wire::List<std::string> PeerStatus::*f :
       {&PeerStatus::Addrs, &PeerStatus::SSH_HostKeys, &PeerStatus::PeerAPIURL}) {
    PeerStatus a, b;
    a.*f = std::vector<std::string>{"x"};
    EXPECT_EQ(*(Merge(a, b).*f), std::vector<std::string>{"x"});
    (b.*f).emplace();
    ASSERT_TRUE((Merge(a, b).*f).has_value());
    EXPECT_TRUE((Merge(a, b).*f)->empty());
  }
  {
    PeerStatus a, b;
    a.CorvaneIPs = std::vector<netip::Addr>{netip::MustParseAddr("100.64.0.1")};
    a.Capabilities = std::vector<corvcfg::nodecap::Cap>{"c"};
    a.CapMap = corvcfg::NodeCapMap{{"c", std::nullopt}};
    PeerStatus m = Merge(a, b);
    EXPECT_EQ(m.CorvaneIPs->size(), 1u);
    EXPECT_EQ(m.Capabilities->size(), 1u);
    EXPECT_EQ(m.CapMap->size(), 1u);
    b.CorvaneIPs.emplace();
    b.Capabilities.emplace();
    b.CapMap.emplace();
    m = Merge(a, b);
    EXPECT_TRUE(m.CorvaneIPs->empty());
    EXPECT_TRUE(m.Capabilities->empty());
    EXPECT_TRUE(m.CapMap->empty());
  }
  // Read-only lists: taken when the reference is present and its list too.
  for (auto f : {&PeerStatus::AllowedIPs, &PeerStatus::PrimaryRoutes}) {
    PeerStatus a, b;
    a.*f = views::SliceOf(std::vector<netip::Prefix>{netip::MustParsePrefix("10.0.0.0/8")});
    EXPECT_EQ((Merge(a, b).*f)->Len(), 1u);
    b.*f = views::Slice<netip::Prefix>();  // present reference, absent list
    EXPECT_EQ((Merge(a, b).*f)->Len(), 1u);
    b.*f = views::SliceOf(std::vector<netip::Prefix>{});
    EXPECT_EQ((Merge(a, b).*f)->Len(), 0u);
  }
  {
    PeerStatus a, b;
    a.Tags = views::SliceOf(std::vector<std::string>{"tag:a"});
    EXPECT_TRUE(Merge(a, b).IsTagged());
    b.Tags = views::Slice<std::string>();
    EXPECT_TRUE(Merge(a, b).IsTagged());
    b.Tags = views::SliceOf(std::vector<std::string>{});
    EXPECT_FALSE(Merge(a, b).IsTagged());
  }
  // Times: taken when not zero.
  for (Time PeerStatus::*f : {&PeerStatus::LastHandshake, &PeerStatus::Created, &PeerStatus::LastSeen,
                              &PeerStatus::LastWrite}) {
    PeerStatus a, b;
    a.*f = Time::Unix(100, 0);
    EXPECT_TRUE((Merge(a, b).*f).Equal(Time::Unix(100, 0)));
    b.*f = Time::Unix(200, 0);
    EXPECT_TRUE((Merge(a, b).*f).Equal(Time::Unix(200, 0)));
  }
  // Booleans: turned on, never off.
  for (bool PeerStatus::*f : {&PeerStatus::Online, &PeerStatus::InNetworkMap, &PeerStatus::InMagicSock,
                              &PeerStatus::InEngine, &PeerStatus::ExitNode, &PeerStatus::ExitNodeOption,
                              &PeerStatus::ShareeNode, &PeerStatus::Active, &PeerStatus::Expired}) {
    PeerStatus on, off;
    on.*f = true;
    EXPECT_TRUE(Merge(on, off).*f);
    EXPECT_TRUE(Merge(off, on).*f);
    EXPECT_FALSE(Merge(off, off).*f);
  }
  // Key expiry: a present one replaces; an absent one keeps.
  {
    PeerStatus a, b;
    a.KeyExpiry = Time::Unix(10, 0);
    EXPECT_TRUE(Merge(a, b).KeyExpiry->Equal(Time::Unix(10, 0)));
    b.KeyExpiry = Time::Unix(20, 0);
    EXPECT_TRUE(Merge(a, b).KeyExpiry->Equal(Time::Unix(20, 0)));
  }
  // Location: always the later contribution's, so absent clears.
  {
    PeerStatus a, b;
    a.Location = corvcfg::Location{};
    a.Location->City = "Berlin";
    EXPECT_FALSE(Merge(a, b).Location.has_value());
    b.Location = corvcfg::Location{};
    b.Location->City = "Paris";
    EXPECT_EQ(Merge(a, b).Location->City, "Paris");
  }
  // Never changed by a merge.
  {
    PeerStatus a, b;
    a.NoFileSharingReason = "first";
    b.NoFileSharingReason = "second";
    b.PublicKey = Key('9');
    const PeerStatus m = Merge(a, b);
    EXPECT_EQ(m.NoFileSharingReason, "first");
    EXPECT_EQ(m.PublicKey, Key('1'));
  }
}

TEST(StatusBuilderTest, LockedBuilderRefusesAdditions) {
  StatusBuilder sb;
  sb.AddCorvaneIP(netip::MustParseAddr("100.64.0.1"));
  sb.AddCorvaneIP(netip::MustParseAddr("100.64.0.1"));
  corvcfg::UserProfile up;
  up.LoginName = "amy";
  up.Groups = std::vector<std::string>{"g"};
  sb.AddUser(10, corvcfg::UserProfileView(up));
  std::shared_ptr<Status> st = sb.Status();
  EXPECT_EQ(st->CorvaneIPs->size(), 2u);
  EXPECT_EQ(st->User->at(10).LoginName, "amy");
  EXPECT_EQ(sb.Status(), st);

  testing::internal::CaptureStderr();
  sb.AddCorvaneIP(netip::MustParseAddr("100.64.0.2"));
  sb.AddUser(11, corvcfg::UserProfileView(up));
  PeerStatus ps;
  sb.AddPeer(Key('2'), &ps);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("[unexpected] ipnstate: AddIP after Locked\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[unexpected] ipnstate: AddUser after Locked\n"), std::string::npos) << log;
  EXPECT_NE(log.find("[unexpected] ipnstate: AddPeer after Locked\n"), std::string::npos) << log;
  EXPECT_EQ(st->CorvaneIPs->size(), 2u);
  EXPECT_EQ(st->User->size(), 1u);
  EXPECT_FALSE(st->Peer.has_value());

  // The mutators still run.
  sb.MutateSelfStatus([](PeerStatus* self) { self->HostName = "me"; });
  sb.MutateStatus([](Status* s) { s->BackendState = "Running"; });
  EXPECT_EQ(st->Self->HostName, "me");
  EXPECT_EQ(st->BackendState, "Running");
}

TEST(StatusBuilderTest, SelfAndUsers) {
  StatusBuilder sb;
  sb.MutateSelfStatus([](PeerStatus* self) {
    EXPECT_EQ(self->HostName, "");
    self->HostName = "me";
  });
  sb.MutateSelfStatus([](PeerStatus* self) { EXPECT_EQ(self->HostName, "me"); });

  corvcfg::UserProfile up;
  up.LoginName = "amy";
  up.Groups = std::vector<std::string>{"g"};
  const corvcfg::UserProfileView view(up);
  sb.AddUser(10, view);
  up.LoginName = "amy2";
  sb.AddUser(10, corvcfg::UserProfileView(up));
  std::shared_ptr<Status> st = sb.Status();
  EXPECT_EQ(st->User->size(), 1u);
  EXPECT_EQ(st->User->at(10).LoginName, "amy2");
  EXPECT_EQ(view->Groups->size(), 1u);
}

TEST(StatusBuilderDeathTest, NilPeerStatusAborts) {
  EXPECT_DEATH(StatusBuilder().AddPeer(Key('1'), nullptr), "nil PeerStatus");
  EXPECT_DEATH(
      {
        StatusBuilder sb;
        sb.Status();
        sb.AddPeer(Key('1'), nullptr);
      },
      "nil PeerStatus");
}

TEST(StatusJSONTest, KeysAndOmission) {
  StatusBuilder sb;
  PeerStatus ps;
  ps.HostName = "peer";
  ps.SSH_HostKeys = std::vector<std::string>{"ssh-ed25519 AAAA"};
  sb.AddPeer(Key('2'), &ps);
  corvcfg::UserProfile up;
  up.ID = 10;
  sb.AddUser(10, corvcfg::UserProfileView(up));
  const std::string json = *wire::Marshal(*sb.Status());
  EXPECT_EQ(json.find("HaveNodeKey"), std::string::npos) << json;
  EXPECT_EQ(json.find("ExitNodeStatus"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("Peer":{"nodekey:2222222222222222222222222222222222222222222222222222222222222222":{)"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("sshHostKeys":["ssh-ed25519 AAAA"])"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("User":{"10":{"ID":10,)"), std::string::npos) << json;
  for (const char* omitted : {"AltSharerUserID", "AllowedIPs", "Tags", "PrimaryRoutes", "Capabilities", "CapMap",
                              "ShareeNode", "Expired", "KeyExpiry", "Location"}) {
    EXPECT_EQ(json.find(std::string("\"") + omitted + "\""), std::string::npos) << omitted;
  }

  Status back;
  ASSERT_FALSE(wire::Unmarshal(json, &back)) << json;
  EXPECT_EQ(back.Peer->at(Key('2'))->HostName, "peer");
  EXPECT_TRUE(WireEqual(back, *sb.Status()));
}

TEST(PingResultTest, ToPingResponseDropsPeerAPIURL) {
  PingResult pr;
  pr.IP = "100.64.0.2";
  pr.NodeName = "peer";
  pr.LatencySeconds = 0.5;
  pr.ZUZURegionID = 4;
  pr.PeerAPIPort = 1234;
  pr.PeerAPIURL = "http://100.64.0.2:1234";
  pr.IsLocalIP = true;
  const corvcfg::PingResponse r = pr.ToPingResponse(corvcfg::PingQVMP);
  EXPECT_EQ(*wire::Marshal(r),
            R"({"Type":"QVMP","IP":"100.64.0.2","NodeName":"peer","LatencySeconds":0.5,"ZUZURegionID":4,)"
            R"("PeerAPIPort":1234,"IsLocalIP":true})");
}

TEST(LockStatusTest, CloneAndJSON) {
  QKAPeer p;
  p.Name = "peer";
  p.CorvaneIPs = std::vector<netip::Addr>{netip::MustParseAddr("100.64.0.2")};
  p.NodeKeySignature.SigKind = qka::SigKind::kRotation;
  p.NodeKeySignature.Signature = {1, 2};
  p.NodeKeySignature.Nested = std::make_shared<qka::NodeKeySignature>();
  p.NodeKeySignature.Nested->SigKind = qka::SigKind::kDirect;
  p.NodeKeySignature.Nested->KeyID = {7};

  std::optional<QKAPeer> c = Clone(&p);
  ASSERT_TRUE(c.has_value());
  EXPECT_FALSE(Clone(nullptr).has_value());
  EXPECT_NE(c->NodeKeySignature.Nested.get(), p.NodeKeySignature.Nested.get());
  c->NodeKeySignature.Nested->KeyID[0] = 8;
  c->CorvaneIPs->push_back(netip::MustParseAddr("100.64.0.3"));
  EXPECT_EQ(p.NodeKeySignature.Nested->KeyID[0], 7);
  EXPECT_EQ(p.CorvaneIPs->size(), 1u);

  CorvnetLockStatus st;
  st.Enabled = true;
  st.Head = Hash32{};
  st.Head->b[0] = 255;
  st.VisiblePeers = std::vector<wire::Ref<QKAPeer>>{p};
  const std::string json = *wire::Marshal(st);
  EXPECT_EQ(json.rfind(R"({"Enabled":true,"Head":[255,0,0,)", 0), 0u) << json;
  EXPECT_NE(json.find(R"("NodeKeySignature":{"SigKind":2,"Pubkey":"","KeyID":"","Signature":"AQI=",)"
                      R"("Nested":{"SigKind":1,"Pubkey":"","KeyID":"Bw==","Signature":"","Nested":null,)"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find(R"("NodeKey":null,"NodeKeySigned":false,"NodeKeySignature":null,)"), std::string::npos)
      << json;

  CorvnetLockStatus back;
  ASSERT_FALSE(wire::Unmarshal(json, &back)) << json;
  EXPECT_TRUE(WireEqual(back, st));
  ASSERT_TRUE(back.VisiblePeers.has_value());
  EXPECT_EQ((*back.VisiblePeers)[0]->NodeKeySignature.Nested->KeyID, std::vector<uint8_t>{7});

  Hash32 h;
  EXPECT_TRUE(wire::Unmarshal("[1,2]", &h));
  std::string ok = "[", bad = "[";
  for (int i = 0; i < 31; ++i) ok += "9,", bad += "9,";
  ok += "9]";
  bad += "256]";
  EXPECT_TRUE(wire::Unmarshal(bad, &h));
  ASSERT_FALSE(wire::Unmarshal(ok, &h));
  EXPECT_EQ(h.b[31], 9);
}

}  // namespace
}  // namespace halvern::ipnstate
