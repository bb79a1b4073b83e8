/*
 * Runs the backend's serve configuration through SetServeConfig, through reloads of stored text,
 * and through what both produce: ETags, the VIP service list and its hash, host information, the
 * port predicate and loopback listeners. The usual flow builds a ServeNode, applies JSON through
 * parseServe, then compares the applied view, the stored text and the log. Tests that write to the
 * store directly must call ServeAccess::recompute before the backend's view reflects the new text.
 * Foreground entries need the ID of a live ServeWatch, so the watch is opened before the
 * configuration is applied.
 */
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/hex.h"
#include "base/sprintf.h"
#include "ipn/ipnlocal/ipnlocal_test_util.h"
#include "ipn/ipnlocal/serve_test_util.h"
#include "net/netio/socket.h"
#include "runtime/task.h"
#include "types/wire/codec.h"

namespace halvern::ipnlocal {
namespace {

using testing::BackendAccess;
using testing::ServeAccess;
using testing::ServeNode;
using testing::ServeWatch;

// Computes the expected digest apart from the backend, in the same hex form that ETags and the
// services hash use, so a test can state exactly which bytes are hashed.
std::string serveTestSHA256(std::string_view s) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), sum);
  return HexEncode(std::span<const uint8_t>(sum, sizeof(sum)));
}

// A parse failure trips the check here, so an error seen later in a test comes from the backend
// and not from malformed test JSON.
ipn::ServeConfig parseServe(std::string json) {
  ipn::ServeConfig c;
  HV_CHECK(!wire::Unmarshal(json, &c), "parseServe");
  return c;
}

// The search resumes after the inserted text, so a replacement that contains the pattern is not
// expanded again. The pattern must not be empty, since an empty one matches at every position and
// the loop would not end.
std::string replaceAll(std::string s, std::string_view from, const std::string& to) {
  for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) s.replace(i, from.size(), to);
  return s;
}

// Each update pair: the first is applied, then the second answers err (""
// for success). "$S" stands for a live watch session's ID. A refused update
// leaves the stored text and the applied configuration as they were.
TEST(ServeSetConfig, UpdatePairs) {
  struct Case {
    const char* name;
    const char* before;
    const char* update;
    const char* err;
  };
  // The cases pin how an entry's type is derived as well as the conflict rules. An entry with both
  // HTTP and HTTPS counts as "http", so it is refused over an HTTPS port 443 but accepted over an
  // HTTP port 80. An entry with no fields set has a type of its own and conflicts too, while a
  // null entry takes no part in the comparison.
  const Case cases[] = {
      {"background port over a foreground one", R"({"Foreground":{"$S":{"TCP":{"443":{"HTTPS":true}}}}})",
       R"({"TCP":{"443":{"HTTPS":true}}})", "foreground listener already exists for port 443"},
      {"foreground port over a background one", R"({"TCP":{"443":{"HTTPS":true}}})",
       R"({"TCP":{"443":{"HTTPS":true}},"Foreground":{"$S":{"TCP":{"443":{"HTTPS":true}}}}})",
       "listener already exists for port 443"},
      {"https to tcp in one update", R"({"TCP":{"443":{"HTTPS":true}}})",
       R"({"TCP":{"443":{"TCPForward":"127.0.0.1:8443"}}})",
       R"(want to serve "tcp", but port 443 is already serving "https")"},
      {"https to tls-terminated", R"({"TCP":{"443":{"HTTPS":true}}})",
       R"({"TCP":{"443":{"TCPForward":"127.0.0.1:1","TerminateTLS":"a.example"}}})",
       R"(want to serve "tls-terminated-tcp", but port 443 is already serving "https")"},
      {"HTTP and HTTPS is http", R"({"TCP":{"443":{"HTTPS":true}}})", R"({"TCP":{"443":{"HTTP":true,"HTTPS":true}}})",
       R"(want to serve "http", but port 443 is already serving "https")"},
      {"HTTP and HTTPS over http", R"({"TCP":{"80":{"HTTP":true}}})", R"({"TCP":{"80":{"HTTP":true,"HTTPS":true}}})",
       ""},
      {"unknown over https", R"({"TCP":{"443":{"HTTPS":true}}})", R"({"TCP":{"443":{}}})",
       R"(want to serve "unknownServeType", but port 443 is already serving "https")"},
      {"null entry is absent", R"({"TCP":{"443":{"HTTPS":true}}})", R"({"TCP":{"443":null,"80":{"HTTP":true}}})", ""},
      {"tun with handlers in one service, before any comparison", R"({"TCP":{"443":{"HTTPS":true}}})",
       R"({"TCP":{"443":{"TCPForward":"x:1"}},"Services":{"svc:a":{"Tun":true,"TCP":{"80":{"HTTP":true}}}}})",
       "cannot configure TUN mode in combination with TCP or web handlers for svc:a"},
      {"tun with a null handler only", "{}", R"({"Services":{"svc:a":{"Tun":true,"Web":{"a:443":null}}}})", ""},
      {"tun over handlers", R"({"Services":{"svc:a":{"TCP":{"80":{"HTTP":true}}}}})",
       R"({"Services":{"svc:a":{"Tun":true}}})", "cannot turn on TUN mode with existing TCP or web handlers for svc:a"},
      {"handlers over tun", R"({"Services":{"svc:a":{"Tun":true}}})",
       R"({"Services":{"svc:a":{"Web":{"a.devnet.corvnet.invalid:443":{"Handlers":{}}}}}})",
       "cannot add TCP or web handlers as TUN mode is enabled for svc:a"},
      {"service port type", R"({"Services":{"svc:a":{"TCP":{"80":{"HTTP":true}}}}})",
       R"({"Services":{"svc:a":{"TCP":{"80":{"TCPForward":"x:1"}}}}})",
       R"(want to serve "tcp", but port 80 is already serving "http" for svc:a)"},
      {"other service is independent", R"({"Services":{"svc:a":{"Tun":true}}})",
       R"({"Services":{"svc:a":{"Tun":true},"svc:b":{"TCP":{"80":{"HTTP":true}}}}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServeNode n;
    // Declared after the node so that it is destroyed first: its task is cancelled and joined
    // while the backend it watches still exists.
    ServeWatch w(*n.b);
    const std::string id = w.SessionID();
    // The first configuration must be accepted, otherwise the second would be judged against an
    // empty state and the case would prove nothing.
    ASSERT_FALSE(n.b->SetServeConfig(parseServe(replaceAll(c.before, "$S", id)), ""));
    const std::string storedBefore = n.Stored();
    // Compared by address below, which is stricter than comparing contents: a refused update must
    // not even swap in an equal copy.
    const auto appliedBefore = n.b->ServeConfig().get();
    Error err = n.b->SetServeConfig(parseServe(replaceAll(c.update, "$S", id)), "");
    EXPECT_EQ(err ? err.Message() : "", c.err);
    if (err) {
      EXPECT_EQ(n.Stored(), storedBefore);
      EXPECT_EQ(n.b->ServeConfig().get(), appliedBefore);
    }
  }
}

// The same change from HTTPS to TCP forwarding is refused when made in one update. With "{}"
// applied in between, port 443 has no previous type to conflict with.
TEST(ServeSetConfig, RemovingThenAddingInTwoUpdates) {
  ServeNode n;
  ASSERT_FALSE(n.b->SetServeConfig(parseServe(R"({"TCP":{"443":{"HTTPS":true}}})"), ""));
  ASSERT_FALSE(n.b->SetServeConfig(parseServe("{}"), ""));
  ASSERT_FALSE(n.b->SetServeConfig(parseServe(R"({"TCP":{"443":{"TCPForward":"127.0.0.1:8443"}}})"), ""));
  EXPECT_EQ(n.b->ServeConfig().TCP().Get(443).TCPForward(), "127.0.0.1:8443");
  EXPECT_EQ(n.Stored(), R"({"TCP":{"443":{"TCPForward":"127.0.0.1:8443"}}})");
}

TEST(ServeSetConfig, ShieldsUpAndMissingMap) {
  {
    // Shields-up blocks only entries that are true. The first update has one true and one false
    // entry and fails; the second has just the false one and passes.
    ServeNode n([](ipn::Prefs& p) { p.ShieldsUp = true; });
    Error err = n.b->SetServeConfig(parseServe(R"({"AllowFunnel":{"a:443":true,"b:443":false}})"), "");
    EXPECT_EQ(err.Message(), "Unable to turn on Revira while shields-up is enabled");
    EXPECT_FALSE(n.b->SetServeConfig(parseServe(R"({"AllowFunnel":{"a:443":false}})"), ""));
  }
  {
    // Even an empty configuration needs a network map with a self node, and the two absences give
    // different errors. kNone installs no map at all, while kNoSelf installs one whose SelfNode is
    // unset.
    ServeNode n(nullptr, ServeNode::Map::kNone);
    EXPECT_EQ(n.b->SetServeConfig(parseServe("{}"), "").Message(), "netMap is nil");
  }
  {
    ServeNode n(nullptr, ServeNode::Map::kNoSelf);
    EXPECT_EQ(n.b->SetServeConfig(parseServe("{}"), "").Message(), "netMap SelfNode is nil");
  }
}

// A "unix:" target naming the local API's socket file
// (by device and inode, so another path to it too) is refused; other files
// and paths that cannot be examined pass.
TEST(ServeSetConfig, LocalAPISocketIsNeverATarget) {
  // The process ID keeps test processes that share a temporary directory from touching each
  // other's files.
  const std::string dir = ::testing::TempDir() + "/serve-sock-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string sock = dir + "/api.sock", other = dir + "/other.sock", alias = dir + "/alias.sock";
  // Plain files are enough here, because the check compares device and inode and does not need a
  // listening socket behind the path.
  std::ofstream(sock) << "x";
  std::ofstream(other) << "y";
  // create_symlink fails if the name is already taken, so a leftover from an earlier run with the
  // same process ID is removed first.
  std::filesystem::remove(alias);
  std::filesystem::create_symlink(sock, alias);
  struct Case {
    std::string json;
    bool refused;
  };
  // The refused cases put the path in each place a target can sit here: a node port, a web proxy
  // handler, a service port and a foreground port. The alias case differs from the socket path as
  // text and matches only once the link is followed. The last two accepted cases name a path below
  // the directory that does not exist and an empty path.
  const Case cases[] = {
      {Sprintf(R"({"TCP":{"22":{"TCPForward":"unix:%s"}}})", sock), true},
      {Sprintf(R"({"Web":{"n:443":{"Handlers":{"/":{"Proxy":"unix:%s"}}}}})", alias), true},
      {Sprintf(R"({"Services":{"svc:a":{"TCP":{"22":{"TCPForward":"unix:%s"}}}}})", sock), true},
      {Sprintf(R"({"Foreground":{"$S":{"TCP":{"23":{"TCPForward":"unix:%s"}}}}})", sock), true},
      {Sprintf(R"({"TCP":{"22":{"TCPForward":"unix:%s"}}})", other), false},
      {Sprintf(R"({"TCP":{"22":{"TCPForward":"unix:%s/missing"}}})", dir), false},
      {R"({"TCP":{"22":{"TCPForward":"unix:"}}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    ServeNode n;
    // Set before the update, since this is the path that each target is compared with.
    n.ts.sys->SocketPath = sock;
    ServeWatch w(*n.b);
    Error err = n.b->SetServeConfig(parseServe(replaceAll(c.json, "$S", w.SessionID())), "");
    EXPECT_EQ(err ? err.Message() : "",
              c.refused ? "serving to the corvaned socket is prohibited for security reasons" : "");
  }
  // Without a socket file (this engine's case) the check passes.
  ServeNode n;
  // This is the JSON that the first case refuses; the only difference is that SocketPath is left
  // at its default.
  EXPECT_FALSE(n.b->SetServeConfig(parseServe(cases[0].json), ""));
  std::filesystem::remove_all(dir);
}

TEST(ServeSetConfig, ETags) {
  ServeNode n;
  auto [none, etag0] = *n.b->ServeConfigETag();
  EXPECT_FALSE(none.Valid());
  // The literal pins the tag for an absent configuration, so a mistake shared by the backend and
  // the helper would still show. The next check explains the value: it is the hash of the JSON
  // text "null".
  EXPECT_EQ(etag0, "74234e98afe7498fb5daf1f36ac2d78acc339464f950703b8c019892f982b90b");
  EXPECT_EQ(etag0, serveTestSHA256("null"));

  // An empty tag skips the test; the current tag passes once.
  ASSERT_FALSE(n.b->SetServeConfig(parseServe(R"({"TCP":{"80":{"HTTP":true}}})"), ""));
  auto [v1, etag1] = *n.b->ServeConfigETag();
  EXPECT_EQ(etag1, serveTestSHA256(R"({"TCP":{"80":{"HTTP":true}}})"));
  ipn::ServeConfig next = parseServe(R"({"TCP":{"80":{"HTTP":true},"81":{"HTTP":true}}})");
  // The field inside the configuration has no say in the comparison, which uses the separate
  // argument. It is not written to the store either, as the stored text at the end shows.
  next.ETag = "ignored";
  ASSERT_FALSE(n.b->SetServeConfig(next, etag1));
  // The update just accepted changed the configuration and so its hash, which makes etag1 stale.
  // Reusing it must fail and leave both port 80 and port 81 in place.
  Error err = n.b->SetServeConfig(parseServe("{}"), etag1);
  EXPECT_TRUE(Is(err, ErrETagMismatch()));
  EXPECT_EQ(err.Message(), "etag mismatch");
  EXPECT_EQ(n.b->ServeConfig().TCP().Len(), 2u);
  EXPECT_EQ(n.Stored(), R"({"TCP":{"80":{"HTTP":true},"81":{"HTTP":true}}})");
}

TEST(ServeReload, SameTextIsNotParsedAgainAndBadTextIsLoggedOnce) {
  ServeNode n;
  ASSERT_FALSE(n.b->SetServeConfig(parseServe(R"({"TCP":{"80":{"HTTP":true}}})"), ""));
  // Holding the shared pointer keeps the first object alive, so a newly parsed configuration could
  // not land at the same address and pass for the old one.
  const auto first = n.b->ServeConfig().shared();
  ServeAccess::recompute(*n.b);
  ServeAccess::recompute(*n.b);
  EXPECT_EQ(n.b->ServeConfig().shared(), first);

  // Written straight to the store, because SetServeConfig takes a parsed configuration and could
  // not be given this truncated text.
  ASSERT_FALSE(n.ts.store->WriteState(n.Key(), std::string_view(R"({"TCP":{"80":)")));
  ServeAccess::recompute(*n.b);
  ServeAccess::recompute(*n.b);
  EXPECT_FALSE(n.b->ServeConfig().Valid());
  // Two reloads saw the bad text but only one line was logged. The next check ties that line to
  // the profile's key.
  EXPECT_EQ(n.ts.log->Count("invalid ServeConfig"), 1);
  EXPECT_EQ(n.ts.log->Count(Sprintf("invalid ServeConfig %q in StateStore", n.Key())), 1);

  // Null entries in stored text count as absent and break nothing.
  ASSERT_FALSE(n.ts.store->WriteState(n.Key(), std::string_view(
                                                   R"({"TCP":{"80":null,"81":{"HTTP":true}},"Foreground":{"x":null},)"
                                                   R"("Services":{"svc:a":null}})")));
  ServeAccess::recompute(*n.b);
  ASSERT_TRUE(n.b->ServeConfig().Valid());
  // Port 80 has a null entry and contributes nothing, which leaves 81.
  EXPECT_EQ(ServeAccess::ports(*n.b), (std::vector<uint16_t>{81}));

  // With the key's state cleared, a reload must drop the configuration it held until now.
  ASSERT_FALSE(n.ts.store->WriteState(n.Key(), std::nullopt));
  ServeAccess::recompute(*n.b);
  EXPECT_FALSE(n.b->ServeConfig().Valid());
}

TEST(ServeReload, ForegroundEntriesFollowTheirWatchSessions) {
  ServeNode n;
  ServeWatch live(*n.b);
  // One entry belongs to the open session and the other to an ID that no session has, so a single
  // reload shows both outcomes.
  const std::string stored = Sprintf(
      R"({"Foreground":{"%s":{"TCP":{"8443":{"HTTPS":true}}},"deadbeefdeadbeef":{"TCP":{"9443":{"HTTPS":true}}}}})",
      live.SessionID());
  ASSERT_FALSE(n.ts.store->WriteState(n.Key(), std::string_view(stored)));
  ServeAccess::recompute(*n.b);
  const auto sc = n.b->ServeConfig();
  ASSERT_TRUE(sc.Valid());
  EXPECT_TRUE(sc.Foreground().Has(live.SessionID()));
  EXPECT_FALSE(sc.Foreground().Has("deadbeefdeadbeef"));
  // Filtering out the stale entry affects only the applied view; a reload does not rewrite the
  // store.
  EXPECT_EQ(n.Stored(), stored);

  // A new configuration without the session's entry ends the session.
  ServeWatch dropped(*n.b);
  ASSERT_FALSE(n.b->SetServeConfig(
      parseServe(Sprintf(R"({"Foreground":{"%s":{"TCP":{"1443":{"HTTPS":true}}}}})", dropped.SessionID())), ""));
  // Applying the entry must not end its own session; this makes the ending seen below attributable
  // to the update that removes the entry.
  EXPECT_FALSE(dropped.Ended());
  ASSERT_FALSE(n.b->SetServeConfig(parseServe("{}"), ""));
  // The watch task reports its end from another thread, so the test waits for it instead of
  // checking once.
  EXPECT_TRUE(dropped.WaitEnded());

  // A session that ends takes its entry with it.
  ServeWatch ending(*n.b);
  ASSERT_FALSE(n.b->SetServeConfig(
      parseServe(Sprintf(R"({"Foreground":{"%s":{"TCP":{"2443":{"HTTPS":true}}}}})", ending.SessionID())), ""));
  ending.Cancel();
  // The ended mark is set only after WatchNotifications has returned, so any cleanup done inside
  // that call is finished before the checks below.
  ASSERT_TRUE(ending.WaitEnded());
  EXPECT_FALSE(n.b->ServeConfig().Foreground().Has(ending.SessionID()));
  // Unlike the filtering during a reload, the end of a session also removes its entry from the
  // store.
  EXPECT_EQ(n.Stored(), "{}");
}

// "GET /vip-services": sorted by name, advertised-only entries active
// without ports, configured-only entries inactive with their ranges; the
// hash is over the list's JSON and a newline.
TEST(ServeVIPServices, C2NAnswerAndHostinfoHash) {
  // The names cover each combination: svc:adv is only advertised, svc:both is advertised and
  // configured, svc:cfg is only configured, and svc:null has a null configuration and must not
  // appear.
  ServeNode n([](ipn::Prefs& p) { p.AdvertiseServices = std::vector<std::string>{"svc:adv", "svc:both"}; });
  ASSERT_FALSE(n.b->SetServeConfig(
      parseServe(R"({"Services":{"svc:cfg":{"TCP":{"443":{"HTTPS":true},"80":{"HTTP":true},"81":{"HTTP":true}}},)"
                 R"("svc:both":{"Tun":true},"svc:null":null}})"),
      ""));
  const c2n::Handler h = c2n::LookupC2N("GET /vip-services");
  ASSERT_TRUE(h);
  httpapi::ResponseRecorder w;
  h(*n.b, w, httpapi::Request());
  // Adjacent ports with one protocol merge, so 80, 81 and 443 become "tcp:80-81" and "tcp:443". A
  // service in TUN mode reports "*", and one without a configuration reports null.
  const std::string list =
      R"([{"Name":"svc:adv","Ports":null,"Active":true},{"Name":"svc:both","Ports":["*"],"Active":true},)"
      R"({"Name":"svc:cfg","Ports":["tcp:80-81","tcp:443"],"Active":false}])";
  const std::string hash = serveTestSHA256(list + "\n");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.sent_header().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), R"({"VIPServices":)" + list + R"(,"ServicesHash":")" + hash + "\"}\n");
  EXPECT_EQ(n.ts.log->Count("c2n: GET /vip-services received"), 1);
  // The host information must carry the same hash as the answer, or a reader comparing the two
  // would see a change where there is none.
  EXPECT_EQ(ServeAccess::hostinfo(*n.b).ServicesHash, hash);

  ServeNode none;
  httpapi::ResponseRecorder w2;
  h(*none.b, w2, httpapi::Request());
  // With no services the list is left out of the answer and the hash is the empty string, not the
  // digest of an empty list.
  EXPECT_EQ(w2.body(), "{\"ServicesHash\":\"\"}\n");
  ASSERT_FALSE(none.b->SetServeConfig(parseServe("{}"), ""));
  EXPECT_EQ(ServeAccess::hostinfo(*none.b).ServicesHash, "");
}

TEST(ServeVIPServices, FunnelFieldsOfHostinfo) {
  ServeNode n;
  ASSERT_FALSE(n.b->SetServeConfig(parseServe(R"({"AllowFunnel":{"a:443":false}})"), ""));
  // The two fields exclude each other. A funnel entry that is present but false sets WireIngress
  // alone, and turning it to true clears WireIngress and sets IngressEnabled.
  EXPECT_TRUE(ServeAccess::hostinfo(*n.b).WireIngress);
  EXPECT_FALSE(ServeAccess::hostinfo(*n.b).IngressEnabled);
  EXPECT_EQ(n.ts.log->Count("Hostinfo.WireIngress changed to true"), 1);
  ASSERT_FALSE(n.b->SetServeConfig(parseServe(R"({"AllowFunnel":{"a:443":true}})"), ""));
  EXPECT_FALSE(ServeAccess::hostinfo(*n.b).WireIngress);
  EXPECT_TRUE(ServeAccess::hostinfo(*n.b).IngressEnabled);
  EXPECT_EQ(n.ts.log->Count("Hostinfo.IngressEnabled changed to true"), 1);
}

TEST(ServeVIPServices, PredicateForServiceAddresses) {
  // The JSON becomes a capability of the self node, and the predicate learns each service's
  // addresses from it. svc:web gets an IPv4 and an IPv6 address.
  ServeNode n(nullptr, ServeNode::Map::kSelf,
              R"({"svc:web":["100.65.0.1","fd7a:115c:a1e1::1"],"svc:tun":["100.65.0.3"]})");
  const auto at = [&](const char* ap) { return n.b->ShouldInterceptVIPServiceTCPPort(netip::MustParseAddrPort(ap)); };
  // Addresses alone are not enough: no port is configured for the service yet.
  EXPECT_FALSE(at("100.65.0.1:443"));
  ASSERT_FALSE(n.b->SetServeConfig(
      parseServe(R"({"Services":{"svc:web":{"TCP":{"443":{"HTTPS":true},"0":{"HTTP":true}}},"svc:tun":{"Tun":true}}})"),
      ""));
  EXPECT_TRUE(at("100.65.0.1:443"));
  EXPECT_TRUE(at("[fd7a:115c:a1e1::1]:443"));
  // Port 0 is in the configuration but is never taken. The other refusals are a port that svc:web
  // does not serve, an address of no service, and the address of svc:tun, which has no TCP
  // handlers.
  EXPECT_FALSE(at("100.65.0.1:0"));
  EXPECT_FALSE(at("100.65.0.1:80"));
  EXPECT_FALSE(at("100.65.0.2:443"));
  EXPECT_FALSE(at("100.65.0.3:443"));
  // Service ports are not the node's own ports.
  EXPECT_TRUE(ServeAccess::ports(*n.b).empty());

  // The configuration still lists svc:web on 443 at this point, so the check below shows that the
  // predicate answers from its own published state.
  ServeAccess::clearVIP(*n.b);
  EXPECT_FALSE(at("100.65.0.1:443"));
}

TEST(ServeC2N, VIPServicesRouteIsRegisteredOnce) {
  // Repeated calls must do nothing, since registering the same route twice directly ends the
  // process, as the death check below shows. The method is part of the route's key, so POST finds
  // no handler.
  registerServeHooks();
  registerServeHooks();
  EXPECT_TRUE(c2n::LookupC2N("GET /vip-services"));
  EXPECT_FALSE(c2n::LookupC2N("POST /vip-services"));
  EXPECT_DEATH(c2n::RegisterC2N("GET /vip-services", [](c2n::Backend&, httpapi::ResponseWriter&, const httpapi::Request&) {}),
               "c2n: duplicate handler for \"GET /vip-services\"");
}

TEST(ServeInterceptFunc, Table) {
  struct Case {
    std::vector<uint16_t> ports;
    std::vector<uint16_t> hit, miss;
  };
  // Ports 100 to 116 make 17 entries, one more than the largest list that is searched linearly, so
  // this case reaches the hash set.
  std::vector<uint16_t> many;
  for (uint16_t p = 100; p < 117; p++) many.push_back(p);
  // After duplicates are removed the sizes are 0, 2, 1, 3, 5 and 17, which covers each form the
  // generator can return. The misses include the neighbours just outside a range, such as 99 and
  // 117 for the last case.
  const Case cases[] = {
      {{}, {}, {0, 22}},
      {{22, 22, 5252}, {22, 5252}, {0, 23}},
      {{443}, {443}, {0, 80}},
      {{3, 2, 1}, {1, 2, 3}, {0, 4}},
      {{9, 8, 7, 6, 5}, {5, 9}, {4, 10}},
      {many, {100, 116}, {99, 117}},
  };
  for (const auto& c : cases) {
    // The generator sorts and shortens its argument in place, so it gets a copy of the constant
    // table entry.
    std::vector<uint16_t> ports = c.ports;
    auto f = generateInterceptTCPPortFunc(ports);
    EXPECT_TRUE(std::is_sorted(ports.begin(), ports.end()));
    for (uint16_t p : c.hit) EXPECT_TRUE(f(p)) << p;
    for (uint16_t p : c.miss) EXPECT_FALSE(f(p)) << p;
  }
}

// With its own address on loopback, the node listens for its serve ports
// (never port 0), closes listeners of ports that go, and shutdown closes
// the rest.
TEST(ServeListeners, FollowThePortsAndEndWithShutdown) {
  uint16_t port = 0;
  {
    auto probe = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
    ASSERT_TRUE(probe.ok());
    // The system picks a free port for the probe. The number is read before the probe closes and
    // is then used for the node's own listener.
    port = (*probe)->LocalAddr().ip.port();
    (void)(*probe)->Close();
  }
  ServeNode n(nullptr, ServeNode::Map::kLoopback);
  ASSERT_FALSE(n.b->SetServeConfig(parseServe(Sprintf(R"({"TCP":{"0":{"HTTP":true},"%d":{"HTTP":true}}})", port)), ""));
  EXPECT_EQ(ServeAccess::listeners(*n.b), (std::vector<std::string>{Sprintf("127.0.0.1:%d", port)}));
  // The listener is in the list once the update returns, but the log line is what tells the test
  // that it is ready to be dialled.
  ASSERT_TRUE(n.ts.log->WaitFor(Sprintf("listening on 127.0.0.1:%d", port)));

  auto c = netio::DialTCP(Background(), netip::AddrPort(netip::MustParseAddr("127.0.0.1"), port));
  ASSERT_TRUE(c.ok()) << c.error().Message();
  // Served as HTTP; no web configuration answers 404.
  ASSERT_TRUE((*c)->Write(std::string_view("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")).ok());
  std::string reply;
  uint8_t buf[512];
  // The request asks for the connection to be closed, so reads stop succeeding after the reply and
  // the loop ends.
  for (auto r = (*c)->Read(buf); r.ok(); r = (*c)->Read(buf)) reply.append(reinterpret_cast<char*>(buf), *r);
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 404")) << reply;
  (void)(*c)->Close();

  ASSERT_FALSE(n.b->SetServeConfig(parseServe("{}"), ""));
  EXPECT_TRUE(ServeAccess::listeners(*n.b).empty());
  EXPECT_EQ(n.ts.log->Count(Sprintf("closing listener 127.0.0.1:%d", port)), 1);

  ASSERT_FALSE(n.b->SetServeConfig(parseServe(Sprintf(R"({"TCP":{"%d":{"HTTP":true}}})", port)), ""));
  // The first listener already logged this text, so the test waits for its second occurrence.
  ASSERT_TRUE(n.ts.log->WaitFor(Sprintf("listening on 127.0.0.1:%d", port), 2));
  // The node's destructor calls Shutdown again, so a second call must have no further effect.
  n.b->Shutdown();
  EXPECT_TRUE(ServeAccess::listeners(*n.b).empty());
  // The port is free again.
  auto again = netio::ListenTCP(netip::AddrPort(netip::MustParseAddr("127.0.0.1"), port));
  // Binding succeeds only if the listener's socket was really closed and not merely taken off the
  // list.
  EXPECT_TRUE(again.ok());
}

// Updates race the reloads a new map or preferences cause and the stack's
// lock-free predicate reads; for ThreadSanitizer.
TEST(ServeRace, SetConfigAgainstReloadsAndPredicateReads) {
  ServeNode n(nullptr, ServeNode::Map::kSelf, R"({"svc:web":["100.65.0.1"]})");
  // Both configurations serve 443 as HTTPS, so switching between them never changes a port's type
  // and each update is accepted. Only port 80 comes and goes.
  const ipn::ServeConfig configs[] = {
      parseServe(R"({"Services":{"svc:web":{"TCP":{"443":{"HTTPS":true}}}}})"),
      parseServe(R"({"Services":{"svc:web":{"TCP":{"443":{"HTTPS":true},"80":{"HTTP":true}}}}})"),
  };
  std::atomic<bool> done{false};
  std::atomic<int> hits{0};
  Task reader = Go("serve-race-reader", [&] {
    const auto ap = netip::MustParseAddrPort("100.65.0.1:443");
    while (!done.load()) {
      // The count depends on timing and is not checked; adding to it just makes use of the answer.
      hits += n.b->ShouldInterceptVIPServiceTCPPort(ap);
      auto etag = n.b->ServeConfigETag();
      EXPECT_TRUE(etag.ok());
      // Port 80 may be missing from the snapshot read here, so the lookup's result is ignored and
      // only the concurrent access matters.
      if (auto sc = n.b->ServeConfig(); sc.Valid()) (void)sc.FindServiceTCP("svc:web", 80);
    }
  });
  Task reloader = Go("serve-race-reloader", [&] {
    while (!done.load()) ServeAccess::recompute(*n.b);
  });
  for (int i = 0; i < 300; i++) ASSERT_FALSE(n.b->SetServeConfig(configs[i % 2], ""));
  // Both tasks loop until this is set, so it must come before the joins.
  done = true;
  reader.Join();
  reloader.Join();
  // The last update is number 299, which is odd and therefore applies the second configuration,
  // the one with port 80. Older state left behind by a racing reload would fail here.
  EXPECT_TRUE(n.b->ShouldInterceptVIPServiceTCPPort(netip::MustParseAddrPort("100.65.0.1:80")));
}

}  // namespace
}  // namespace halvern::ipnlocal
