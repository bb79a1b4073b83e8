// The network lock across three complete nodes in namespaces: devnet-control
// turns the lock on through its admin API trusting the test's own lock key,
// with A and B signed. A and B reach each other and both drop C; once the
// test signs C's node key (as "/machine/qka/sign" stores it), C is back
// within one map.
//
//   ns ctl: bridge 10.78.0.1/24, devnet-control (https), devnet-zuzu
//   ns A: 10.78.0.2/24    ns B: 10.78.0.3/24    ns C: 10.78.0.4/24
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/basetest/temp_dir.h"
#include "base/sprintf.h"
#include "devnettest/devnet.h"
#include "ipn/ipnstate/ipnstate.h"
#include "platform/nstest/nstest.h"
#include "qka/authority.h"
#include "qka/sig.h"
#include "qka/signer.h"
#include "types/key/nl.h"
#include "types/key/util.h"
#include "types/wire/codec.h"
#include "types/wire/record.h"
#if __has_include("build_paths.h")
#include "build_paths.h"
#endif

namespace halvern::ipnlocaltest {

// A node's answer to a ping command.
struct LockPingReply {
  int64_t seq = 0;
  std::string error;
  ipnstate::PingResult result;
};
// The keys are those Node::Command writes. A reply without "error" leaves that field empty, which
// ping() reads as success so far.
constexpr auto kLockPingReplyFields = wire::Fields(HV_WIRE_FIELD_AS(LockPingReply, seq, "seq"),
                                                   HV_WIRE_FIELD_AS(LockPingReply, error, "error"),
                                                   HV_WIRE_FIELD_AS(LockPingReply, result, "result"));
HV_WIRE_DEFINE(LockPingReply, kLockPingReplyFields)

// What a notification line says of the peers.
struct LockNotePeer {
  int64_t id = 0;
  std::string key;
};
constexpr auto kLockNotePeerFields =
    wire::Fields(HV_WIRE_FIELD_AS(LockNotePeer, id, "id"), HV_WIRE_FIELD_AS(LockNotePeer, key, "key"));
HV_WIRE_DEFINE(LockNotePeer, kLockNotePeerFields)
struct LockNote {
  std::vector<std::string> self;
  std::vector<LockNotePeer> peers;
  std::vector<int64_t> removed;
};
// Only part of what NotifyLine writes; Self() reads the node's own key from the text instead.
constexpr auto kLockNoteFields =
    wire::Fields(HV_WIRE_FIELD_AS(LockNote, self, "self"), HV_WIRE_FIELD_AS(LockNote, peers, "peers"),
                 HV_WIRE_FIELD_AS(LockNote, removed, "removed"));
HV_WIRE_DEFINE(LockNote, kLockNoteFields)

namespace {

#ifdef IPNLOCAL_E2E_NODE
constexpr const char* kLockNodeProgram = IPNLOCAL_E2E_NODE;
constexpr const char* kLockControlProgram = DEVNET_CONTROL_PROGRAM;
constexpr const char* kLockZuzuProgram = DEVNET_ZUZU_PROGRAM;
#else
constexpr const char* kLockNodeProgram = "ipnlocal_e2e_node";
constexpr const char* kLockControlProgram = "devnet-control";
constexpr const char* kLockZuzuProgram = "devnet-zuzu";
#endif

// Guards against hangs only.
constexpr auto kLockWait = std::chrono::seconds(90);

// cond is evaluated again and again until it holds or the time is up, so it must bear repetition;
// ping() uses this to send a fresh command on each round.
bool lockWaitFor(const std::function<bool()>& cond) { return devnettest::WaitUntil(cond, kLockWait); }

// Keeps no copy of the node's state: each question reads the process's output file again from the
// start, so the answers follow the node as it runs.
struct LockNodeProc {
  std::string name, dir, ip;
  std::optional<nstest::Namespace> ns;
  nstest::Process proc;
  // The test's end of the command FIFO; -1 until start() opens it, which TearDown checks.
  int cmdFd = -1;
  // Mirrors the counter in the node's readCommands, which adds one for each non-empty line. Every
  // command sent must therefore add exactly one here, or replies no longer match.
  int64_t seq = 0;
  std::string out() const { return dir + "/out.jsonl"; }
  std::string Text() const { return devnettest::ReadFile(out()); }
  std::string Log() const { return devnettest::ReadFile(dir + "/node.log"); }
  // Searches the whole output, so it stays true once the state was reported, even if the node
  // leaves it later.
  bool Running() const { return Text().find(R"("state":"Running")") != std::string::npos; }
  // From the last line that names the self node: its key and first address.
  std::pair<std::string, std::string> Self() const {
    const std::string t = Text();
    // The pattern includes the first address's opening quote, so a line with an empty address list
    // is passed over.
    const size_t at = t.rfind(R"("self":[")");
    if (at == std::string::npos) return {};
    const size_t a0 = at + 9;
    std::string addr = t.substr(a0, t.find('"', a0) - a0);
    addr = addr.substr(0, addr.find('/'));
    const std::string tag = R"("key":")";
    const size_t k = t.find(tag, at);
    if (k == std::string::npos) return {};
    return {t.substr(k + tag.size(), t.find('"', k + tag.size()) - k - tag.size()), addr};
  }
  // The keys of the peers the node has now, by ID: a full map (the lines
  // with "self") replaces them, a change adds or removes some.
  std::map<int64_t, std::string> Peers() const {
    // Replays the notifications in order. For example, a full map with peers 2 and 3 followed by
    // {"removed":[3]} leaves only 2.
    std::istringstream in(Text());
    std::map<int64_t, std::string> peers;
    for (std::string line; std::getline(in, line);) {
      const bool has_peers = line.find(R"("peers":)") != std::string::npos;
      LockNote n;
      // Lines with neither key, such as plain state changes, are skipped undecoded. A line that
      // fails to decode is skipped as well, which covers a last line still being written.
      if ((!has_peers && line.find(R"("removed":)") == std::string::npos) || wire::Unmarshal(line, &n)) continue;
      if (has_peers && !n.self.empty()) peers.clear();
      for (const LockNotePeer& p : n.peers) peers[p.id] = p.key;
      for (int64_t id : n.removed) peers.erase(id);
    }
    return peers;
  }
  bool SeesPeer(const std::string& key) const {
    return std::ranges::any_of(Peers(), [&](const auto& p) { return p.second == key; });
  }
};

// Starts the servers and makes one namespace and directory for each node; the test itself starts
// the node processes. All signatures come from the one key in trusted_.
class LockInterop : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = nstest::Unavailable({"ip"});
    if (!why.empty()) GTEST_SKIP() << "network-lock interop test skipped: " << why;
    const std::string sfx = nstest::UniqueSuffix();
    const Error err = servers_.Start({.dir = dir_,
                                      .ns_name = "qkactl-" + sfx,
                                      .subnet = "10.78.0",
                                      .control_program = kLockControlProgram,
                                      .zuzu_program = kLockZuzuProgram,
                                      .wait = kLockWait});
    ASSERT_FALSE(err) << err.Message();
    int i = 2;
    for (auto* n : {&a_, &b_, &c_}) {
      n->name = n == &a_ ? "a" : n == &b_ ? "b" : "c";
      n->dir = dir_ + "/" + n->name;
      n->ip = Sprintf("10.78.0.%d", i++);
      std::filesystem::create_directories(n->dir);
      // Linux allows 15 characters in an interface name. The node's letter stands near the front,
      // so cutting a long suffix still leaves the three nodes with different names.
      auto ns = servers_.Join("qka" + n->name + "-" + sfx, ("q" + n->name + sfx).substr(0, 15),
                              ("r" + n->name + sfx).substr(0, 15), n->ip);
      ASSERT_TRUE(ns.ok()) << ns.error().Message();
      n->ns.emplace(std::move(*ns));
    }
  }
  void TearDown() override {
    // Runs after a skipped or failed SetUp too, so it has to work on nodes that were never
    // started.
    for (auto* n : {&a_, &b_, &c_}) {
      n->proc.Stop();
      if (n->cmdFd >= 0) close(n->cmdFd);
    }
    servers_.Stop();
  }

  // A failed request is recorded but does not end the test; the caller goes on with an empty
  // string.
  std::string admin(const std::string& method, const std::string& path, const std::string& body) {
    auto out = servers_.Admin(method, path, body);
    EXPECT_TRUE(out.ok()) << path << ": " << out.error().Message();
    return out.ok() ? *out : "";
  }

  void start(LockNodeProc& n) {
    auto key = servers_.NewAuthKey();
    ASSERT_TRUE(key.ok()) << key.error().Message();
    const std::string keyPath = n.dir + "/authkey";
    // The temporary stream is closed at the end of this statement, so the key is on file before
    // the node starts.
    std::ofstream(keyPath) << *key;
    const std::string fifo = n.dir + "/cmd";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Opened for both reading and writing: on Linux this does not wait for another end, and it
    // keeps a writer open so that the node's standard input does not end between commands.
    n.cmdFd = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(n.cmdFd, 0);
    // All three nodes can call their device qv0, since each namespace has its own set of devices.
    const std::vector<std::string> argv = {kLockNodeProgram, "--state-dir", n.dir, "--tun", "qv0", "--control-url",
                                           servers_.https(), "--hostname", "node-" + n.name, "--ca-file",
                                           servers_.roots(), "--auth-key-file", keyPath};
    auto p = nstest::Process::Start(devnettest::WithLog(*n.ns, n.dir + "/node.log", argv),
                                    {.stdin_path = fifo, .stdout_path = n.out()});
    ASSERT_TRUE(p.ok()) << p.error().Message();
    n.proc = std::move(*p);
  }

  // Pings ip from n until one succeeds; the error of the last try.
  std::string ping(LockNodeProc& n, const std::string& ip) {
    std::string last = "no answer";
    lockWaitFor([&] {
      // A new number for each try, so that a late answer to an earlier ping is not taken for this
      // one.
      const int64_t seq = ++n.seq;
      const std::string line = "ping " + ip + " disco\n";
      if (write(n.cmdFd, line.data(), line.size()) != ssize_t(line.size())) return false;
      const std::string tag = Sprintf(R"("seq":%d)", seq);
      std::string got;
      lockWaitFor([&] {
        std::istringstream in(n.Text());
        for (std::string l; std::getline(in, l);) {
          const size_t t = l.find(tag);
          // The character after the tag must end the number, or "seq":1 would also match "seq":12.
          // If the line stops right after the tag, the index reads the string's terminating null
          // and the line does not match yet.
          if (l.starts_with(R"({"reply":)") && t != std::string::npos &&
              (l[t + tag.size()] == ',' || l[t + tag.size()] == '}')) {
            got = l;
            return true;
          }
        }
        return false;
      });
      LockPingReply r;
      // No reply, or one caught half written, counts as a failed try and leads to another ping.
      if (got.empty() || wire::Unmarshal(got, &r)) return false;
      last = !r.error.empty() ? r.error : r.result.Err;
      return last.empty();
    });
    return last;
  }

  // The server's ID of the node with this key text.
  std::string nodeID(const std::string& nodeKey) {
    const std::string nodes = admin("GET", "/admin/nodes", "");
    const size_t k = nodes.find(nodeKey);
    // Searches backwards from the key, so it relies on the server writing a node's "id" ahead of
    // its key. In {"id":12,"key":... the text from 5 characters on up to the comma gives 12.
    const size_t id = nodes.rfind(R"("id":)", k);
    if (k == std::string::npos || id == std::string::npos) return "";
    const size_t from = id + 5;
    return nodes.substr(from, nodes.find_first_of(",}", from) - from);
  }

  std::string sign(const std::string& nodeKey) {
    key::NodePublic nk;
    HV_CHECK(!nk.UnmarshalText(nodeKey), "node key text");
    qka::NodeKeySignature s;
    s.SigKind = qka::SigKind::kDirect;
    s.Pubkey = nk.MarshalBinary();
    s.KeyID = trusted_.KeyID();
    // Comes last because the hash is computed from the record, whose kind, node key and key ID
    // must be set by then.
    s.Signature = *trusted_.SignNKS(s.SigHash());
    return key::Base64Std(s.Serialize());
  }

  // Declared first: dir_ is initialised from it, and the directory outlives the servers and nodes
  // that use it.
  basetest::TempDir state_{"qka-e2e"};
  const std::string dir_ = state_.str();
  devnettest::Servers servers_;
  LockNodeProc a_, b_, c_;
  // Made anew for each test. The genesis state lists it as its only trusted key, and sign() uses
  // the same one.
  key::NLPrivate trusted_ = key::NewNLPrivate();
};

TEST_F(LockInterop, UnsignedNodeIsFilteredUntilSigned) {
  // All are started before any is waited for, so the three come up side by side.
  for (auto* n : {&a_, &b_, &c_}) start(*n);
  for (auto* n : {&a_, &b_, &c_}) {
    ASSERT_TRUE(lockWaitFor([&] { return n->Running() && !n->Self().first.empty(); })) << n->name << "\n" << n->Log();
  }
  const std::string ka = a_.Self().first, ipA = a_.Self().second;
  const std::string kb = b_.Self().first, ipB = b_.Self().second;
  const std::string kc = c_.Self().first, ipC = c_.Self().second;
  // C has to be visible before the lock is on; otherwise its absence later would prove nothing.
  ASSERT_TRUE(lockWaitFor([&] { return a_.SeesPeer(kb) && a_.SeesPeer(kc) && b_.SeesPeer(kc); })) << a_.Text();

  qka::State st;
  st.Keys = {qka::Key{.Kind = qka::KeyKind::k25519, .Votes = 1, .Public = trusted_.KeyID(), .Meta = {}}};
  st.DisablementValues = {std::vector<uint8_t>(32, 7)};
  st.StateID1 = 5;
  st.StateID2 = 6;
  auto mem = qka::ChonkMem();
  auto [auth, genesis] = qka::Create(*mem, st, qka::KeySigner(trusted_));
  ASSERT_TRUE(auth.ok()) << auth.error().Message();
  // The enable request lists signatures by the server's node ID, not by node key.
  const std::string idA = nodeID(ka), idB = nodeID(kb);
  ASSERT_FALSE(idA.empty());
  ASSERT_FALSE(idB.empty());
  // Genesis and signatures go in one request. With IDs 1 and 2 the body holds
  // "signatures":{"1":"...","2":"..."}; C has no entry, which is what makes it the unsigned node.
  admin("POST", "/admin/qka/enable",
        Sprintf(R"({"genesisAUM":"%s","signatures":{"%s":"%s","%s":"%s"}})", key::Base64Std(genesis.Serialize()), idA,
                sign(ka), idB, sign(kb)));
  // The server must report the test's genesis as its head, which shows that it took over this very
  // state.
  EXPECT_NE(admin("GET", "/admin/qka/head", "").find(genesis.Hash().String()), std::string::npos);

  // A and B drop C and still reach each other. A map taken before the
  // signatures arrive may drop B for a moment too, so both are one state.
  EXPECT_TRUE(lockWaitFor([&] { return !a_.SeesPeer(kc) && !b_.SeesPeer(kc) && a_.SeesPeer(kb); }))
      << a_.Text() << "\n" << a_.Log();
  EXPECT_EQ(ping(a_, ipB), "");
  // The wait above does not check that B sees A; the retries in ping() allow for B catching up
  // later.
  EXPECT_EQ(ping(b_, ipA), "");

  // Signed, C is back with the next map.
  admin("POST", "/admin/qka/sign", Sprintf(R"({"signature":"%s"})", sign(kc)));
  EXPECT_TRUE(lockWaitFor([&] { return a_.SeesPeer(kc) && b_.SeesPeer(kc); })) << a_.Text();
  // Being in the map is not enough, so C must also answer. Its address was read before the lock
  // was turned on, so this needs C to have kept it.
  EXPECT_EQ(ping(a_, ipC), "");
}

}  // namespace
}  // namespace halvern::ipnlocaltest
