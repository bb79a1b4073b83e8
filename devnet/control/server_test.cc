// The server against the Noise HTTP/2 client of the engine (control/qv2021)
// over loopback TCP, with the SQLite store in a temporary directory.
#include "devnet/control/server.h"

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <thread>

#include "base/hex.h"
#include "base/sprintf.h"
#include "control/controlbase/handshake.h"
#include "control/controlclient/map_session.h"
#include "control/controlclient/map_session_test_util.h"
#include "control/controlclient/settings.h"
#include "control/qv2021/client.h"
#include "devnet/control/admin.h"
#include "devnet/control/server_test_util.h"
#include "devnet/control/service.h"
#include "devnet/control/sqlite_store.h"
#include "devnet/devca/devca.h"
#include "gtest/gtest.h"
#include "net/httpclient/message.h"
#include "net/netio/socket.h"
#include "net/netmon/monitor.h"
#include "platform/nstest/nstest.h"
#include "qvtime/fake_clock.h"
#include "types/wire/codec.h"
#include "util/httpbody/httpbody.h"
#include "util/rands/rands.h"
#include "util/zstdframe/zstdframe.h"

namespace halvern::devcontrol {
namespace {

// Passes every call to another store; tests override what they watch.
class ForwardingStore : public Store {
 public:
  explicit ForwardingStore(Store& s) : s_(s) {}

  Result<ServerKeys> LoadOrCreateServerKeys() override { return s_.LoadOrCreateServerKeys(); }
  Result<UserRecord> CreateUser(std::string_view l, std::string_view d, Time now) override {
    return s_.CreateUser(l, d, now);
  }
  Result<UserRecord> GetOrCreateUser(std::string_view l, Time now) override { return s_.GetOrCreateUser(l, now); }
  Result<UserRecord> UserByID(corvcfg::UserID id) override { return s_.UserByID(id); }
  Result<UserRecord> UserByLoginName(std::string_view l) override { return s_.UserByLoginName(l); }
  Result<std::vector<UserRecord>> ListUsers() override { return s_.ListUsers(); }
  Result<NodeRecord> RegisterNode(const NodeRegistration& reg, Time now) override { return s_.RegisterNode(reg, now); }
  Result<NodeRecord> NodeByID(corvcfg::NodeID id) override { return s_.NodeByID(id); }
  Result<NodeRecord> NodeByNodeKey(const key::NodePublic& k) override { return s_.NodeByNodeKey(k); }
  Result<NodeRecord> NodeByMachineKey(const key::MachinePublic& k) override { return s_.NodeByMachineKey(k); }
  Result<std::vector<NodeRecord>> ListNodes() override { return s_.ListNodes(); }
  Result<NodeRecord> UpdateNode(corvcfg::NodeID id, const std::function<void(NodeRecord&)>& change) override {
    return s_.UpdateNode(id, change);
  }
  Error DeleteNode(corvcfg::NodeID id) override { return s_.DeleteNode(id); }
  Result<NewAuthKey> CreateAuthKey(const AuthKeyOptions& o, Time now) override { return s_.CreateAuthKey(o, now); }
  Result<AuthKeyInfo> CheckAuthKey(std::string_view k, Time now) override { return s_.CheckAuthKey(k, now); }
  Result<AuthKeyInfo> ConsumeAuthKey(std::string_view k, Time now) override { return s_.ConsumeAuthKey(k, now); }
  Result<std::vector<AuthKeyInfo>> ListAuthKeys() override { return s_.ListAuthKeys(); }
  Error RevokeAuthKey(std::string_view id) override { return s_.RevokeAuthKey(id); }
  Result<NewLogin> CreateLogin(const key::MachinePublic& m, const key::NodePublic& n, Time now, Duration ttl,
                               size_t max_per_machine) override {
    return s_.CreateLogin(m, n, now, ttl, max_per_machine);
  }
  Result<LoginRecord> LoginByToken(std::string_view t, Time now) override { return s_.LoginByToken(t, now); }
  Result<std::vector<LoginRecord>> ListLogins(Time now) override { return s_.ListLogins(now); }
  Result<LoginRecord> ApproveLogin(int64_t id, corvcfg::UserID u, Time now) override {
    return s_.ApproveLogin(id, u, now);
  }
  Error DeleteLogin(int64_t id) override { return s_.DeleteLogin(id); }
  Error SetDNSRecord(const DNSRecord& rec, size_t max_per_node) override {
    return s_.SetDNSRecord(rec, max_per_node);
  }
  Result<std::vector<DNSRecord>> ListDNSRecords() override { return s_.ListDNSRecords(); }
  Error SetDeviceAttrs(corvcfg::NodeID n, const std::map<std::string, std::optional<std::string>>& c) override {
    return s_.SetDeviceAttrs(n, c);
  }
  Result<std::map<std::string, std::string>> DeviceAttrs(corvcfg::NodeID n) override { return s_.DeviceAttrs(n); }

 protected:
  Store& s_;
};

TEST(DevControlServer, KeyAnswerForNoiseAndLegacyClients) {
  auto h = StartHarness({});
  ASSERT_TRUE(h);
  corvcfg::OverTLSPublicKeyResponse keys;
  ASSERT_FALSE(wire::Unmarshal(h->server->KeyAnswer(148), &keys));
  EXPECT_EQ(keys.PublicKey, h->server->NoiseKey());
  EXPECT_EQ(keys.LegacyPublicKey, h->server->LegacyKey());
  const std::string bare = h->server->KeyAnswer(1);
  EXPECT_EQ(bare.size(), 64u);
  EXPECT_EQ(*key::ParseMachinePublicUntyped(bare), h->server->LegacyKey());
}

TEST(DevControlServer, AuthKeyRegistrationAndMapOverBothPorts) {
  auto h = StartHarness({});
  ASSERT_TRUE(h);
  const std::string k = NewKey(*h);
  auto a = NewTestNode(*h);
  auto b = NewTestNode(*h, /*tls=*/true);
  ASSERT_TRUE(a && b);

  corvcfg::RegisterResponse ra = Register(*a, RegReq(*a, k, "alpha"));
  EXPECT_TRUE(ra.Error.empty()) << ra.Error;
  EXPECT_TRUE(ra.MachineAuthorized);
  EXPECT_EQ(ra.Login.LoginName, "alice@devnet");
  EXPECT_TRUE(ra.AuthURL.empty());

  auto sa = MapStream::Open(*a, PollReq(*a));
  ASSERT_TRUE(sa);
  ASSERT_EQ(sa->status(), 200);
  Result<corvcfg::MapResponse> first = sa->Next();
  ASSERT_TRUE(first.ok()) << first.error().Message();
  ASSERT_TRUE(first->Node);
  EXPECT_EQ(first->Node->Name, "alpha.devnet.corvnet.invalid.");
  ASSERT_TRUE(first->Node->Addresses && first->Node->Addresses->size() == 2);
  EXPECT_TRUE(NodeIPv4Range().Contains((*first->Node->Addresses)[0].addr()));
  EXPECT_TRUE(NodeIPv6Range().Contains((*first->Node->Addresses)[1].addr()));
  EXPECT_TRUE(!first->Peers || first->Peers->empty());
  ASSERT_TRUE(first->DNSConfig);
  EXPECT_EQ(*first->DNSConfig->Domains, std::vector<std::string>{"devnet.corvnet.invalid"});
  EXPECT_EQ(*first->DNSConfig->CertDomains, std::vector<std::string>{"alpha.devnet.corvnet.invalid"});
  EXPECT_TRUE(first->ControlTime);
  EXPECT_EQ(first->Domain, "devnet.corvnet.invalid");
  ASSERT_TRUE(first->PacketFilter);
  EXPECT_FALSE(first->PacketFilter->empty());
  ASSERT_TRUE(first->UserProfiles && first->UserProfiles->size() == 1);

  // b registers over TLS with the same name: it gets "alpha-2", and a hears
  // of it.
  corvcfg::RegisterResponse rb = Register(*b, RegReq(*b, k, "alpha"));
  EXPECT_TRUE(rb.Error.empty()) << rb.Error;
  Result<corvcfg::MapResponse> delta = sa->NextChange();
  ASSERT_TRUE(delta.ok()) << delta.error().Message();
  ASSERT_TRUE(delta->PeersChanged && delta->PeersChanged->size() == 1);
  EXPECT_EQ((*delta->PeersChanged)[0]->Name, "alpha-2.devnet.corvnet.invalid.");
  EXPECT_EQ((*delta->PeersChanged)[0]->Key, b->node.Public());

  auto sb = MapStream::Open(*b, PollReq(*b));
  ASSERT_TRUE(sb);
  Result<corvcfg::MapResponse> bfirst = sb->Next();
  ASSERT_TRUE(bfirst.ok());
  ASSERT_TRUE(bfirst->Peers && bfirst->Peers->size() == 1);
  EXPECT_EQ((*bfirst->Peers)[0]->Key, a->node.Public());
  EXPECT_TRUE(*(*bfirst->Peers)[0]->Online);
  // b coming online reaches a as a patch.
  Result<corvcfg::MapResponse> online = sa->NextChange();
  ASSERT_TRUE(online.ok());
  ASSERT_TRUE(online->PeersChangedPatch && online->PeersChangedPatch->size() == 1);
  EXPECT_TRUE(*(*online->PeersChangedPatch)[0]->Online);

  // A lite update with OmitPeers: 200 and no body; a hears the endpoints.
  corvcfg::MapRequest lite = PollReq(*b, false);
  lite.OmitPeers = true;
  lite.Endpoints = std::vector<netip::AddrPort>{netip::MustParseAddrPort("192.0.2.1:41641")};
  Answer la = PostJSON(*b, "POST", "/machine/map", lite);
  EXPECT_EQ(la.status, 200);
  EXPECT_EQ(la.body, "");
  Result<corvcfg::MapResponse> eps = sa->NextChange();
  ASSERT_TRUE(eps.ok());
  ASSERT_TRUE(eps->PeersChangedPatch && eps->PeersChangedPatch->size() == 1);
  EXPECT_EQ(*(*eps->PeersChangedPatch)[0]->Endpoints, *lite.Endpoints);

  Result<std::vector<NodeSummary>> nodes = h->server->Nodes();
  ASSERT_TRUE(nodes.ok());
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_TRUE((*nodes)[0].online && (*nodes)[1].online);
}

TEST(DevControlServer, AuthKeyRules) {
  auto h = StartHarness({});
  ASSERT_TRUE(h);
  const std::string single = NewKey(*h, {.Preauthorized = true});
  const std::string expired = NewKey(*h, {.Reusable = true, .Expires = Time::Now().Add(-kHour)});
  struct Case {
    std::string name;
    std::string key;
    std::string want_error;
  };
  const Case cases[] = {
      {"single use, first", single, ""},
      {"single use, again", single, "auth key already used"},
      {"unknown", "dvkey-0123456789abcdef", "invalid auth key"},
      {"expired", expired, "auth key expired"},
  };
  for (const Case& c : cases) {
    auto n = NewTestNode(*h);
    ASSERT_TRUE(n);
    corvcfg::RegisterResponse r = Register(*n, RegReq(*n, c.key));
    EXPECT_EQ(r.Error, c.want_error) << c.name;
    // No refusal carries the key.
    if (!c.key.empty()) {
      EXPECT_EQ(r.Error.find(c.key), std::string::npos) << c.name;
    }
  }
  // An ephemeral key marks its nodes ephemeral.
  const std::string eph = NewKey(*h, {.Ephemeral = true, .Preauthorized = true});
  auto e = NewTestNode(*h);
  ASSERT_TRUE(e);
  EXPECT_TRUE(Register(*e, RegReq(*e, eph)).Error.empty());
  EXPECT_TRUE(h->store->NodeByNodeKey(e->node.Public())->Ephemeral);
}

TEST(DevControlServer, RequestsAreBoundToTheMachineKey) {
  auto h = StartHarness({.keepalive = 200 * kMillisecond});
  ASSERT_TRUE(h);
  const std::string k = NewKey(*h);
  auto a = NewTestNode(*h);
  auto thief = NewTestNode(*h);
  ASSERT_TRUE(a && thief);
  ASSERT_TRUE(Register(*a, RegReq(*a, k)).Error.empty());
  auto sa = MapStream::Open(*a, PollReq(*a));
  ASSERT_TRUE(sa && sa->Next().ok());

  // Another machine presenting a's node key.
  thief->node = a->node;
  EXPECT_EQ(PostJSON(*thief, "POST", "/machine/map", PollReq(*thief)).status, 403);
  EXPECT_EQ(PostJSON(*thief, "POST", "/machine/register", RegReq(*thief, k)).status, 403);
  corvcfg::SetDNSRequest dns{.Version = 148, .NodeKey = a->node.Public(), .Name = "x.", .Type = "A", .Value = "1.2.3.4"};
  EXPECT_EQ(PostJSON(*thief, "POST", "/machine/set-dns", dns).status, 403);
  // A node key nobody registered.
  auto stranger = NewTestNode(*h);
  ASSERT_TRUE(stranger);
  EXPECT_EQ(PostJSON(*stranger, "POST", "/machine/map", PollReq(*stranger)).status, 401);
  // A body over 1 MiB, and one that is not JSON.
  corvcfg::MapRequest big = PollReq(*a);
  big.ConnectionHandleForTest = std::string(2 << 20, 'x');
  EXPECT_EQ(PostJSON(*a, "POST", "/machine/map", big).status, 413);
  EXPECT_EQ(PostJSON(*a, "POST", "/machine/register", std::string("{")).status, 400);
  EXPECT_EQ(PostJSON(*a, "GET", "/machine/nothing", std::string()).status, 404);

  // a's poll carried on through all of it.
  Result<corvcfg::MapResponse> ka = sa->Next();
  ASSERT_TRUE(ka.ok()) << ka.error().Message();
  EXPECT_TRUE(ka->KeepAlive);
}

TEST(DevControlServer, InteractiveLoginIsHeldUntilApproved) {
  auto h = StartHarness({.followup_wait = 300 * kMillisecond});
  ASSERT_TRUE(h);
  auto n = NewTestNode(*h);
  ASSERT_TRUE(n);
  corvcfg::RegisterResponse first = Register(*n, RegReq(*n));
  ASSERT_TRUE(first.AuthURL.starts_with(h->URL() + "/login/")) << first.AuthURL;
  EXPECT_FALSE(first.MachineAuthorized);

  // Not approved within the wait: the same URL again.
  corvcfg::RegisterRequest fup = RegReq(*n);
  fup.Followup = first.AuthURL;
  EXPECT_EQ(Register(*n, fup).AuthURL, first.AuthURL);

  // Approved while the follow-up waits (or before it arrives): a server
  // whose wait outlasts any slow machine.
  h = StartHarness({.followup_wait = kTestTimeout});
  ASSERT_TRUE(h);
  n = NewTestNode(*h);
  ASSERT_TRUE(n);
  first = Register(*n, RegReq(*n));
  ASSERT_FALSE(first.AuthURL.empty());
  fup = RegReq(*n);
  fup.Followup = first.AuthURL;
  const std::string token = first.AuthURL.substr(first.AuthURL.rfind('/') + 1);
  std::atomic<bool> got{false};
  corvcfg::RegisterResponse done;
  Task waiter = Go("followup", [&] {
    done = Register(*n, fup);
    got = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(h->server->LoginPage(token).first, 200);
  EXPECT_EQ(h->server->ApproveLoginToken(token, "bob@devnet").first, 200);
  waiter.Join();
  ASSERT_TRUE(got);
  EXPECT_TRUE(done.AuthURL.empty());
  EXPECT_EQ(done.Login.LoginName, "bob@devnet");
  EXPECT_TRUE(done.MachineAuthorized);
  EXPECT_EQ(h->server->LoginPage("nonsense").first, 404);
}

TEST(DevControlServer, AutoApproveAndMachineAuth) {
  auto h = StartHarness({.auto_approve_user = "carol@devnet", .require_machine_auth = true});
  ASSERT_TRUE(h);
  auto n = NewTestNode(*h);
  ASSERT_TRUE(n);
  corvcfg::RegisterResponse r = Register(*n, RegReq(*n));
  EXPECT_TRUE(r.AuthURL.empty());
  EXPECT_EQ(r.Login.LoginName, "carol@devnet");
  EXPECT_FALSE(r.MachineAuthorized);
  const corvcfg::NodeID id = h->store->NodeByNodeKey(n->node.Public())->ID;
  ASSERT_FALSE(h->server->AuthorizeMachine(id));
  EXPECT_TRUE(Register(*n, RegReq(*n)).MachineAuthorized);
}

TEST(DevControlServer, RotationLogoutAndExpiry) {
  auto h = StartHarness({});
  ASSERT_TRUE(h);
  const std::string k = NewKey(*h);
  auto n = NewTestNode(*h);
  ASSERT_TRUE(n);
  ASSERT_TRUE(Register(*n, RegReq(*n, k)).Error.empty());
  const NodeRecord before = *h->store->NodeByNodeKey(n->node.Public());

  // Rotation: the new key takes over the node, without the auth key.
  const key::NodePrivate old = n->node;
  n->node = key::NewNode();
  corvcfg::RegisterRequest rot = RegReq(*n);
  rot.OldNodeKey = old.Public();
  corvcfg::RegisterResponse rr = Register(*n, rot);
  EXPECT_TRUE(rr.Error.empty() && rr.AuthURL.empty()) << rr.Error << rr.AuthURL;
  const NodeRecord after = *h->store->NodeByNodeKey(n->node.Public());
  EXPECT_EQ(after.ID, before.ID);
  EXPECT_EQ(after.IPv4, before.IPv4);
  EXPECT_EQ(after.IPv6, before.IPv6);

  // A node that joined with a single-use key sends the spent key again when
  // it rotates: still a rotation, not a refused key.
  auto once = NewTestNode(*h);
  ASSERT_TRUE(once);
  const std::string single = NewKey(*h, {.Preauthorized = true});
  ASSERT_TRUE(Register(*once, RegReq(*once, single)).Error.empty());
  const NodeRecord once_before = *h->store->NodeByNodeKey(once->node.Public());
  const key::NodePrivate once_old = once->node;
  once->node = key::NewNode();
  corvcfg::RegisterRequest again = RegReq(*once, single);
  again.OldNodeKey = once_old.Public();
  corvcfg::RegisterResponse ar = Register(*once, again);
  EXPECT_TRUE(ar.Error.empty()) << ar.Error;
  EXPECT_EQ(h->store->NodeByNodeKey(once->node.Public())->ID, once_before.ID);
  // Without a node to rotate, the spent key is refused.
  auto other = NewTestNode(*h);
  ASSERT_TRUE(other);
  EXPECT_EQ(Register(*other, RegReq(*other, single)).Error, "auth key already used");

  // Logout: an expiry in the past; the key is expired from then on.
  corvcfg::RegisterRequest out = RegReq(*n);
  out.Expiry = Time::Unix(123, 0);
  EXPECT_TRUE(Register(*n, out).Error.empty());
  EXPECT_TRUE(Register(*n, RegReq(*n)).NodeKeyExpired);
  EXPECT_EQ(PostJSON(*n, "POST", "/machine/map", PollReq(*n)).status, 403);
}

// Deltas on a fake clock: the decoded messages each receiver gets.
TEST(DevControlServer, DeltasOnAFakeClock) {
  for (DeltaStyle style : {DeltaStyle::kPatch, DeltaStyle::kFull}) {
    auto clock = qvtime::FakeClock::New();
    // Each change goes out at once: the clock stands still between them.
    auto h = StartHarness({.keepalive = 60 * kSecond, .delta_style = style, .batch = Duration{}, .clock = clock});
    ASSERT_TRUE(h);
    std::optional<PollingPair> pair = StartPollingPair(*h);
    ASSERT_TRUE(pair);
    auto& b = pair->b;
    auto& sa = pair->sa;
    const NodeRecord rb = *h->store->NodeByNodeKey(b->node.Public());

    corvcfg::MapRequest lite = PollReq(*b, false);
    lite.OmitPeers = true;
    lite.Endpoints = std::vector<netip::AddrPort>{netip::MustParseAddrPort("192.0.2.7:41641")};
    ASSERT_EQ(PostJSON(*b, "POST", "/machine/map", lite).status, 200);
    Result<std::string> got = sa->NextJSON();
    ASSERT_TRUE(got.ok());
    if (style == DeltaStyle::kPatch) {
      EXPECT_EQ(*got, Sprintf(R"({"PeersChangedPatch":[{"NodeID":%d,"Endpoints":["192.0.2.7:41641"],)"
                              R"("Online":false,"LastSeen":"2023-11-14T22:13:20Z"}]})",
                              rb.ID.value()))
          << *got;
    } else {
      corvcfg::MapResponse r;
      ASSERT_FALSE(wire::Unmarshal(*got, &r));
      ASSERT_TRUE(r.PeersChanged && r.PeersChanged->size() == 1) << *got;
      EXPECT_EQ((*r.PeersChanged)[0]->Name, "b.devnet.corvnet.invalid.");
      EXPECT_EQ(*(*r.PeersChanged)[0]->Endpoints, *lite.Endpoints);
      EXPECT_FALSE(r.PeersChangedPatch);
    }
    clock->Advance(60 * kSecond);
    Result<std::string> ka = sa->NextJSON();
    ASSERT_TRUE(ka.ok());
    EXPECT_EQ(*ka, R"({"KeepAlive":true})");

    // A key that expires with time reaches the peers as a full record: b
    // asks for a key lifetime of 2 s, which its peers hear of at once.
    corvcfg::RegisterRequest shorter = RegReq(*b);
    shorter.Expiry = clock->Now().Add(2 * kSecond);
    ASSERT_TRUE(Register(*b, shorter).Error.empty());
    Result<std::string> shortened = sa->NextJSON();
    ASSERT_TRUE(shortened.ok());
    corvcfg::MapResponse sr;
    ASSERT_FALSE(wire::Unmarshal(*shortened, &sr));
    ASSERT_TRUE(sr.PeersChanged && sr.PeersChanged->size() == 1) << *shortened;
    EXPECT_FALSE((*sr.PeersChanged)[0]->Expired) << *shortened;
    for (int i = 0; i < 3; i++) clock->Advance(kSecond);
    Result<std::string> expired = sa->NextJSON();
    ASSERT_TRUE(expired.ok());
    corvcfg::MapResponse er;
    ASSERT_FALSE(wire::Unmarshal(*expired, &er));
    ASSERT_TRUE(er.PeersChanged && er.PeersChanged->size() == 1) << *expired;
    EXPECT_TRUE((*er.PeersChanged)[0]->Expired) << *expired;

    // A removed node leaves every peer's map.
    ASSERT_FALSE(h->server->DeleteNode(rb.ID));
    Result<std::string> gone = sa->NextJSON();
    ASSERT_TRUE(gone.ok());
    EXPECT_EQ(*gone, Sprintf(R"({"PeersRemoved":[%d]})", rb.ID.value()));
  }
}

// A store whose node updates can be held back (until released, or 10 s)
// or refused.
class HoldingStore final : public ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  Result<NodeRecord> UpdateNode(corvcfg::NodeID id, const std::function<void(NodeRecord&)>& change) override {
    {
      MutexLock lk(mu_);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (hold_ && cv_.WaitUntil(mu_, deadline)) {
      }
      if (hold_) held_too_long_ = true;
      if (refuse_) return Error::New("disk full");
    }
    return s_.UpdateNode(id, change);
  }
  void Hold(bool on) {
    MutexLock lk(mu_);
    hold_ = on;
    cv_.SignalAll();
  }
  void Refuse(bool on) {
    MutexLock lk(mu_);
    refuse_ = on;
  }
  bool held_too_long() {
    MutexLock lk(mu_);
    return held_too_long_;
  }

 private:
  Mutex mu_;
  CondVar cv_;
  bool hold_ HV_GUARDED_BY(mu_) = false;
  bool refuse_ HV_GUARDED_BY(mu_) = false;
  bool held_too_long_ HV_GUARDED_BY(mu_) = false;
};

// A lite map update reaches the peers before the store has it; its answer
// waits for the store, and a refused write is answered 500 and leaves the
// maps that follow as the store has them.
TEST(DevControlServer, PeersHearOfALiteUpdateBeforeItsStoreWrite) {
  auto clock = qvtime::FakeClock::New();
  HoldingStore* holding = nullptr;
  auto h = StartHarness({.keepalive = 60 * kSecond, .batch = Duration{}, .clock = clock}, [&](Store& s) {
    auto st = std::make_unique<HoldingStore>(s);
    holding = st.get();
    return st;
  });
  ASSERT_TRUE(h);
  std::optional<PollingPair> pair = StartPollingPair(*h);
  ASSERT_TRUE(pair);
  auto& a = pair->a;
  auto& b = pair->b;
  auto& sa = pair->sa;
  const NodeRecord rb = *h->store->NodeByNodeKey(b->node.Public());
  auto lite = [&](const std::string& ep) {
    corvcfg::MapRequest r = PollReq(*b, false);
    r.OmitPeers = true;
    r.Endpoints = std::vector<netip::AddrPort>{netip::MustParseAddrPort(ep)};
    return r;
  };
  auto patched = [&](const std::string& ep) {
    Result<std::string> got = sa->NextJSON();
    ASSERT_TRUE(got.ok());
    EXPECT_NE(got->find(Sprintf(R"("NodeID":%d,"Endpoints":["%s"])", rb.ID.value(), ep.c_str())), std::string::npos)
        << *got;
  };

  holding->Hold(true);
  std::atomic<int> status{0};
  std::thread poster([&] { status.store(PostJSON(*b, "POST", "/machine/map", lite("192.0.2.7:7")).status); });
  ASSERT_NO_FATAL_FAILURE(patched("192.0.2.7:7"));
  EXPECT_EQ(status.load(), 0);  // still waiting for the store
  holding->Hold(false);
  poster.join();
  EXPECT_EQ(status.load(), 200);
  EXPECT_FALSE(holding->held_too_long());
  EXPECT_EQ(h->store->NodeByID(rb.ID)->Endpoints, lite("192.0.2.7:7").Endpoints);

  holding->Refuse(true);
  EXPECT_EQ(PostJSON(*b, "POST", "/machine/map", lite("192.0.2.8:8")).status, 500);
  ASSERT_NO_FATAL_FAILURE(patched("192.0.2.8:8"));
  holding->Refuse(false);
  // A's next full map has what the store has.
  auto again = MapStream::Open(*a, PollReq(*a));
  ASSERT_TRUE(again);
  Result<corvcfg::MapResponse> r = again->Next();
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->Peers && r->Peers->size() == 1);
  EXPECT_EQ(*(*r->Peers)[0]->Endpoints, *lite("192.0.2.7:7").Endpoints);
}

TEST(DevControlServer, EphemeralNodesGoAfterTheirTimeout) {
  auto clock = qvtime::FakeClock::New();
  auto h = StartHarness({.ephemeral_timeout = 30 * kSecond, .clock = clock});
  ASSERT_TRUE(h);
  auto n = NewTestNode(*h);
  ASSERT_TRUE(n);
  ASSERT_TRUE(Register(*n, RegReq(*n, NewKey(*h, {.Reusable = true, .Ephemeral = true, .Preauthorized = true}))).Error.empty());
  clock->Advance(20 * kSecond);
  EXPECT_TRUE(h->store->NodeByNodeKey(n->node.Public()).ok());
  clock->Advance(20 * kSecond);
  EXPECT_TRUE(Is(h->store->NodeByNodeKey(n->node.Public()).error(), ErrNotFound()));
}

TEST(DevControlServer, TheRelayMapSetDNSAndDeviceAttributes) {
  corvcfg::ZUZUMap zm;
  corvcfg::ZUZURegion region;
  region.RegionID = corvcfg::ZUZURegionID(900);
  region.RegionCode = "devnet";
  zm.Regions.emplace()[region.RegionID] = region;
  Mutex txt_mu;
  std::vector<std::pair<std::string, std::string>> txt;
  auto h = StartHarness({.zuzu_map = zm, .txt_sink = [&](const std::string& name, const std::string& value) {
                           MutexLock lk(txt_mu);
                           txt.emplace_back(name, value);
                           return Error();
                         }});
  ASSERT_TRUE(h);
  auto n = NewTestNode(*h);
  ASSERT_TRUE(n);
  ASSERT_TRUE(Register(*n, RegReq(*n, NewKey(*h))).Error.empty());
  auto s = MapStream::Open(*n, PollReq(*n));
  ASSERT_TRUE(s);
  Result<corvcfg::MapResponse> first = s->Next();
  ASSERT_TRUE(first.ok() && first->ZUZUMap && first->ZUZUMap->Regions);
  EXPECT_EQ(first->ZUZUMap->Regions->at(corvcfg::ZUZURegionID(900))->RegionCode, "devnet");

  // The certificate's DNS-01 challenge goes to the sink and is kept.
  corvcfg::SetDNSRequest req{.Version = 148, .NodeKey = n->node.Public(),
                             .Name = "_acme-challenge.box.devnet.corvnet.invalid", .Type = "TXT", .Value = "token"};
  EXPECT_EQ(PostJSON(*n, "POST", "/machine/set-dns", req).status, 200);
  {
    MutexLock lk(txt_mu);
    ASSERT_EQ(txt.size(), 1u);
    EXPECT_EQ(txt[0], std::make_pair(req.Name, req.Value));
  }
  ASSERT_EQ(h->store->ListDNSRecords()->size(), 1u);
  EXPECT_EQ(h->store->ListDNSRecords()->at(0).Value, "token");

  // Device attributes: a value sets, null removes.
  const corvcfg::NodeID id = h->store->NodeByNodeKey(n->node.Public())->ID;
  corvcfg::SetDeviceAttributesRequest attr{.Version = 148, .NodeKey = n->node.Public()};
  ASSERT_FALSE(wire::Unmarshal(R"({"Update":{"a":1,"b":"x"}})", &attr));
  EXPECT_EQ(PostJSON(*n, "PATCH", "/machine/set-device-attr", attr).status, 200);
  ASSERT_FALSE(wire::Unmarshal(R"({"Update":{"a":null}})", &attr));
  EXPECT_EQ(PostJSON(*n, "PATCH", "/machine/set-device-attr", attr).status, 200);
  EXPECT_EQ(*h->store->DeviceAttrs(id), (std::map<std::string, std::string>{{"b", R"("x")"}}));
}

std::string B64(const std::vector<uint8_t>& b) {
  std::string q = *wire::Marshal(wire::Bytes(b));
  return q.substr(1, q.size() - 2);
}

// Sends one request head for /qv2021 on a new connection; the answer's
// first line.
std::string UpgradeWith(const Harness& h, const std::string& handshake_header,
                        std::shared_ptr<netio::Conn>* keep = nullptr) {
  Result<std::shared_ptr<netio::Conn>> c = netio::DialTCP(Background(), h.svc->HTTPAddr());
  if (!c.ok()) return "dial failed";
  (void)(*c)->SetDeadline(Time::Now().Add(kTestTimeout));
  const std::string req = "POST /qv2021 HTTP/1.1\r\nHost: x\r\nUpgrade: corvane-control-protocol\r\n"
                          "Connection: upgrade\r\nX-Corvane-Handshake: " + handshake_header + "\r\n\r\n";
  if (!(*c)->Write(req).ok()) return "write failed";
  std::string head;
  while (head.find("\r\n") == std::string::npos) {
    uint8_t b;
    Result<size_t> n = (*c)->Read(std::span(&b, 1));
    if (!n.ok()) break;
    head += static_cast<char>(b);
  }
  if (keep) *keep = *c;
  return head.substr(0, head.find("\r\n"));
}

// Reads until the peer closes; false when it stays open past the deadline.
bool ClosedByPeer(netio::Conn& c) {
  uint8_t buf[4096];
  for (;;) {
    Result<size_t> n = c.Read(buf);
    if (!n.ok()) return !Is(n.error(), netio::ErrTimeout());
  }
}

TEST(DevControlServer, BadInputGetsItsErrorWhileAnotherPollGoesOn) {
  auto h = StartHarness({.keepalive = 200 * kMillisecond});
  ASSERT_TRUE(h);
  auto a = NewTestNode(*h);
  ASSERT_TRUE(a);
  ASSERT_TRUE(Register(*a, RegReq(*a, NewKey(*h))).Error.empty());
  auto sa = MapStream::Open(*a, PollReq(*a));
  ASSERT_TRUE(sa && sa->Next().ok());

  EXPECT_EQ(UpgradeWith(*h, "%%%not-base64%%%"), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(UpgradeWith(*h, B64(std::vector<uint8_t>(100, 7))), "HTTP/1.1 400 Bad Request");

  // A good handshake, then a record longer than any the protocol allows.
  const key::MachinePrivate m = key::NewMachine();
  {
    Result<controlbase::ClientInitiation> init = controlbase::ClientDeferred(m, h->server->NoiseKey(), 148);
    ASSERT_TRUE(init.ok());
    std::shared_ptr<netio::Conn> raw;
    ASSERT_EQ(UpgradeWith(*h, B64({init->message.begin(), init->message.end()}), &raw).rfind("HTTP/1.1 101", 0), 0u);
    // The rest of the 101 head.
    std::string rest;
    while (!rest.ends_with("\r\n\r\n")) {
      uint8_t b;
      ASSERT_TRUE(raw->Read(std::span(&b, 1)).ok());
      rest += static_cast<char>(b);
    }
    Result<std::shared_ptr<controlbase::Conn>> noise = init->continuation(Background(), raw);
    ASSERT_TRUE(noise.ok()) << noise.error().Message();
    std::string record = {4, static_cast<char>(5000 >> 8), static_cast<char>(5000 & 0xff)};
    record += std::string(5000, 'x');
    (void)raw->Write(record);
    EXPECT_TRUE(ClosedByPeer(*raw));
  }
  // A good handshake, the HTTP/2 preface and then garbage.
  {
    Result<controlbase::ClientInitiation> init = controlbase::ClientDeferred(m, h->server->NoiseKey(), 148);
    ASSERT_TRUE(init.ok());
    std::shared_ptr<netio::Conn> raw;
    ASSERT_EQ(UpgradeWith(*h, B64({init->message.begin(), init->message.end()}), &raw).rfind("HTTP/1.1 101", 0), 0u);
    std::string rest;
    while (!rest.ends_with("\r\n\r\n")) {
      uint8_t b;
      ASSERT_TRUE(raw->Read(std::span(&b, 1)).ok());
      rest += static_cast<char>(b);
    }
    Result<std::shared_ptr<controlbase::Conn>> noise = init->continuation(Background(), raw);
    ASSERT_TRUE(noise.ok());
    ASSERT_TRUE((*noise)->Write(std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + std::string(64, '\xee')).ok());
    EXPECT_TRUE(ClosedByPeer(**noise));
  }

  // Through all of it a's poll kept its keep-alives.
  Result<corvcfg::MapResponse> ka = sa->Next();
  ASSERT_TRUE(ka.ok()) << ka.error().Message();
  EXPECT_TRUE(ka->KeepAlive);
  Result<corvcfg::MapResponse> ka2 = sa->Next();
  ASSERT_TRUE(ka2.ok());
  EXPECT_TRUE(ka2->KeepAlive);
}

void AddRule(Harness& h, const std::string& json) {
  Result<ScriptRule> r = ParseScriptRule(json);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  h.server->script().Add(std::move(*r));
}

// GET path on the plain listener with curl: the body then the status.
std::string CurlPlain(const Harness& h, const std::string& path) {
  std::string out;
  (void)nstest::Run({"curl", "-sS", "-w", "%{http_code}", h.URL() + path}, &out);
  return out;
}

TEST(DevControlServer, ScriptActionsReachTheClient) {
  const std::string why = nstest::Unavailable({"curl"});
  if (!why.empty()) GTEST_SKIP() << why;
  auto h = StartHarness({});
  ASSERT_TRUE(h);
  auto n = NewTestNode(*h);
  ASSERT_TRUE(n);

  AddRule(*h, R"({"path": "/machine/register", "nth": 1,
                  "action": {"type": "status", "status": 503, "headers": {"Retry-After": "7"}, "body": "busy"}})");
  AddRule(*h, R"({"path": "/machine/register", "nth": 2, "action": {"type": "register", "fields": {"Error": "no"}}})");
  AddRule(*h, R"({"path": "/machine/map", "nth": 1,
                  "action": {"type": "map", "fields": {"PopBrowserURL": "https://x.test/"}}})");
  AddRule(*h, R"({"path": "/machine/map", "nth": 2, "action": {"type": "raw", "kind": "broken-zstd"}})");
  AddRule(*h, R"({"path": "/key", "nth": 1, "action": {"type": "key", "answer": "bare-hex"}})");
  AddRule(*h, R"({"path": "/key", "nth": 2, "action": {"type": "key", "answer": "oversized"}})");

  Answer busy = PostJSON(*n, "POST", "/machine/register", RegReq(*n, NewKey(*h)));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.body, "busy");
  EXPECT_EQ(Register(*n, RegReq(*n, NewKey(*h))).Error, "no");
  ASSERT_TRUE(Register(*n, RegReq(*n, NewKey(*h))).Error.empty());

  auto s = MapStream::Open(*n, PollReq(*n));
  ASSERT_TRUE(s);
  Result<corvcfg::MapResponse> first = s->Next();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->PopBrowserURL, "https://x.test/");
  EXPECT_TRUE(first->Node);
  auto broken = MapStream::Open(*n, PollReq(*n));
  ASSERT_TRUE(broken);
  EXPECT_FALSE(broken->Next().ok());

  EXPECT_EQ(CurlPlain(*h, "/key?v=148"), HexEncode(h->server->LegacyKey().UntypedBytes()) + "200");
  const std::string big = CurlPlain(*h, "/key?v=148");
  EXPECT_EQ(big.size(), 70000u + 3);
  EXPECT_TRUE(big.starts_with(R"({"legacyPublicKey")"));
  EXPECT_TRUE(CurlPlain(*h, "/key?v=148").starts_with(R"({"legacyPublicKey")"));

  // The handshake refused with a message of the script's.
  AddRule(*h, R"({"path": "/qv2021", "action": {"type": "handshake-error", "message": "go away"}})");
  Result<controlbase::ClientInitiation> init =
      controlbase::ClientDeferred(key::NewMachine(), h->server->NoiseKey(), 148);
  ASSERT_TRUE(init.ok());
  std::shared_ptr<netio::Conn> raw;
  ASSERT_EQ(UpgradeWith(*h, B64({init->message.begin(), init->message.end()}), &raw).rfind("HTTP/1.1 101", 0), 0u);
  std::string rest;
  while (!rest.ends_with("\r\n\r\n")) {
    uint8_t b;
    ASSERT_TRUE(raw->Read(std::span(&b, 1)).ok());
    rest += static_cast<char>(b);
  }
  Result<std::shared_ptr<controlbase::Conn>> noise = init->continuation(Background(), raw);
  ASSERT_FALSE(noise.ok());
  EXPECT_EQ(noise.error().Message(), "server error: \"go away\"");
}

TEST(DevControlServer, C2NRoundTrip) {
  auto h = StartHarness({});
  ASSERT_TRUE(h);
  const std::string k = NewKey(*h);
  auto n = NewTestNode(*h);
  auto other = NewTestNode(*h);
  ASSERT_TRUE(n && other);
  ASSERT_TRUE(Register(*n, RegReq(*n, k)).Error.empty());
  ASSERT_TRUE(Register(*other, RegReq(*other, k)).Error.empty());
  auto s = MapStream::Open(*n, PollReq(*n));
  ASSERT_TRUE(s && s->Next().ok());
  const corvcfg::NodeID id = h->store->NodeByNodeKey(n->node.Public())->ID;

  Result<std::string> answer = Error::New("not run");
  Task t = Go("c2n", [&] { answer = h->server->C2N(id, "GET /debug HTTP/1.1\r\n\r\n", kTestTimeout); });
  Result<corvcfg::MapResponse> ping = s->NextChange();
  ASSERT_TRUE(ping.ok() && ping->PingRequest);
  EXPECT_EQ(ping->PingRequest->Types, "c2n");
  EXPECT_TRUE(ping->PingRequest->URLIsNoise);
  EXPECT_EQ(std::string(ping->PingRequest->Payload.begin(), ping->PingRequest->Payload.end()),
            "GET /debug HTTP/1.1\r\n\r\n");
  const std::string path = ping->PingRequest->URL.substr(h->URL().size());
  ASSERT_TRUE(path.starts_with("/c2n/")) << ping->PingRequest->URL;
  // Only the node asked may answer.
  EXPECT_EQ(PostJSON(*other, "POST", path, std::string("HTTP/1.1 200 OK")).status, 403);
  EXPECT_EQ(PostJSON(*n, "POST", path, std::string("HTTP/1.1 200 OK")).status, 200);
  t.Join();
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  EXPECT_EQ(*answer, R"("HTTP/1.1 200 OK")");
  EXPECT_EQ(PostJSON(*n, "POST", path, std::string("late")).status, 404);
}

// A receiver that stops reading: its queue fills and its stream is ended,
// while a reading poll carries on.
TEST(DevControlServer, AFullQueueEndsOnlyThatStream) {
  auto h = StartHarness({.keepalive = 200 * kMillisecond, .stream_queue_bytes = 16 << 10});
  ASSERT_TRUE(h);
  const std::string k = NewKey(*h);
  auto slow = NewTestNode(*h);
  auto live = NewTestNode(*h);
  ASSERT_TRUE(slow && live);
  ASSERT_TRUE(Register(*slow, RegReq(*slow, k)).Error.empty());
  ASSERT_TRUE(Register(*live, RegReq(*live, k)).Error.empty());
  auto ss = MapStream::Open(*slow, PollReq(*slow));
  auto sl = MapStream::Open(*live, PollReq(*live));
  ASSERT_TRUE(ss && sl && ss->Next().ok() && sl->Next().ok());
  const corvcfg::NodeID id = h->store->NodeByNodeKey(slow->node.Public())->ID;
  // Messages that do not compress, until the stream is gone.
  corvcfg::MapResponse big;
  auto& health = big.Health.emplace();
  for (int i = 0; i < 64; i++) health.push_back(rands::HexString(1024));
  int pushed = 0;
  while (!h->server->PushMapResponse(id, big) && pushed < 100000) pushed++;
  EXPECT_LT(pushed, 100000);
  EXPECT_EQ(h->server->PollCount(), 1u);
  Result<corvcfg::MapResponse> m = sl->Next();
  ASSERT_TRUE(m.ok()) << m.error().Message();
}

TEST(DevControlServer, AdminCalls) {
  auto h = StartHarness({});
  ASSERT_TRUE(h);
  const std::string tok(64, 'f');
  auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    return HandleAdmin(*h->server, tok, method, path, body, "Bearer " + tok);
  };
  EXPECT_EQ(HandleAdmin(*h->server, tok, "GET", "/admin/nodes", "", "Bearer " + std::string(64, 'e')).first, 401);
  EXPECT_EQ(HandleAdmin(*h->server, "", "GET", "/admin/nodes", "", "Bearer ").first, 401);

  auto n = NewTestNode(*h);
  ASSERT_TRUE(n);
  const std::string auth_url = Register(*n, RegReq(*n)).AuthURL;
  ASSERT_FALSE(auth_url.empty());
  std::pair<int, std::string> logins = call("GET", "/admin/logins");
  ASSERT_EQ(logins.first, 200);
  const Result<std::vector<LoginRecord>> pending = h->store->ListLogins(Time::Now());
  ASSERT_TRUE(pending.ok()) << pending.error().Message();
  ASSERT_EQ(pending->size(), 1u);
  EXPECT_NE(logins.second.find(n->node.Public().String()), std::string::npos);
  EXPECT_EQ(call("POST", Sprintf("/admin/logins/%d/approve", (*pending)[0].ID), R"({"user":"fay@devnet"})").first, 200);
  corvcfg::RegisterRequest fup = RegReq(*n);
  fup.Followup = auth_url;
  EXPECT_EQ(Register(*n, fup).Login.LoginName, "fay@devnet");

  auto s = MapStream::Open(*n, PollReq(*n));
  ASSERT_TRUE(s && s->Next().ok());
  const int64_t id = h->store->NodeByNodeKey(n->node.Public())->ID.value();
  struct Case {
    std::string method, path, body;
    int want;
  };
  const Case cases[] = {
      {"POST", "/admin/users", R"({"loginName":"gil@devnet"})", 200},
      {"POST", "/admin/users", R"({})", 400},
      {"POST", "/admin/authkeys", R"({"user":"gil@devnet","expiresInSeconds":-1})", 400},
      {"POST", Sprintf("/admin/nodes/%d/tags", id), R"(["tag:ci"])", 200},
      {"POST", Sprintf("/admin/nodes/%d/attributes", id), R"({"funnel":null})", 200},
      {"POST", Sprintf("/admin/nodes/%d/map-response", id), R"({"Health":["scripted"]})", 200},
      {"POST", Sprintf("/admin/nodes/%d/map-response", id), R"({"Health":)", 400},
      {"POST", "/admin/nodes/x/expire", "", 400},
      {"POST", "/admin/nodes/999/authorize", "", 404},
      {"POST", "/admin/script/rules", R"({"path":"/key","action":{"type":"close"}})", 200},
      {"POST", "/admin/script/rules", R"({"path":"/key","bogus":1})", 400},
      {"GET", "/admin/script/rules", "", 200},
      {"DELETE", "/admin/script/rules/1", "", 200},
      {"DELETE", "/admin/script/rules/1", "", 404},
      {"GET", "/admin/nothing", "", 404},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.method, c.path, c.body).first, c.want) << c.method << " " << c.path;
  const NodeRecord rec = *h->store->NodeByID(corvcfg::NodeID(id));
  EXPECT_EQ(rec.Tags, std::vector<std::string>{"tag:ci"});
  // The node heard of each change on its stream, the pushed message as is.
  bool pushed = false;
  for (int i = 0; i < 3 && !pushed; i++) {
    Result<corvcfg::MapResponse> m = s->NextChange();
    ASSERT_TRUE(m.ok());
    pushed = m->Health == std::vector<std::string>{"scripted"};
  }
  EXPECT_TRUE(pushed);
  EXPECT_EQ(call("POST", Sprintf("/admin/nodes/%d/expire", id)).first, 200);
  EXPECT_EQ(Register(*n, RegReq(*n)).NodeKeyExpired, true);
  EXPECT_EQ(call("DELETE", Sprintf("/admin/nodes/%d", id)).first, 200);
  EXPECT_TRUE(Is(h->store->NodeByID(corvcfg::NodeID(id)).error(), ErrNotFound()));
}

// ---- map streams replayed into the client's map session ----

// A node's recorded map stream: the JSON of each message that is not a
// keep-alive, and after each step of the scenario the fresh full map the
// server gives on a one-shot request.
struct RecordedNode {
  std::string name;
  TestNode* node = nullptr;
  std::unique_ptr<MapStream> stream;
  // Per step: the messages received during it, then the fresh map.
  std::vector<std::vector<std::string>> msgs;
  std::vector<std::string> fresh;
  // Messages read ahead of the current step's marker.
  std::vector<std::string> pending;
  // The last step the stream saw; SIZE_MAX: all of them.
  size_t last_step = SIZE_MAX;
};

// The messages up to the pushed keep-alive that closes a step.
void RecordUpToMarker(Harness& h, RecordedNode& r) {
  const corvcfg::NodeID id = h.store->NodeByNodeKey(r.node->node.Public())->ID;
  corvcfg::MapResponse marker;
  marker.KeepAlive = true;
  ASSERT_FALSE(h.server->PushMapResponse(id, marker)) << r.name;
  std::vector<std::string> got = std::move(r.pending);
  r.pending.clear();
  for (;;) {
    Result<std::string> js = r.stream->NextJSON();
    ASSERT_TRUE(js.ok()) << r.name << ": " << js.error().Message();
    corvcfg::MapResponse m;
    ASSERT_FALSE(wire::Unmarshal(*js, &m)) << *js;
    if (m.KeepAlive) break;
    got.push_back(*js);
  }
  r.msgs.push_back(std::move(got));
  corvcfg::MapRequest one = PollReq(*r.node, /*stream=*/false);
  Answer a = PostJSON(*r.node, "POST", "/machine/map", one);
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_GE(a.body.size(), 4u);
  std::string json;
  ASSERT_FALSE(zstdframe::AppendDecode(json, std::string_view(a.body).substr(4)));
  r.fresh.push_back(json);
}

// Reads r's stream until a message tells that node `id` is online (or
// offline); keeps what it read for the step's record.
void ReadUntilOnline(RecordedNode& r, corvcfg::NodeID id, bool want = true) {
  for (;;) {
    Result<std::string> js = r.stream->NextJSON();
    ASSERT_TRUE(js.ok()) << r.name << ": " << js.error().Message();
    corvcfg::MapResponse m;
    ASSERT_FALSE(wire::Unmarshal(*js, &m)) << *js;
    if (m.KeepAlive) continue;
    r.pending.push_back(*js);
    bool online = false;
    if (m.PeersChangedPatch) {
      for (const auto& pc : *m.PeersChangedPatch) online |= pc->NodeID == id && pc->Online && *pc->Online == want;
    }
    if (m.PeersChanged) {
      for (const auto& n : *m.PeersChanged) online |= n->ID == id && n->Online && *n->Online == want;
    }
    if (online) return;
  }
}

std::string NodeJSON(const corvcfg::Node& n) { return *wire::Marshal(n); }

// The replayed map against a fresh one: no concise difference, the same
// peers, filter rules and user profiles. The node is not told back the
// endpoints it reported itself, so its own record is compared by Concise
// alone. With `one_sided_last_seen`, a LastSeen the replayed peer lacks is
// not compared: a full record that adds one patchifies to nothing for it.
void ExpectSameMap(const netmap::NetworkMap& got, const netmap::NetworkMap& want, bool one_sided_last_seen,
                   const std::string& where) {
  EXPECT_EQ(got.ConciseDiffFrom(want), "") << where;
  ASSERT_EQ(got.Peers->size(), want.Peers->size()) << where;
  for (size_t i = 0; i < got.Peers->size(); ++i) {
    const corvcfg::Node& g = *(*got.Peers)[i];
    corvcfg::Node w = *(*want.Peers)[i];
    if (one_sided_last_seen && !g.LastSeen) w.LastSeen = {};
    EXPECT_TRUE(g.Equal(w)) << where << " peer " << i;
    EXPECT_EQ(NodeJSON(g), NodeJSON(w)) << where << " peer " << i;
  }
  EXPECT_EQ(*wire::Marshal(got.PacketFilterRules), *wire::Marshal(want.PacketFilterRules)) << where;
  EXPECT_EQ(*wire::Marshal(got.UserProfiles), *wire::Marshal(want.UserProfiles)) << where;
}

std::shared_ptr<const netmap::NetworkMap> FreshMap(const key::NodePrivate& priv, const std::string& json) {
  controlclient::mstest::Updater<false, false, false> u;
  controlclient::mapSession ms(priv, &u, nullptr);
  controlclient::mstest::Feed(ms, json);
  return ms.netmap();
}

// Three nodes join, one changes its endpoints, one goes offline and is then
// removed, and the policy changes; each node's stream, replayed into a map
// session, gives after every step the map a fresh full request gives.
TEST(DevControlServer, RecordedStreamsReplayIntoTheMapSession) {
  enum Step { kJoined, kEndpoints, kOffline, kRemoved, kPolicy, kSteps };
  const char* const step_names[] = {"join", "endpoints", "offline", "removal", "policy"};
  for (DeltaStyle style : {DeltaStyle::kPatch, DeltaStyle::kFull}) {
    const std::string sname = style == DeltaStyle::kPatch ? "patch" : "full";
    SCOPED_TRACE(sname);
    // The clock stands still: no keep-alives but ours, and the one-shot
    // requests leave every LastSeen as the streams told it.
    auto clock = qvtime::FakeClock::New();
    auto h = StartHarness({.delta_style = style, .batch = Duration{}, .clock = clock});
    ASSERT_TRUE(h);
    const std::string k = NewKey(*h);
    auto na = NewTestNode(*h);
    auto nb = NewTestNode(*h);
    auto nc = NewTestNode(*h);
    ASSERT_TRUE(na && nb && nc);
    RecordedNode ra{.name = "a", .node = na.get()};
    RecordedNode rb{.name = "b", .node = nb.get()};
    RecordedNode rc{.name = "c", .node = nc.get()};
    RecordedNode* const all[] = {&ra, &rb, &rc};

    // Join: each registers and opens its stream while the others listen.
    for (RecordedNode* r : all) {
      corvcfg::RegisterRequest req = RegReq(*r->node, k, r->name);
      corvcfg::Hostinfo hi;
      hi.Hostname = r->name;
      hi.OS = "linux";
      req.Hostinfo = hi;
      ASSERT_TRUE(Register(*r->node, req).Error.empty());
      corvcfg::MapRequest poll = PollReq(*r->node);
      poll.Endpoints = std::vector<netip::AddrPort>{
          netip::MustParseAddrPort(Sprintf("192.0.2.%d:41641", static_cast<int>(r->name[0]) - 'a' + 1))};
      r->stream = MapStream::Open(*r->node, poll);
      ASSERT_TRUE(r->stream && r->stream->status() == 200) << r->name;
      // The others hear of it after the new stream's first message; wait
      // for that so the step's marker comes after it.
      const corvcfg::NodeID id = h->store->NodeByNodeKey(r->node->node.Public())->ID;
      for (RecordedNode* o : all) {
        if (o != r && o->stream) ReadUntilOnline(*o, id);
      }
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
    }
    auto record = [&] {
      for (RecordedNode* r : all) {
        if (r->stream) RecordUpToMarker(*h, *r);
      }
    };
    record();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    // b moves.
    corvcfg::MapRequest lite = PollReq(*nb, false);
    lite.OmitPeers = true;
    lite.Endpoints = std::vector<netip::AddrPort>{netip::MustParseAddrPort("198.51.100.2:41641"),
                                                  netip::MustParseAddrPort("[2001:db8::2]:41641")};
    ASSERT_EQ(PostJSON(*nb, "POST", "/machine/map", lite).status, 200);
    record();

    // c's stream ends; the server hears of it on a task of its own.
    const corvcfg::NodeID cid = h->store->NodeByNodeKey(nc->node.Public())->ID;
    rc.stream.reset();
    rc.last_step = kEndpoints;
    for (RecordedNode* o : {&ra, &rb}) ReadUntilOnline(*o, cid, false);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    record();

    ASSERT_FALSE(h->server->DeleteNode(cid));
    record();

    // Only a may be reached now: b and c are left with no rules at all.
    Result<std::shared_ptr<const Policy>> pol = Policy::Parse(R"({
      "acls": [{"action": "accept", "src": ["alice@devnet"], "dst": ["a:22"], "proto": "tcp"}],
      "nodeAttrs": [{"target": ["b"], "attr": ["replay-cap"], "capMap": {"replay-valued": [{"x": 1}]}}]
    })");
    ASSERT_TRUE(pol.ok()) << pol.error().Message();
    h->server->SetPolicy(*pol);
    record();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());

    // Replay.
    for (RecordedNode* r : all) {
      SCOPED_TRACE(r->name);
      controlclient::mstest::Updater<true, true, true> u;
      controlclient::mapSession ms(r->node->node, &u, nullptr);
      controlclient::mstest::History history(&u.st);
      const size_t steps = r->last_step == SIZE_MAX ? size_t{kSteps} : r->last_step + 1;
      ASSERT_EQ(r->msgs.size(), steps);
      for (size_t step = 0; step < steps; ++step) {
        const std::string where = sname + " " + r->name + " after " + step_names[step];
        const int64_t builds = ms.netmapBuildsForTest;
        const int64_t patchified = controlclient::metrics().PatchifiedPeer->Value();
        for (const std::string& js : r->msgs[step]) {
          controlclient::mstest::Feed(ms, js);
          history.Record();
        }
        if (step == kEndpoints && r != &rb) {
          // Only endpoints changed: mutations, no map.
          ASSERT_EQ(r->msgs[step].size(), 1u) << where;
          EXPECT_EQ(ms.netmapBuildsForTest, builds) << where;
          if (style == DeltaStyle::kFull) {
            EXPECT_GT(controlclient::metrics().PatchifiedPeer->Value(), patchified) << where;
          }
        }
        ExpectSameMap(*ms.netmap(), *FreshMap(r->node->node, r->fresh[step]), style == DeltaStyle::kFull, where);
        if (step == kPolicy && r == &rb) {
          // b's rules went with the policy.
          const auto nm = ms.netmap();
          EXPECT_TRUE(!nm->PacketFilter || nm->PacketFilter->empty()) << where;
        }
      }
      history.ExpectUnchanged();
    }
  }
}

}  // namespace
}  // namespace halvern::devcontrol

namespace halvern::devcontrol {
namespace {

// An in-process receiver: keeps the framed messages it is handed. One
// that read its first map and then no more refuses what would take it past
// `unread_limit` bytes, as a stream's full queue does.
class RecordingSink final : public MapSink {
 public:
  explicit RecordingSink(size_t unread_limit = SIZE_MAX) : unread_limit_(unread_limit) {}
  Error Write(const std::shared_ptr<const std::string>& framed) override {
    MutexLock lk(mu_);
    if (ended_) return Error::New("sink ended");
    if (!first_) {
      first_ = true;
    } else {
      if (held_ + framed->size() > unread_limit_) return Error::New("queue full");
      held_ += framed->size();
    }
    frames_.push_back(framed);
    return Error();
  }
  void End() override {
    MutexLock lk(mu_);
    ended_ = true;
  }
  bool ended() {
    MutexLock lk(mu_);
    return ended_;
  }
  std::vector<std::shared_ptr<const std::string>> Take() {
    MutexLock lk(mu_);
    if (unread_limit_ != SIZE_MAX) return {};
    return std::exchange(frames_, {});
  }

 private:
  const size_t unread_limit_;
  Mutex mu_;
  bool ended_ HV_GUARDED_BY(mu_) = false;
  bool first_ HV_GUARDED_BY(mu_) = false;
  size_t held_ HV_GUARDED_BY(mu_) = 0;
  std::vector<std::shared_ptr<const std::string>> frames_ HV_GUARDED_BY(mu_);
};

std::string UnframeJSON(const std::string& framed) {
  if (framed.size() < 4) return "<short frame>";
  std::string json;
  if (zstdframe::AppendDecode(json, std::string_view(framed).substr(4))) return "<bad frame>";
  return json;
}

constexpr int kReceivers = 200;

// kReceivers nodes of one user, host names "r0".., each polling through a
// recording sink, on a fake clock.
struct FanOut {
  std::shared_ptr<qvtime::FakeClock> clock = qvtime::FakeClock::New();
  std::unique_ptr<Harness> h;
  std::vector<NodeRecord> nodes;
  std::vector<std::shared_ptr<RecordingSink>> sinks;
  Mutex log_mu;
  std::vector<std::string> log HV_GUARDED_BY(log_mu);

  // `stalled`: the receiver that never reads, its unread bytes bounded by
  // `bound`.
  static std::unique_ptr<FanOut> Start(std::shared_ptr<const Policy> policy = nullptr, int stalled = -1,
                                       size_t bound = 0) {
    auto f = std::make_unique<FanOut>();
    FanOut* raw = f.get();
    f->h = StartHarness({.keepalive = 60 * kSecond, .policy = std::move(policy), .clock = f->clock,
                         .logf = logger::FromLines([raw](std::string_view l) {
                           MutexLock lk(raw->log_mu);
                           raw->log.emplace_back(l);
                         })});
    if (!f->h) return nullptr;
    Result<UserRecord> user = f->h->store->GetOrCreateUser("alice@devnet", f->clock->Now());
    if (!user.ok()) return nullptr;
    for (int i = 0; i < kReceivers; i++) {
      NodeRegistration reg;
      reg.Machine = key::NewMachine().Public();
      reg.NodeKey = key::NewNode().Public();
      corvcfg::Hostinfo hi;
      hi.Hostname = "r" + std::to_string(i);
      reg.Hostinfo = hi;
      reg.User = user->ID;
      reg.MachineAuthorized = true;
      Result<NodeRecord> n = f->h->store->RegisterNode(reg, f->clock->Now());
      if (!n.ok()) return nullptr;
      f->nodes.push_back(*n);
    }
    for (int i = 0; i < kReceivers; i++) {
      auto s = i == stalled ? std::make_shared<RecordingSink>(bound) : std::make_shared<RecordingSink>();
      if (f->h->server->AttachPoll(f->nodes[i].ID, s)) return nullptr;
      f->sinks.push_back(s);
    }
    f->Quiet();
    return f;
  }
  // Lets the batch window pass and drops what the receivers got so far.
  void Quiet() {
    clock->Advance(kBatch);
    for (auto& s : sinks) s->Take();
  }
  static constexpr Duration kBatch = 50 * kMillisecond;
};

// A node that sends lite map updates over Noise, registered once the
// receivers are in place.
std::unique_ptr<TestNode> NewChanger(FanOut& f) {
  const std::string k = NewKey(*f.h);
  auto x = NewTestNode(*f.h);
  if (!x || !Register(*x, RegReq(*x, k, "x")).Error.empty()) return nullptr;
  f.Quiet();
  return x;
}

void SendEndpoints(TestNode& x, const std::string& ep) {
  corvcfg::MapRequest lite = PollReq(x, false);
  lite.OmitPeers = true;
  lite.Endpoints = std::vector<netip::AddrPort>{netip::MustParseAddrPort(ep)};
  ASSERT_EQ(PostJSON(x, "POST", "/machine/map", lite).status, 200);
}

TEST(DevControlFanOut, OneEncodingPerChangeSharedByEveryReceiver) {
  auto f = FanOut::Start();
  ASSERT_TRUE(f);
  auto x = NewChanger(*f);
  ASSERT_TRUE(x);

  const uint64_t before = f->h->server->MessagesEncoded();
  corvcfg::MapRequest lite = PollReq(*x, false);
  lite.OmitPeers = true;
  lite.Endpoints = std::vector<netip::AddrPort>{netip::MustParseAddrPort("192.0.2.7:41641")};
  ASSERT_EQ(PostJSON(*x, "POST", "/machine/map", lite).status, 200);
  EXPECT_EQ(f->h->server->MessagesEncoded() - before, 1u);

  // What each receiver would get from an encoding of its own.
  const NodeRecord rx = *f->h->store->NodeByNodeKey(x->node.Public());
  corvcfg::PeerChange c;
  c.NodeID = rx.ID;
  c.Endpoints = *lite.Endpoints;
  c.Online = false;
  c.LastSeen = rx.LastSeen;
  corvcfg::MapResponse want;
  want.PeersChangedPatch.emplace().push_back(c);
  const std::string want_json = *wire::Marshal(want);

  std::shared_ptr<const std::string> first;
  for (int i = 0; i < kReceivers; i++) {
    std::vector<std::shared_ptr<const std::string>> got = f->sinks[i]->Take();
    ASSERT_EQ(got.size(), 1u) << "receiver " << i;
    if (!first) first = got[0];
    EXPECT_EQ(got[0], first) << "receiver " << i << " got bytes of its own";
    EXPECT_EQ(UnframeJSON(*got[0]), want_json) << "receiver " << i;
  }

  // The same holds for a removal and a keep-alive.
  const uint64_t before_rm = f->h->server->MessagesEncoded();
  ASSERT_FALSE(f->h->server->DeleteNode(rx.ID));
  f->clock->Advance(60 * kSecond);
  EXPECT_EQ(f->h->server->MessagesEncoded() - before_rm, 2u);
  for (int i = 0; i < kReceivers; i++) {
    std::vector<std::shared_ptr<const std::string>> got = f->sinks[i]->Take();
    ASSERT_EQ(got.size(), 2u) << "receiver " << i;
    EXPECT_EQ(UnframeJSON(*got[0]), Sprintf(R"({"PeersRemoved":[%d]})", rx.ID.value()));
    EXPECT_EQ(UnframeJSON(*got[1]), R"({"KeepAlive":true})");
  }
}

// A change that alters one receiver's packet filter gives that receiver a
// message of its own; no other receiver is handed its bytes.
TEST(DevControlFanOut, AReceiverWhoseFilterChangesGetsItsOwnMessage) {
  Result<std::shared_ptr<const Policy>> pol =
      Policy::Parse(R"({"acls": [{"action": "accept", "src": ["tag:admin"], "dst": ["r7:22"]}]})");
  ASSERT_TRUE(pol.ok()) << pol.error().Message();
  auto f = FanOut::Start(*pol);
  ASSERT_TRUE(f);
  const NodeRecord& x = f->nodes[0];
  const uint64_t before = f->h->server->MessagesEncoded();
  ASSERT_FALSE(f->h->server->SetTags(x.ID, {"tag:admin"}));
  // x's own record, r7's delta with its new filter, and one for the rest.
  EXPECT_EQ(f->h->server->MessagesEncoded() - before, 3u);

  std::shared_ptr<const std::string> shared;
  for (int i = 0; i < kReceivers; i++) {
    std::vector<std::shared_ptr<const std::string>> got = f->sinks[i]->Take();
    ASSERT_EQ(got.size(), 1u) << "receiver " << i;
    corvcfg::MapResponse r;
    ASSERT_FALSE(wire::Unmarshal(UnframeJSON(*got[0]), &r)) << "receiver " << i;
    if (i == 0) {
      ASSERT_TRUE(r.Node);
      EXPECT_EQ(r.Node->Tags, std::vector<std::string>{"tag:admin"});
      continue;
    }
    ASSERT_TRUE(r.PeersChanged && r.PeersChanged->size() == 1) << "receiver " << i;
    if (i == 7) {
      ASSERT_TRUE(r.PacketFilter && r.PacketFilter->size() == 1);
      EXPECT_EQ(*(*r.PacketFilter)[0].SrcIPs, (std::vector<std::string>{x.IPv4.String(), x.IPv6.String()}));
      EXPECT_NE(got[0], shared);
      continue;
    }
    EXPECT_FALSE(r.PacketFilter) << "receiver " << i;
    if (!shared) shared = got[0];
    EXPECT_EQ(got[0], shared) << "receiver " << i << " got bytes of its own";
  }
}

}  // namespace
}  // namespace halvern::devcontrol

namespace halvern::devcontrol {
namespace {

TEST(DevControlFanOut, ChangesWithinTheBatchWindowMerge) {
  auto f = FanOut::Start();
  ASSERT_TRUE(f);
  auto x = NewChanger(*f);
  ASSERT_TRUE(x);
  const corvcfg::NodeID xid = f->h->store->NodeByNodeKey(x->node.Public())->ID;
  auto patches_of = [&](int receiver) {
    std::vector<std::vector<std::optional<corvcfg::PeerChange>>> out;
    for (const auto& framed : f->sinks[receiver]->Take()) {
      corvcfg::MapResponse r;
      EXPECT_FALSE(wire::Unmarshal(UnframeJSON(*framed), &r));
      out.push_back(r.PeersChangedPatch ? *r.PeersChangedPatch : std::vector<std::optional<corvcfg::PeerChange>>{});
    }
    return out;
  };

  // The first change after a quiet period goes out at once.
  ASSERT_NO_FATAL_FAILURE(SendEndpoints(*x, "192.0.2.1:1"));
  for (int i = 0; i < kReceivers; i++) {
    auto got = patches_of(i);
    ASSERT_EQ(got.size(), 1u) << "receiver " << i;
  }
  // Three more within the window: one message, the last endpoints.
  const uint64_t before = f->h->server->MessagesEncoded();
  for (const char* ep : {"192.0.2.2:2", "192.0.2.3:3", "192.0.2.4:4"}) {
    f->clock->Advance(10 * kMillisecond);
    ASSERT_NO_FATAL_FAILURE(SendEndpoints(*x, ep));
  }
  EXPECT_TRUE(f->sinks[3]->Take().empty()) << "sent before the window ended";
  f->clock->Advance(20 * kMillisecond);
  EXPECT_EQ(f->h->server->MessagesEncoded() - before, 1u);
  for (int i = 0; i < kReceivers; i++) {
    auto got = patches_of(i);
    ASSERT_EQ(got.size(), 1u) << "receiver " << i;
    ASSERT_EQ(got[0].size(), 1u) << "receiver " << i;
    EXPECT_EQ(got[0][0]->NodeID, xid);
    EXPECT_EQ(*got[0][0]->Endpoints, std::vector<netip::AddrPort>{netip::MustParseAddrPort("192.0.2.4:4")});
  }

  // A removal after a patch in one window: only the removal.
  f->clock->Advance(10 * kMillisecond);
  ASSERT_NO_FATAL_FAILURE(SendEndpoints(*x, "192.0.2.5:5"));
  ASSERT_FALSE(f->h->server->DeleteNode(xid));
  f->clock->Advance(FanOut::kBatch);
  for (int i = 0; i < kReceivers; i++) {
    std::vector<std::shared_ptr<const std::string>> got = f->sinks[i]->Take();
    ASSERT_EQ(got.size(), 1u) << "receiver " << i;
    EXPECT_EQ(UnframeJSON(*got[0]), Sprintf(R"({"PeersRemoved":[%d]})", xid.value())) << "receiver " << i;
  }
}

TEST(DevControlFanOut, AReceiverThatNeverReadsIsCutOffAlone) {
  constexpr int kStalled = 5;
  constexpr size_t kBound = 16 << 10;
  auto f = FanOut::Start(nullptr, kStalled, kBound);
  ASSERT_TRUE(f);
  auto x = NewChanger(*f);
  ASSERT_TRUE(x);
  ASSERT_EQ(f->h->server->PollCount(), static_cast<size_t>(kReceivers));
  // Enough changes, each after a quiet period, to fill the bound many times.
  constexpr int kChanges = 400;
  std::vector<size_t> got(kReceivers);
  for (int c = 0; c < kChanges; c++) {
    ASSERT_NO_FATAL_FAILURE(SendEndpoints(*x, Sprintf("192.0.2.9:%d", c + 1)));
    f->clock->Advance(FanOut::kBatch);
    for (int i = 0; i < kReceivers; i++) got[i] += f->sinks[i]->Take().size();
  }
  EXPECT_TRUE(f->sinks[kStalled]->ended());
  EXPECT_EQ(f->h->server->PollCount(), static_cast<size_t>(kReceivers - 1));
  for (int i = 0; i < kReceivers; i++) {
    if (i == kStalled) continue;
    // Every change, and the stalled node going offline.
    EXPECT_EQ(got[i], static_cast<size_t>(kChanges + 1)) << "receiver " << i;
  }
  const std::string id = std::to_string(f->nodes[kStalled].ID.value());
  MutexLock lk(f->log_mu);
  int cutoffs = 0;
  for (const std::string& l : f->log) {
    if (l.find("ending the map stream of node " + id + ":") != std::string::npos) cutoffs++;
  }
  EXPECT_EQ(cutoffs, 1);
}

}  // namespace
}  // namespace halvern::devcontrol

namespace halvern::devcontrol {
namespace {

// Keep-alives come from one wheel: a poll hears one a whole period after it
// joined and then once a period, polls that joined at other times on their
// own turns; each turn's keep-alive is encoded once.
TEST(DevControlFanOut, KeepAlivesTakeTurnsOnOneWheel) {
  auto f = FanOut::Start();
  ASSERT_TRUE(f);
  constexpr int kLate = 10;
  f->clock->Advance(30 * kSecond);
  std::vector<std::shared_ptr<RecordingSink>> late;
  for (int i = 0; i < kLate; i++) {
    late.push_back(std::make_shared<RecordingSink>());
    ASSERT_FALSE(f->h->server->AttachPoll(f->nodes[i].ID, late.back()));
    late.back()->Take();  // the first map
  }
  f->Quiet();
  auto keepalives = [](RecordingSink& s) {
    int n = 0;
    for (const auto& framed : s.Take()) n += UnframeJSON(*framed) == R"({"KeepAlive":true})";
    return n;
  };
  for (int turn = 0; turn < 3; turn++) {
    // The fixture's polls joined a period before, the late ones half a
    // period later.
    const uint64_t before = f->h->server->MessagesEncoded();
    f->clock->Advance(30 * kSecond);
    EXPECT_EQ(f->h->server->MessagesEncoded() - before, 1u) << "turn " << turn;
    for (int i = 0; i < kReceivers; i++) EXPECT_EQ(keepalives(*f->sinks[i]), 1) << "turn " << turn << " receiver " << i;
    for (auto& s : late) EXPECT_EQ(keepalives(*s), 0) << "turn " << turn;
    f->clock->Advance(30 * kSecond);
    for (int i = 0; i < kReceivers; i++) EXPECT_EQ(keepalives(*f->sinks[i]), 0) << "turn " << turn;
    for (auto& s : late) EXPECT_EQ(keepalives(*s), 1) << "turn " << turn;
  }
}

// A full map copies each peer's cached record; only a peer whose record
// changed is encoded again, and the map reads as one encoded whole would.
TEST(DevControlFanOut, FullMapsCopyCachedPeerRecords) {
  auto f = FanOut::Start();
  ASSERT_TRUE(f);
  auto x = NewChanger(*f);
  ASSERT_TRUE(x);
  Server& srv = *f->h->server;
  auto full_map = [&](int node) {
    auto s = std::make_shared<RecordingSink>();
    EXPECT_FALSE(srv.AttachPoll(f->nodes[node].ID, s));
    std::vector<std::shared_ptr<const std::string>> got = s->Take();
    return got.empty() ? std::string() : UnframeJSON(*got[0]);
  };
  (void)full_map(0);
  uint64_t before = srv.PeerRecordsEncoded();
  const std::string first = full_map(1);
  EXPECT_EQ(srv.PeerRecordsEncoded() - before, 0u);
  corvcfg::MapResponse r;
  ASSERT_FALSE(wire::Unmarshal(first, &r)) << first;
  EXPECT_EQ(*wire::Marshal(r), first);
  ASSERT_TRUE(r.Node && r.Peers && r.DNSConfig && r.PacketFilter);
  EXPECT_EQ(r.Peers->size(), static_cast<size_t>(kReceivers));  // the others and x

  ASSERT_NO_FATAL_FAILURE(SendEndpoints(*x, "192.0.2.44:44"));
  f->Quiet();
  before = srv.PeerRecordsEncoded();
  const std::string second = full_map(1);
  EXPECT_EQ(srv.PeerRecordsEncoded() - before, 1u);
  r = corvcfg::MapResponse{};
  ASSERT_FALSE(wire::Unmarshal(second, &r)) << second;
  EXPECT_EQ(*wire::Marshal(r), second);
  const NodeRecord rx = *f->h->store->NodeByNodeKey(x->node.Public());
  int seen = 0;
  for (const auto& p : *r.Peers) {
    if (p->ID != rx.ID) continue;
    seen++;
    EXPECT_EQ(*p->Endpoints, std::vector<netip::AddrPort>{netip::MustParseAddrPort("192.0.2.44:44")});
  }
  EXPECT_EQ(seen, 1);
}

// A receiver that can drop off: every write after Drop fails, as on a
// stream whose node went away.
class DroppingSink final : public MapSink {
 public:
  Error Write(const std::shared_ptr<const std::string>& framed) override {
    if (dropped_.load()) return Error::New("gone");
    bytes_.fetch_add(framed->size());
    return Error();
  }
  void End() override { dropped_.store(true); }
  void Drop() { dropped_.store(true); }
  size_t bytes() const { return bytes_.load(); }

 private:
  std::atomic<bool> dropped_{false};
  std::atomic<size_t> bytes_{0};
};

// Policy reloads, admin changes, disconnects and returns race the fan-out
// (run under ThreadSanitizer in CI).
TEST(DevControlFanOut, ReloadsAndDisconnectsRaceTheFanOut) {
  auto f = FanOut::Start();
  ASSERT_TRUE(f);
  Result<std::shared_ptr<const Policy>> narrow =
      Policy::Parse(R"({"acls": [{"action": "accept", "src": ["r1"], "dst": ["r2:22"]}]})");
  ASSERT_TRUE(narrow.ok());
  Server& srv = *f->h->server;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // Each change rebuilds every receiver's map: the pauses keep the changers
  // from starving the attaching task (minutes under ThreadSanitizer), while
  // changes still land between attaches.
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  threads.emplace_back([&] {
    for (int i = 0; !stop.load(); i++, pause()) srv.SetPolicy(i % 2 ? *narrow : Policy::AllowAll());
  });
  threads.emplace_back([&] {
    for (int i = 0; !stop.load(); i++, pause()) {
      (void)srv.SetAttributes(f->nodes[i % kReceivers].ID, {{corvcfg::nodecap::Cap("x:test"), {}}});
    }
  });
  threads.emplace_back([&] {
    for (; !stop.load(); pause()) f->clock->Advance(10 * kMillisecond);
  });
  // The last quarter of the receivers drop off and come back on a new stream.
  std::vector<std::shared_ptr<DroppingSink>> back;
  for (int round = 0; round < 3; round++) {
    std::vector<std::shared_ptr<DroppingSink>> now;
    for (int i = kReceivers * 3 / 4; i < kReceivers; i++) {
      auto s = std::make_shared<DroppingSink>();
      ASSERT_FALSE(srv.AttachPoll(f->nodes[i].ID, s));
      now.push_back(s);
    }
    for (auto& s : back) s->Drop();
    back = std::move(now);
  }
  stop.store(true);
  for (auto& t : threads) t.join();
  // A last change reaches every stream still open, and ends the dropped ones.
  f->clock->Advance(60 * kSecond);
  // The fixture's streams and the last round's.
  EXPECT_EQ(srv.PollCount(), static_cast<size_t>(kReceivers + back.size()));
  for (auto& s : back) EXPECT_GT(s->bytes(), 0u);
}

}  // namespace
}  // namespace halvern::devcontrol

namespace halvern::devcontrol {
namespace {

// A store that counts the reads of whole tables.
class TableReadCountingStore final : public ForwardingStore {
 public:
  using ForwardingStore::ForwardingStore;
  int table_reads() const { return table_reads_.load(); }
  Result<std::vector<UserRecord>> ListUsers() override {
    table_reads_++;
    return s_.ListUsers();
  }
  Result<std::vector<NodeRecord>> ListNodes() override {
    table_reads_++;
    return s_.ListNodes();
  }

 private:
  std::atomic<int> table_reads_{0};
};

// Polls and changes read the server's view: the store's tables are read
// once, and the policy compiled once per change of what it reads. What the
// server writes shows in the maps that follow.
TEST(DevControlView, PollsAndChangesReadTheViewNotTheStore) {
  std::string dir = ::testing::TempDir() + "/devcontrol-view-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir.data()));
  struct Cleanup {
    std::string dir;
    ~Cleanup() { std::filesystem::remove_all(dir); }
  } cleanup{dir};
  Result<std::unique_ptr<SqliteStore>> sq = SqliteStore::Open(dir, logger::Discard);
  ASSERT_TRUE(sq.ok());
  TableReadCountingStore store(**sq);
  auto clock = qvtime::FakeClock::New();
  Result<UserRecord> user = store.GetOrCreateUser("alice@devnet", clock->Now());
  ASSERT_TRUE(user.ok());
  constexpr int kNodes = 40;
  std::vector<corvcfg::NodeID> ids;
  for (int i = 0; i < kNodes; i++) {
    corvcfg::Hostinfo hi;
    hi.Hostname = "v" + std::to_string(i);
    Result<NodeRecord> n = store.RegisterNode({.Machine = key::NewMachine().Public(), .NodeKey = key::NewNode().Public(),
                                               .Hostinfo = hi, .User = user->ID, .MachineAuthorized = true},
                                              clock->Now());
    ASSERT_TRUE(n.ok());
    ids.push_back(n->ID);
  }
  Result<std::unique_ptr<Server>> srv = Server::New(store, {.keepalive = 60 * kSecond, .clock = clock});
  ASSERT_TRUE(srv.ok());
  Server& s = **srv;
  std::vector<std::shared_ptr<RecordingSink>> sinks;
  for (corvcfg::NodeID id : ids) {
    sinks.push_back(std::make_shared<RecordingSink>());
    ASSERT_FALSE(s.AttachPoll(id, sinks.back()));
  }
  EXPECT_EQ(store.table_reads(), 2);  // nodes, users
  EXPECT_EQ(s.PolicyCompilations(), 1u);

  auto full_map = [&](corvcfg::NodeID id) {
    auto sink = std::make_shared<RecordingSink>();
    EXPECT_FALSE(s.AttachPoll(id, sink));
    std::vector<std::shared_ptr<const std::string>> got = sink->Take();
    corvcfg::MapResponse r;
    EXPECT_EQ(got.size(), 1u);
    if (!got.empty()) {
      EXPECT_FALSE(wire::Unmarshal(UnframeJSON(*got[0]), &r));
    }
    return r;
  };
  auto peer = [](const corvcfg::MapResponse& r, corvcfg::NodeID id) -> const corvcfg::Node* {
    for (const auto& p : *r.Peers) {
      if (p->ID == id) return &*p;
    }
    return nullptr;
  };

  // An expired key leaves what the policy reads alone; tags do not.
  ASSERT_FALSE(s.ExpireNodeKey(ids[0]));
  clock->Advance(kSecond);
  EXPECT_EQ(s.PolicyCompilations(), 1u);
  ASSERT_FALSE(s.SetTags(ids[1], {"tag:db"}));
  EXPECT_EQ(s.PolicyCompilations(), 2u);
  ASSERT_FALSE(s.DeleteNode(ids[2]));
  corvcfg::MapResponse r = full_map(ids[3]);
  ASSERT_TRUE(r.Peers);
  EXPECT_EQ(r.Peers->size(), static_cast<size_t>(kNodes - 2));  // not itself, not the removed one
  ASSERT_TRUE(peer(r, ids[0]) && peer(r, ids[1]));
  EXPECT_TRUE(peer(r, ids[0])->Expired);
  EXPECT_EQ(peer(r, ids[1])->Tags, std::vector<std::string>{"tag:db"});
  EXPECT_EQ(peer(r, ids[2]), nullptr);
  EXPECT_EQ(s.PolicyCompilations(), 3u);  // the removal changed the nodes it reads

  // A new policy is compiled once, whatever the number of polls.
  Result<std::shared_ptr<const Policy>> narrow =
      Policy::Parse(R"({"acls": [{"action": "accept", "src": ["tag:db"], "dst": ["v5:22"]}]})");
  ASSERT_TRUE(narrow.ok());
  s.SetPolicy(*narrow);
  EXPECT_EQ(s.PolicyCompilations(), 4u);
  r = full_map(ids[5]);
  ASSERT_TRUE(r.PacketFilter && r.PacketFilter->size() == 1);
  EXPECT_EQ(store.table_reads(), 2);
}

}  // namespace
}  // namespace halvern::devcontrol
