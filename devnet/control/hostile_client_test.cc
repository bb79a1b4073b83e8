// The server against clients that hold requests open, ask for what is not
// theirs or repeat themselves: over the engine's Noise client on loopback,
// with the SQLite store in a temporary directory.
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "base/sprintf.h"
#include "corvcfg/messages.h"
#include "devnet/control/server_test_util.h"
#include "gtest/gtest.h"
#include "types/wire/codec.h"

namespace halvern::devcontrol {
namespace {

int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// How long a fresh node's registration takes, in milliseconds; -1 when it
// failed.
int64_t TimedRegistration(Harness& h, const std::string& auth_key) {
  auto n = NewTestNode(h);
  if (!n) return -1;
  const auto start = std::chrono::steady_clock::now();
  const Answer a = PostJSON(*n, "POST", "/machine/register", RegReq(*n, auth_key, "late"));
  return a.status == 200 ? MillisSince(start) : -1;
}

size_t RecordedCount(Server& s, std::string_view prefix) {
  size_t n = 0;
  for (const ScriptRequest& r : s.script().Recorded()) n += r.path.starts_with(prefix);
  return n;
}

TEST(DevControlHostileClient, OpenIdentityCheckWaitsHoldNoHandler) {
  auto h = StartHarness({});
  ASSERT_TRUE(h);
  const std::string k = NewKey(*h);
  auto src = NewTestNode(*h);
  auto dst = NewTestNode(*h);
  ASSERT_TRUE(src && dst);
  ASSERT_TRUE(Register(*src, RegReq(*src, k, "src")).Error.empty());
  ASSERT_TRUE(Register(*dst, RegReq(*dst, k, "dst")).Error.empty());
  const int64_t src_id = h->store->NodeByNodeKey(src->node.Public())->ID.value();
  const int64_t dst_id = h->store->NodeByNodeKey(dst->node.Public())->ID.value();
  const std::string init_path = Sprintf("/machine/webclient/init/%d/to/%d", src_id, dst_id);
  const Answer init = PostJSON(*dst, "POST", init_path, std::string());
  ASSERT_EQ(init.status, 200) << init.body;
  corvcfg::WebClientAuthResponse check;
  ASSERT_FALSE(wire::Unmarshal(init.body, &check));

  const int64_t quiet_ms = TimedRegistration(*h, k);
  ASSERT_GE(quiet_ms, 0);

  // More waits than the server has handler workers, each seen by the
  // server before the registration is sent.
  constexpr int kWaits = 16;
  h->server->script().SetRecording(true);
  const std::string wait_path = Sprintf("/machine/webclient/wait/%d/to/%d/%s", src_id, dst_id, check.ID);
  std::vector<Answer> waited(kWaits);
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaits; i++) {
    waiters.emplace_back([&, i] { waited[i] = PostJSON(*dst, "POST", wait_path, std::string()); });
  }
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       RecordedCount(*h->server, "/machine/webclient/wait/") < kWaits;) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "the waits did not reach the server";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int64_t busy_ms = TimedRegistration(*h, k);
  std::printf("a registration took %lld ms with no identity-check wait open, %lld ms with %d open\n",
              static_cast<long long>(quiet_ms), static_cast<long long>(busy_ms), kWaits);
  EXPECT_GE(busy_ms, 0);

  // The completion answers every parked wait.
  EXPECT_EQ(h->server->CompleteWebClientCheck(check.ID, "").first, 200);
  for (std::thread& t : waiters) t.join();
  for (const Answer& a : waited) {
    ASSERT_EQ(a.status, 200) << a.body;
    corvcfg::WebClientAuthResponse r;
    ASSERT_FALSE(wire::Unmarshal(a.body, &r));
    EXPECT_TRUE(r.Complete);
    EXPECT_EQ(r.ID, check.ID);
  }
}

TEST(DevControlHostileClient, SetDNSTakesOnlyTheNodesOwnChallengeRecord) {
  Mutex sent_mu;
  std::vector<std::string> sent;
  auto h = StartHarness({.txt_sink = [&](const std::string& name, const std::string&) {
    MutexLock lk(sent_mu);
    sent.push_back(name);
    return Error();
  }});
  ASSERT_TRUE(h);
  const std::string k = NewKey(*h);
  auto alpha = NewTestNode(*h);
  auto beta = NewTestNode(*h);
  ASSERT_TRUE(alpha && beta);
  ASSERT_TRUE(Register(*alpha, RegReq(*alpha, k, "alpha")).Error.empty());
  ASSERT_TRUE(Register(*beta, RegReq(*beta, k, "beta")).Error.empty());
  auto set_dns = [&](TestNode& n, const std::string& name, const std::string& type, const std::string& value) {
    return PostJSON(n, "POST", "/machine/set-dns",
                    corvcfg::SetDNSRequest{.Version = 148, .NodeKey = n.node.Public(), .Name = name, .Type = type,
                                           .Value = value});
  };
  const std::string beta_name = "_acme-challenge.beta.devnet.corvnet.invalid";
  ASSERT_EQ(set_dns(*beta, beta_name, "TXT", "beta-token").status, 200);

  const std::string only_own = "it may set only _acme-challenge.alpha.devnet.corvnet.invalid";
  struct Case {
    std::string name, type, value;
    int status;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {beta_name, "TXT", "stolen", 403, beta_name + " is not this node's name; " + only_own},
           {beta_name + ".", "TXT", "stolen", 403, beta_name + ". is not this node's name; " + only_own},
           {"_acme-challenge.example.com", "TXT", "x", 403,
            "_acme-challenge.example.com is not this node's name; " + only_own},
           {"_acme-challenge.alpha.devnet.corvnet.invalid.example.com", "TXT", "x", 403,
            "_acme-challenge.alpha.devnet.corvnet.invalid.example.com is not this node's name; " + only_own},
           {"www.example.com", "TXT", "x", 403, "www.example.com is not this node's name; " + only_own},
           {"beta.devnet.corvnet.invalid", "A", "100.64.0.9", 400, "only TXT records are accepted"},
           {"alpha.devnet.corvnet.invalid", "AAAA", "fd7a:115c:a1e0::9", 400, "only TXT records are accepted"},
           {"_acme-challenge.alpha.devnet.corvnet.invalid", "TXT", std::string(256, 'v'), 400,
            "the value is longer than 255 bytes"},
       }) {
    SCOPED_TRACE(c.name + " " + c.type);
    const Answer a = set_dns(*alpha, c.name, c.type, c.value);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, "set-dns: " + c.error + "\n");
  }
  // Nothing changed: beta's record alone, with its value, and only it was
  // forwarded.
  Result<std::vector<DNSRecord>> recs = h->store->ListDNSRecords();
  ASSERT_TRUE(recs.ok());
  ASSERT_EQ(recs->size(), 1u);
  EXPECT_EQ(recs->at(0).Name, beta_name);
  EXPECT_EQ(recs->at(0).Value, "beta-token");
  EXPECT_EQ(recs->at(0).Node, h->store->NodeByNodeKey(beta->node.Public())->ID);
  {
    MutexLock lk(sent_mu);
    EXPECT_EQ(sent, std::vector<std::string>{beta_name});
  }

  // Its own, in any case and with the final dot, is taken.
  EXPECT_EQ(set_dns(*alpha, "_ACME-Challenge.Alpha.devnet.corvnet.invalid.", "TXT", "alpha-token").status, 200);
  EXPECT_EQ(h->store->ListDNSRecords()->size(), 2u);
}

}  // namespace
}  // namespace halvern::devcontrol
