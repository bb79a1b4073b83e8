/*
 * Checks registration from the parsing of a refusal's wait up to whole logins against a server
 * built in the test. `FakeControl` speaks the real key fetch, Noise upgrade and HTTP/2 on
 * loopback, records each registration and answers from a script or a small registry. The
 * `RegisterAgainstFake` fixture builds a Direct for it lazily, so a test sets its options first,
 * then calls the client, then compares what the server saw, what was persisted and what was
 * logged. An Error converts to true when it is set, so EXPECT_FALSE on a call means that it
 * succeeded.
 */
#include "control/controlclient/register.h"

#include <sodium.h>

#include <array>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "control/controlclient/direct_test_util.h"
#include "base/sprintf.h"
#include "control/controlclient/direct.h"
#include "control/controlhttp/controlhttp_test_util.h"
#include "envknob/envknob.h"
#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "net/http2serve/server.h"
#include "net/httpapi/httpdate.h"
#include "net/netio/socket.h"
#include "net/netmon/monitor.h"
#include "qka/qka_test_util.h"
#include "qka/sig.h"
#include "runtime/task.h"
#include "util/vizerror/vizerror.h"

namespace halvern::controlclient {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// An empty `retry_after` leaves the header out entirely. The codec tests use this with status 200
// as well.
httpclient::Response RefusalResponse(int status, const std::string& retry_after, std::string body) {
  httpclient::Response res;
  res.status_code = status;
  if (!retry_after.empty()) res.header.Set("Retry-After", retry_after);
  res.body = httpclient::StringBody(std::move(body));
  return res;
}

TEST(RateLimit, RetryAfterTable) {
  // Noon UTC on 1 May 2024, the instant the literal dates below are 90 s after.
  const Time now = Time::Unix(1714564800, 0);
  struct Case {
    std::string retry_after;
    Duration want;  // zero: the random 5 s to 10 s
  };
  // The edges are one hour, which is kept, and 3601 s, which is not. The twenty-digit number does
  // not fit int64 and reads as nothing; the large negative one does fit and is cut to minus one
  // second. Both end in the random wait, as do blanks, trailing letters and dates that are past or
  // too far off.
  const Case cases[] = {
      {"120", 120 * kSecond},
      {"3600", kHour},
      {"1", kSecond},
      {"0", {}},
      {"-5", {}},
      {"3601", {}},
      {"99999999999999999999", {}},
      {"-99999999999", {}},
      {"", {}},
      {"soon", {}},
      {" 120", {}},
      {"120s", {}},
      {httpapi::FormatHTTPDate(now.Add(90 * kSecond)), 90 * kSecond},
      {"Wednesday, 01-May-24 12:01:30 GMT", 90 * kSecond},
      {"Wed May  1 12:01:30 2024", 90 * kSecond},
      {httpapi::FormatHTTPDate(now.Add(-kSecond)), {}},
      {httpapi::FormatHTTPDate(now.Add(2 * kHour)), {}},
  };
  for (const Case& c : cases) {
    httpclient::Response res = RefusalResponse(429, c.retry_after, "  slow down \n");
    rateLimitError e = parseRateLimitError(res, now);
    EXPECT_EQ(e.msg, "slow down");
    // No exact value can be expected from the random wait, so its range is checked, with 10 s
    // itself excluded.
    if (c.want != Duration::zero()) {
      EXPECT_EQ(e.retryAfter, c.want) << c.retry_after;
    } else {
      EXPECT_GE(e.retryAfter, 5 * kSecond) << c.retry_after;
      EXPECT_LT(e.retryAfter, 10 * kSecond) << c.retry_after;
    }
  }
  EXPECT_EQ(rateLimitError("slow down", 2 * kMinute).Message(), "rate limited: slow down (retry after 2m0s)");
}

TEST(BodyCodec, DecodeReadsAtMostOneMebibyte) {
  corvcfg::RegisterResponse out;
  httpclient::Response res = RefusalResponse(200, "", R"({"AuthURL":"https://a.test/x"})");
  ASSERT_FALSE(decode(res, &out));
  EXPECT_EQ(out.AuthURL, "https://a.test/x");

  // Trailing blanks are valid after a JSON value, so size alone decides the next two cases. The
  // first body is 13 bytes over the limit.
  const std::string pad(kMaxResponseBytes, ' ');
  res = RefusalResponse(200, "", R"({"Error":"x"})" + pad);
  EXPECT_THAT(decode(res, &out).Message(), HasSubstr("limit 1048576 bytes"));
  // The object is 13 bytes long, so 1048576 - 13 blanks bring the body to 1048576 bytes, which
  // must still be accepted.
  res = RefusalResponse(200, "", R"({"Error":"x"})" + pad.substr(13));  // exactly the limit
  EXPECT_FALSE(decode(res, &out));
  EXPECT_EQ(out.Error, "x");
  res = RefusalResponse(200, "", "{");
  EXPECT_TRUE(decode(res, &out));

  corvcfg::RegisterRequest req;
  req.Followup = "u";
  Result<std::string> json = encode(req);
  ASSERT_TRUE(json.ok());
  EXPECT_THAT(*json, HasSubstr(R"("Followup":"u")"));
}

// ---- against a coordination server built in the test ----

// One registration as the server saw it.
struct SeenRegister {
  corvcfg::RegisterRequest req;
  std::string body;
  std::vector<std::string> lb;  // the "Qv-Lb" values in order
};

// Either a literal body with a status, for refusals and broken JSON, or a RegisterResponse that is
// marshalled when `body` is empty. The two channels let a test hold the server in the middle of an
// exchange.
struct ScriptedReply {
  int status = 200;
  httpapi::Header header;
  std::string body;  // used as is when not empty
  corvcfg::RegisterResponse resp;
  Chan<Unit> hold;  // when set: the answer waits until it is closed
  Chan<Unit> held;  // when set: told once the request is waiting
};

// A coordination server on loopback: "/key" over plain HTTP, and the Noise
// upgrade with HTTP/2 inside, answering "/machine/register" from a script
// (scripted replies first, then its own small registry: an auth URL for
// requests without an auth key until Approve, acceptance otherwise). It
// records every registration and the key expiry each node key asked for.
class FakeControl {
 public:
  FakeControl() : h2_([this](http2serve::Request r, std::shared_ptr<http2serve::ResponseWriter> w) { Serve(r, w); }) {
    // Port 0 lets the system pick a free port, which `URL()` then reports.
    Result<std::shared_ptr<netio::Listener>> ln = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
    if (!ln.ok()) return;
    ln_ = *ln;
    accept_ = Go("fake-control-accept", [this] {
      // Ends when `Stop` closes the listener and Accept fails.
      for (Result<std::shared_ptr<netio::Conn>> c = ln_->Accept(); c.ok(); c = ln_->Accept()) {
        // Takes its own reference to the connection, because the loop replaces `c` with the next
        // one.
        conns_.Go("fake-control-conn", [this, raw = *c] { ServeConn(raw); });
      }
    });
  }
  ~FakeControl() { Stop(); }

  // Closes the listener and every connection.
  void Stop() {
    // The order matters: the accept task is joined first, so that no new connection task can
    // start; then the HTTP/2 server and the open connections are closed, so that the tasks awaited
    // last can end. It may run twice, since the destructor calls it again after a test has.
    if (ln_) (void)ln_->Close();
    accept_.Join();
    h2_.Close();
    {
      MutexLock lk(mu);
      for (auto& c : open_) (void)c->Close();
    }
    conns_.Wait();
  }

  std::string URL() const { return "http://" + ln_->LocalAddr().String(); }
  void Script(ScriptedReply r) {
    MutexLock lk(mu);
    script_.push_back(std::move(r));
  }
  void Approve() {
    MutexLock lk(mu);
    approved_ = true;
  }
  // A copy, so a test can examine it while the server goes on recording.
  std::vector<SeenRegister> Seen() {
    MutexLock lk(mu);
    return seen_;
  }
  // The expiry last asked for the node key; none when never asked.
  std::optional<Time> ExpiryOf(const key::NodePublic& k) {
    MutexLock lk(mu);
    auto it = expiry_.find(k.String());
    if (it == expiry_.end()) return std::nullopt;
    return it->second;
  }

  // Constant for the server's lifetime and therefore read without `mu`.
  const key::MachinePrivate noise_key = key::NewMachine();
  const key::MachinePrivate legacy_key = key::NewMachine();
  Mutex mu;

 private:
  void ServeConn(std::shared_ptr<netio::Conn> raw) {
    Result<controlhttp::RequestHead> head = controlhttp::ReadRequestHead(*raw);
    if (!head.ok()) {
      (void)raw->Close();
      return;
    }
    // The key fetch is answered by hand on the raw connection, which is then closed; anything else
    // is treated as a Noise upgrade.
    if (head->head.path.starts_with("/key")) {
      const std::string body = Sprintf(R"({"legacyPublicKey":"%s","publicKey":"%s"})", legacy_key.Public().String(),
                                       noise_key.Public().String());
      (void)raw->Write(Sprintf("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                               "Connection: close\r\n\r\n%s",
                               body.size(), body));
      (void)raw->Close();
      return;
    }
    // Bytes that were read beyond the request head are passed on, as they already belong to the
    // handshake.
    Result<std::shared_ptr<controlbase::Conn>> noise =
        controlhttp::AcceptUpgrade(Background(), raw, head->head, noise_key, std::move(head->rest));
    if (!noise.ok()) return;
    {
      // Listed before it is served, so that `Stop` can close a connection whose serving task is
      // still waiting for requests.
      MutexLock lk(mu);
      open_.push_back(*noise);
    }
    // Sent ahead of HTTP/2. Its length goes out as a single byte after the prefix, so this JSON
    // must stay below 256 bytes.
    const std::string early = R"({"nodeKeyChallenge":")" + key::ChallengePublic().String() + R"("})";
    (void)(*noise)->Write(std::string("\xff\xff\xffQV\x00\x00\x00", 8) + static_cast<char>(early.size()) + early);
    h2_.ServeConn(*noise);
  }

  void Serve(const http2serve::Request& r, const std::shared_ptr<http2serve::ResponseWriter>& w) {
    if (r.method != "POST" || r.path != "/machine/register") {
      (void)w->WriteHeader(404);
      (void)w->End();
      return;
    }
    SeenRegister seen;
    seen.body = *httpclient::ReadAll(*r.body, 1 << 20);
    seen.lb = r.header.Values("Qv-Lb");
    // A request that does not decode fails the test, though the server still answers it.
    EXPECT_FALSE(wire::Unmarshal(seen.body, &seen.req));
    ScriptedReply reply;
    {
      // Recording and choosing the reply happen under one lock, so the script order matches the
      // order of `Seen()`. The lock is released before a reply is held back, which lets tests call
      // `Seen()` meanwhile.
      MutexLock lk(mu);
      seen_.push_back(seen);
      const corvcfg::RegisterRequest& q = seen.req;
      // Noted for scripted replies too, even when the script then refuses the request.
      if (!q.Expiry.IsZero()) expiry_[q.NodeKey.String()] = q.Expiry;
      if (!script_.empty()) {
        reply = std::move(script_.front());
        script_.pop_front();
      } else if ((!q.Auth || q.Auth->AuthKey.empty()) && !approved_) {
        reply.resp.AuthURL = "https://login.test/a/" + q.NodeKey.ShortString();
      } else {
        reply.resp.User.ID = corvcfg::UserID(42);
        reply.resp.Login.LoginName = "alice@example.com";
        reply.resp.Login.DisplayName = "Alice";
        reply.resp.MachineAuthorized = true;
      }
    }
    // Tells the test first and blocks second: once `held` delivers, the request has been recorded
    // and its answer is still outstanding.
    if (reply.hold) {
      if (reply.held) reply.held.Send(Unit{});
      reply.hold.Recv();
    }
    (void)w->WriteHeader(reply.status, reply.header);
    (void)w->Write(reply.body.empty() ? *wire::Marshal(reply.resp) : reply.body);
    (void)w->End();
  }

  std::shared_ptr<netio::Listener> ln_;
  http2serve::Server h2_;
  std::vector<std::shared_ptr<controlbase::Conn>> open_ HV_GUARDED_BY(mu);
  std::deque<ScriptedReply> script_ HV_GUARDED_BY(mu);
  bool approved_ HV_GUARDED_BY(mu) = false;
  std::vector<SeenRegister> seen_ HV_GUARDED_BY(mu);
  std::map<std::string, Time> expiry_ HV_GUARDED_BY(mu);
  TaskGroup conns_;
  Task accept_;
};

// A Direct for the fake server, and the lines it logged.
class RegisterAgainstFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // Fails early when the fake server has no address to offer.
    ASSERT_FALSE(fake_.URL().empty());
    opts_ = testutil::DirectOptions(fake_.URL(), machine_, dialer_, bus_, "box", "backend-log-id");
    opts_.HTTPTestClient = std::make_shared<httpclient::Transport>();
    // Lines can arrive from several threads, so they are collected under the fixture's own mutex.
    opts_.Logf = logger::FromLines([this](std::string_view line) {
      MutexLock lk(mu_);
      lines_.emplace_back(line);
    });
  }
  void TearDown() override {
    // A test that reset `d_`, or did not use it, has nothing to close here.
    if (d_) {
      EXPECT_FALSE(d_->Close());
    }
  }
  // Built on first use from `opts_` as it stands then. Later changes to `opts_` have no effect
  // until the test resets `d_`.
  Direct& D() {
    if (!d_) d_ = *NewDirect(opts_);
    return *d_;
  }
  std::vector<std::string> Lines() {
    MutexLock lk(mu_);
    return lines_;
  }
  std::string AllLines() {
    std::string all;
    for (const std::string& l : Lines()) all += l + "\n";
    return all;
  }
  // The view is kept in the fixture so that the returned reference stays valid; the next call to
  // `P()` replaces it.
  const persist::Persist& P() {
    persist_ = D().GetPersist();
    return *persist_;
  }

  FakeControl fake_;
  const key::MachinePrivate machine_ = key::NewMachine();
  std::shared_ptr<eventbus::Bus> bus_ = eventbus::Bus::New();
  std::shared_ptr<qvdial::Dialer> dialer_ = std::make_shared<qvdial::Dialer>();
  Options opts_;
  std::shared_ptr<Direct> d_;
  persist::PersistView persist_;
  Mutex mu_;
  std::vector<std::string> lines_ HV_GUARDED_BY(mu_);
};

// Covers the shortest path: a new node with an auth key is accepted at once, keeps the key it sent
// and presents the same one at the next login.
TEST_F(RegisterAgainstFake, FirstLoginWithAnAuthKey) {
  opts_.AuthKey = "qvkey-auth-0123";
  Result<std::string> url = D().TryLogin(Background(), LoginDefault);
  ASSERT_TRUE(url.ok()) << url.error().Message();
  EXPECT_EQ(*url, "");
  std::vector<SeenRegister> seen = fake_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  // A copy, because `seen` is assigned again below while `q` is still compared.
  const corvcfg::RegisterRequest q = seen[0].req;
  EXPECT_EQ(q.Version, corvcfg::ProtocolCapabilityVersion);
  EXPECT_FALSE(q.NodeKey.IsZero());
  EXPECT_TRUE(q.OldNodeKey.IsZero());
  EXPECT_FALSE(q.NLKey.IsZero());
  ASSERT_TRUE(q.Auth);
  EXPECT_EQ(q.Auth->AuthKey, "qvkey-auth-0123");
  // Just one value: there is no old key yet, and a zero key adds none.
  EXPECT_EQ(seen[0].lb, std::vector<std::string>{q.NodeKey.String()});
  ASSERT_TRUE(q.Hostinfo);
  EXPECT_EQ(q.Hostinfo->Hostname, "box");
  EXPECT_TRUE(q.Expiry.IsZero());
  EXPECT_FALSE(q.Ephemeral);
  // Default policy: unsigned, and nothing said about it.
  EXPECT_FALSE(q.Timestamp);
  EXPECT_TRUE(q.Signature.empty());
  EXPECT_EQ(q.SignatureType, corvcfg::SignatureNone);
  EXPECT_THAT(AllLines(), ::testing::Not(HasSubstr("sign error")));
  // The key must reach the server but not the log.
  EXPECT_THAT(AllLines(), ::testing::Not(HasSubstr("qvkey-auth-0123")));

  const persist::Persist& p = P();
  EXPECT_EQ(p.PrivateNodeKey.Public(), q.NodeKey);
  EXPECT_TRUE(p.OldPrivateNodeKey.IsZero());
  EXPECT_EQ(p.NetworkLockKey.Public(), q.NLKey);
  EXPECT_EQ(p.UserProfile.LoginName, "alice@example.com");
  EXPECT_EQ(p.UserProfile.ID, corvcfg::UserID(42));

  // Logged in: the next login sends the same keys.
  ASSERT_TRUE(D().TryLogin(Background(), LoginEphemeral).ok());
  seen = fake_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].req.NodeKey, q.NodeKey);
  EXPECT_EQ(seen[1].req.NLKey, q.NLKey);
  // Flags affect only the request they were given with; the keys stay the same.
  EXPECT_TRUE(seen[1].req.Ephemeral);
}

// Without an auth key the fake registry answers with a URL. The key offered then must wait,
// unpersisted, and be offered again by the follow-up.
TEST_F(RegisterAgainstFake, InteractiveLoginFollowsTheAuthURL) {
  Result<std::string> url = D().TryLogin(Background(), LoginDefault);
  ASSERT_TRUE(url.ok()) << url.error().Message();
  ASSERT_THAT(*url, ::testing::StartsWith("https://login.test/a/"));
  const key::NodePublic first = fake_.Seen().at(0).req.NodeKey;
  EXPECT_TRUE(P().PrivateNodeKey.IsZero());  // not yet the persisted key
  // The lock key is stored although the login is unfinished, which is why the second request below
  // can repeat it.
  EXPECT_FALSE(P().NetworkLockKey.IsZero());

  // From here on the registry accepts requests without an auth key.
  fake_.Approve();
  Result<std::string> next = D().WaitLoginURL(Background(), *url);
  ASSERT_TRUE(next.ok()) << next.error().Message();
  EXPECT_EQ(*next, "");
  std::vector<SeenRegister> seen = fake_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].req.Followup, *url);
  // A fresh key here would break the link to the URL the user has just approved.
  EXPECT_EQ(seen[1].req.NodeKey, first);
  EXPECT_EQ(seen[1].req.NLKey, seen[0].req.NLKey);
  EXPECT_EQ(P().PrivateNodeKey.Public(), first);
}

// An interactive login replaces a working key: the old one goes along in the request, comes first
// in the load-balancing values and is persisted beside its successor.
TEST_F(RegisterAgainstFake, InteractiveRotationSendsTheOldKeyFirst) {
  const key::NodePrivate old = key::NewNode();
  opts_.Persist.PrivateNodeKey = old;
  opts_.Persist.NetworkLockKey = key::NewNLPrivate();
  opts_.AuthKey = "qvkey-rotate";
  ASSERT_TRUE(D().TryLogin(Background(), LoginInteractive).ok());
  std::vector<SeenRegister> seen = fake_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  const corvcfg::RegisterRequest& q = seen[0].req;
  EXPECT_EQ(q.OldNodeKey, old.Public());
  EXPECT_NE(q.NodeKey, old.Public());
  // `opts_` still holds the value the test chose, so this shows that the lock key survives the
  // rotation.
  EXPECT_EQ(q.NLKey, opts_.Persist.NetworkLockKey.Public());
  EXPECT_EQ(seen[0].lb, (std::vector<std::string>{old.Public().String(), q.NodeKey.String()}));
  EXPECT_EQ(P().PrivateNodeKey.Public(), q.NodeKey);
  EXPECT_EQ(P().OldPrivateNodeKey, old);
  EXPECT_THAT(AllLines(), HasSubstr("LoginInteractive -> regen=true"));
}

// Re-signs by prefixing the old signature, so tests can see it happened.
class ResigningSeam {
 public:
  // Replaces one function and keeps the default for the other two, as an incomplete seam would be
  // rejected.
  ResigningSeam() {
    NetworkLockSeam s = defaultNetworkLockSeam();
    s.ResignNKS = [](const key::NLPrivate&, const key::NodePublic& node, const wire::Bytes& old) {
      std::string text = "resigned(" + node.String() + "):" + std::string(old.begin(), old.end());
      return Result<wire::Bytes>(wire::Bytes(text.begin(), text.end()));
    };
    saved_ = SetNetworkLockSeam(std::move(s));
  }
  // The seam is process-wide; without restoring it, later tests would get the marked signatures.
  ~ResigningSeam() { SetNetworkLockSeam(saved_); }

 private:
  NetworkLockSeam saved_;
};

// A signature in the answer asks for a rotation. The second request must carry a new key, name the
// old one and hold the renewed signature.
TEST_F(RegisterAgainstFake, NodeKeySignatureMeansOneMoreRegistrationWithAFreshKey) {
  ResigningSeam seam;
  const key::NodePrivate k0 = key::NewNode();
  opts_.Persist.PrivateNodeKey = k0;
  opts_.AuthKey = "qvkey-nks";
  ScriptedReply r;
  r.resp.NodeKeySignature = {'s', 'i', 'g'};
  // Scripted twice, so the second attempt does not reach the registry, which would accept it.
  fake_.Script(r);
  fake_.Script(r);  // the second attempt asks again: there is no third
  Result<std::string> url = D().TryLogin(Background(), LoginDefault);
  ASSERT_TRUE(url.ok()) << url.error().Message();
  std::vector<SeenRegister> seen = fake_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].req.NodeKey, k0.Public());
  // The first attempt offers the persisted key itself, so there is no older key to name.
  EXPECT_TRUE(seen[0].req.OldNodeKey.IsZero());
  EXPECT_NE(seen[1].req.NodeKey, k0.Public());
  EXPECT_EQ(seen[1].req.OldNodeKey, k0.Public());
  const std::string want = "resigned(" + seen[1].req.NodeKey.String() + "):sig";
  EXPECT_EQ(std::string(seen[1].req.NodeKeySignature.begin(), seen[1].req.NodeKeySignature.end()), want);
  EXPECT_TRUE(seen[0].req.NodeKeySignature.empty());
  // Neither attempt was accepted: nothing kept.
  EXPECT_EQ(P().PrivateNodeKey, k0);
  EXPECT_TRUE(P().OldPrivateNodeKey.IsZero());
}

// The same rotation with the real network lock: the fixture's lock key must be able to extend a
// signature made by the trusted key to the new node key.
TEST_F(RegisterAgainstFake, RotationResignsWithTheNetworkLockKey) {
  const key::NLPrivate trusted = key::NewNLPrivate(), lock_key = key::NewNLPrivate();
  const key::NodePrivate k0 = key::NewNode();
  opts_.Persist.PrivateNodeKey = k0;
  opts_.Persist.NetworkLockKey = lock_key;
  opts_.AuthKey = "qvkey-nks";
  ScriptedReply r;
  r.resp.NodeKeySignature = qka::testutil::DirectSig(trusted, k0.Public(), lock_key.KeyID()).Serialize();
  // One scripted answer only. The second attempt falls through to the registry, which accepts it
  // because of the auth key.
  fake_.Script(r);
  ASSERT_TRUE(D().TryLogin(Background(), LoginDefault).ok());
  std::vector<SeenRegister> seen = fake_.Seen();
  ASSERT_EQ(seen.size(), 2u);
  qka::NodeKeySignature got;
  ASSERT_FALSE(got.Unserialize(seen[1].req.NodeKeySignature));
  EXPECT_EQ(got.SigKind, qka::SigKind::kRotation);
  // Verifies against the trusted key, not the lock key: the chain back to the original signer has
  // to hold.
  EXPECT_FALSE(got.verifySignature(seen[1].req.NodeKey, qka::testutil::TrustedKey(trusted)));
  EXPECT_EQ(P().PrivateNodeKey.Public(), seen[1].req.NodeKey);

  // A signature that does not decode is logged and the rotation goes unsigned.
  r.resp.NodeKeySignature = {'s', 'i', 'g'};
  fake_.Script(r);
  ASSERT_TRUE(D().TryLogin(Background(), LoginDefault).ok());
  seen = fake_.Seen();
  // Two requests from each login; the last one is the rotation whose re-signing failed.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_TRUE(seen[3].req.NodeKeySignature.empty());
  EXPECT_THAT(AllLines(), HasSubstr("Failed re-signing node-key signature: decoding NKS: "));
}

// The credential in the auth key signs the node key on the client, so the server receives the
// plain key and a signature but not the private part.
TEST_F(RegisterAgainstFake, WrappedAuthKeySendsThePlainKeyAndSignsTheNodeKey) {
  const key::NLPrivate trusted = key::NewNLPrivate();
  std::array<uint8_t, 32> pub;
  std::array<uint8_t, 64> priv;
  crypto_sign_keypair(pub.data(), priv.data());
  const qka::NodeKeySignature cred =
      qka::testutil::CredentialSig(trusted, std::vector<uint8_t>(pub.begin(), pub.end()));
  const std::string priv64 = qka::testutil::RawBase64(priv);
  // Laid out as the plain key, the marker, the encoded credential, a dash and the encoded private
  // key.
  opts_.AuthKey = "qvkey-wrapped--QL" + qka::testutil::RawBase64(cred.Serialize()) + "-" + priv64;
  ASSERT_TRUE(D().TryLogin(Background(), LoginDefault).ok());
  std::vector<SeenRegister> seen = fake_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_TRUE(seen[0].req.Auth);
  EXPECT_EQ(seen[0].req.Auth->AuthKey, "qvkey-wrapped");
  qka::NodeKeySignature got;
  ASSERT_FALSE(got.Unserialize(seen[0].req.NodeKeySignature));
  // The signature must cover the very node key in this request and lead back to the trusted key.
  EXPECT_FALSE(got.verifySignature(seen[0].req.NodeKey, qka::testutil::TrustedKey(trusted)));
  EXPECT_THAT(AllLines(), Not(HasSubstr(priv64)));
}

// Without the delimiter the private part cannot be told from the rest, so the login must stop
// before a request, and the log may name the fault but not repeat the tail.
TEST_F(RegisterAgainstFake, MalformedWrappedAuthKeyIsSentNowhere) {
  const std::string tail = "c2VjcmV0LXByaXZhdGUta2V5";  // no signature delimiter
  opts_.AuthKey = "qvkey-bad--QL" + tail;
  Result<std::string> url = D().TryLogin(Background(), LoginDefault);
  ASSERT_FALSE(url.ok());
  EXPECT_THAT(url.error().Message(), HasSubstr("network-lock credential that does not decode"));
  EXPECT_TRUE(fake_.Seen().empty());
  EXPECT_THAT(AllLines(), HasSubstr("decoding wrapped auth-key: did not find delimiter"));
  EXPECT_THAT(AllLines(), Not(HasSubstr(tail)));
}

TEST_F(RegisterAgainstFake, NodeKeyExpired) {
  opts_.AuthKey = "qvkey-expired";
  opts_.Persist.PrivateNodeKey = key::NewNode();
  ScriptedReply expired;
  expired.resp.NodeKeyExpired = true;

  // To a regenerating request: an error, no second try.
  fake_.Script(expired);
  Result<std::string> url = D().TryLogin(Background(), LoginInteractive);
  ASSERT_FALSE(url.ok());
  std::vector<SeenRegister> seen = fake_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(url.error().Message(),
            "weird: regen=true but server says NodeKeyExpired: " + seen[0].req.NodeKey.String());
  // The generated key was dropped with the failed attempt.
  EXPECT_EQ(P().PrivateNodeKey, opts_.Persist.PrivateNodeKey);

  // To a plain one: a second registration with a new key.
  fake_.Script(expired);
  url = D().TryLogin(Background(), LoginDefault);
  ASSERT_TRUE(url.ok()) << url.error().Message();
  seen = fake_.Seen();
  // One request from the interactive login and two from the plain one.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].req.NodeKey, opts_.Persist.PrivateNodeKey.Public());
  // The plain login first offers the persisted key, then replaces it and names it as the old one.
  EXPECT_NE(seen[2].req.NodeKey, seen[1].req.NodeKey);
  EXPECT_EQ(seen[2].req.OldNodeKey, seen[1].req.NodeKey);
  EXPECT_THAT(AllLines(), HasSubstr("server reports new node key "));
}

// Fixes for each kind of refusal the text, whether it is meant for the user, and whether a
// rateLimitError can be found inside.
TEST_F(RegisterAgainstFake, ServerErrorsAndRefusals) {
  opts_.AuthKey = "qvkey-refused";
  struct Case {
    std::string name;
    ScriptedReply reply;
    std::string text;
    bool visible;
    Duration retry;  // of the wrapped rateLimitError; zero: none
  };
  auto reply = [](int status, std::string retry_after, std::string body) {
    ScriptedReply r;
    r.status = status;
    if (!retry_after.empty()) r.header.Set("Retry-After", retry_after);
    r.body = std::move(body);
    return r;
  };
  ScriptedReply with_error;
  with_error.resp.Error = "invalid key: qvkey-refused is not valid";
  // Longer than the 200 bytes of body that an HTTP error quotes, so the cut shows.
  const std::string long_body(300, 'z');
  const Case cases[] = {
      {"server error", with_error, "invalid key: qvkey-refused is not valid", true, {}},
      {"429", reply(429, "120", " too many \n"), "node registration rate limited; will retry after 2m0s", true,
       2 * kMinute},
      {"503 with Retry-After", reply(503, "120", "busy"), "node registration rate limited; will retry after 2m0s",
       true, 2 * kMinute},
      {"503 without", reply(503, "", " busy\n"), "register request: http 503: busy", false, {}},
      {"long body", reply(500, "", long_body), "register request: http 500: " + long_body.substr(0, 200), false, {}},
      {"bad JSON", reply(200, "", "{"), "register request: ", false, {}},
  };
  for (const Case& c : cases) {
    fake_.Script(c.reply);
    Result<std::string> url = D().TryLogin(Background(), LoginDefault);
    ASSERT_FALSE(url.ok()) << c.name;
    // Only the prefix is compared, since the rest is the JSON reader's own wording; the log must
    // name both keys.
    if (c.name == "bad JSON") {
      EXPECT_THAT(url.error().Message(), ::testing::StartsWith(c.text)) << c.name;
      EXPECT_THAT(AllLines(), HasSubstr("error decoding RegisterResponse with server key " +
                                        fake_.legacy_key.Public().String() + " and machine key " +
                                        machine_.Public().String()));
    } else {
      EXPECT_EQ(url.error().Message(), c.text) << c.name;
    }
    EXPECT_EQ(vizerror::As(url.error()) != nullptr, c.visible) << c.name;
    const rateLimitError* rle = As<rateLimitError>(url.error());
    EXPECT_EQ(rle != nullptr, c.retry != Duration::zero()) << c.name;
    if (rle) {
      EXPECT_EQ(rle->retryAfter, c.retry) << c.name;
      // The trimmed body is expected: from " too many \n" the leading blank is skipped and eight
      // characters are taken, which gives "too many"; "busy" is shorter and is taken whole.
      EXPECT_EQ(rle->msg, c.reply.body.substr(c.reply.body.find_first_not_of(' '), 8).substr(0, rle->msg.size()))
          << c.name;
    }
  }
  // One request for each case: waiting and trying again are left to the caller.
  EXPECT_EQ(fake_.Seen().size(), std::size(cases));  // none retried here
  EXPECT_TRUE(P().PrivateNodeKey.IsZero());
}

TEST_F(RegisterAgainstFake, LogoutExpiresTheKeyAndForgetsTheIdentity) {
  const key::NodePrivate k = key::NewNode();
  opts_.Persist.PrivateNodeKey = k;
  opts_.Persist.UserProfile.LoginName = "alice@example.com";
  opts_.AuthKey = "qvkey-logout";
  ASSERT_FALSE(D().TryLogout(Background()));
  std::vector<SeenRegister> seen = fake_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].req.NodeKey, k.Public());
  // The past instant that `doLogin` sets for a logout.
  EXPECT_EQ(seen[0].req.Expiry.Unix(), 123);
  ASSERT_TRUE(seen[0].req.Auth);
  EXPECT_EQ(seen[0].req.Auth->AuthKey, "qvkey-logout");
  EXPECT_EQ(fake_.ExpiryOf(k.Public())->Unix(), 123);
  // Compares the whole state, so the lock key and the profile must be gone as well as the node
  // key.
  EXPECT_TRUE(P().Equals(persist::Persist{}));

  // Nothing left to log out.
  Error again = D().TryLogout(Background());
  EXPECT_EQ(again.Message(), "no nodekey to log out");
  EXPECT_EQ(fake_.Seen().size(), 1u);
}

TEST_F(RegisterAgainstFake, LogoutWithTheServerDownStillForgets) {
  opts_.Persist.PrivateNodeKey = key::NewNode();
  // Stopped before the client is built, so even the first fetch of the server's keys fails.
  fake_.Stop();
  Error err = D().TryLogout(Background());
  EXPECT_TRUE(err);
  // The local identity goes although the call reports an error.
  EXPECT_TRUE(P().Equals(persist::Persist{}));
  EXPECT_THAT(AllLines(), HasSubstr("[v1] TryLogout control response: mustRegen=false, newURL=, err="));
}

TEST_F(RegisterAgainstFake, SetExpirySoonerAndTheRegisterDump) {
  const key::NodePrivate k = key::NewNode();
  opts_.Persist.PrivateNodeKey = k;
  opts_.AuthKey = "qvkey-secret-42";
  envknob::Setenv("QV_DEBUG_REGISTER", "true");
  // The start of 2030, UTC.
  const Time when = Time::Unix(1893456000, 0);
  Error err = D().SetExpirySooner(Background(), when);
  // Cleared straight after the call, before any assertion can leave the test, so other tests do
  // not dump.
  envknob::Setenv("QV_DEBUG_REGISTER", "");
  ASSERT_FALSE(err) << err.Message();
  std::vector<SeenRegister> seen = fake_.Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].req.Expiry.Equal(when));
  EXPECT_TRUE(fake_.ExpiryOf(k.Public())->Equal(when));
  EXPECT_FALSE(seen[0].req.Timestamp);
  EXPECT_TRUE(seen[0].req.Signature.empty());
  EXPECT_THAT(seen[0].body, ::testing::Not(HasSubstr("Timestamp\":\"")));

  const std::string log = AllLines();
  // The dump is written before the real protocol version is set, hence 1.
  EXPECT_THAT(log, HasSubstr("RegisterRequest: {\n\t\"Version\": 1,"));
  // The JSON writer escapes "<" and ">" as the server's reader expects.
  EXPECT_THAT(log, HasSubstr(R"("AuthKey": "\u003credacted\u003e")"));
  EXPECT_THAT(log, HasSubstr("RegisterResponse: {"));
  EXPECT_THAT(log, HasSubstr("[v1] SetExpirySooner control response: newURL=, err=<nil>"));
  // The dump includes the auth section, so this shows that the redaction works and not that the
  // section is missing.
  EXPECT_THAT(log, ::testing::Not(HasSubstr("qvkey-secret-42")));
  EXPECT_THAT(log, ::testing::Not(HasSubstr("sign error")));
}

// Starts a second registration while the first is waiting for its answer. If `doLogin` held its
// lock across the exchange, the second would not get through and the loop below would not end.
TEST_F(RegisterAgainstFake, OverlappingLoginsBothComplete) {
  opts_.Persist.PrivateNodeKey = key::NewNode();
  opts_.AuthKey = "qvkey-overlap";
  ScriptedReply slow;
  slow.hold = Chan<Unit>(0);
  // Room for one message, so the server can report without waiting for the test to listen.
  slow.held = Chan<Unit>(1);
  slow.resp.MachineAuthorized = true;
  fake_.Script(slow);
  Result<std::string> login = Error::New("not run");
  Error expiry = Error::New("not run");
  {
    TaskGroup g;
    g.Go("register-login", [&] { login = D().TryLogin(Background(), LoginDefault); });
    slow.held.Recv();  // the login waits on the server, holding no lock
    // The script is empty by now, so the registry answers this one at once.
    g.Go("register-expiry", [&] { expiry = D().SetExpirySooner(Background(), Time::Unix(1893456000, 0)); });
    while (fake_.Seen().size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    slow.hold.Close();
  }
  ASSERT_TRUE(login.ok()) << login.error().Message();
  EXPECT_FALSE(expiry) << expiry.Message();
  // Neither call asked for a new key, so both must have sent the persisted one.
  for (const SeenRegister& s : fake_.Seen()) EXPECT_EQ(s.req.NodeKey, opts_.Persist.PrivateNodeKey.Public());
  EXPECT_EQ(P().PrivateNodeKey, opts_.Persist.PrivateNodeKey);
}

TEST_F(RegisterAgainstFake, CancellingEndsAWaitingExchange) {
  opts_.AuthKey = "qvkey-cancel";
  ScriptedReply slow;
  slow.hold = Chan<Unit>(0);
  slow.held = Chan<Unit>(1);
  fake_.Script(slow);
  auto [ctx, cancel] = WithCancel(Background());
  Result<std::string> login = Error::New("not run");
  {
    TaskGroup g;
    g.Go("register-cancelled", [&, ctx = ctx] { login = D().TryLogin(ctx, LoginDefault); });
    // Cancelling before this point could end the login before its request had reached the server.
    slow.held.Recv();
    cancel();
  }
  // Opened only after the login has returned, so the cancellation and not an answer must have
  // ended it. It also frees the server's handler, which would otherwise wait on.
  slow.hold.Close();
  ASSERT_FALSE(login.ok());
  // The cause has to remain findable beneath the added prefix.
  EXPECT_TRUE(Is(login.error(), ErrContextCanceled())) << login.error().Message();
  EXPECT_THAT(login.error().Message(), ::testing::StartsWith("register request: "));
  EXPECT_TRUE(P().PrivateNodeKey.IsZero());
}

// No earlier login left a pending key, so there is nothing to offer for this URL; the caller gets
// an error and the process goes on.
TEST_F(RegisterAgainstFake, FollowUpWithoutAPendingKeyIsAnError) {
  Result<std::string> url = D().WaitLoginURL(Background(), "https://login.test/a/unknown");
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().Message(), "tryingNewKey is empty, give up");
  EXPECT_TRUE(fake_.Seen().empty());
}

// Each case fails after the server's keys could be fetched or before, but in none of them may a
// registration go out.
TEST_F(RegisterAgainstFake, LocalFailuresSendNothing) {
  opts_.Hostinfo->BackendLogID.clear();
  EXPECT_EQ(D().TryLogin(Background(), LoginDefault).error().Message(), "hostinfo: BackendLogID missing");
  EXPECT_TRUE(fake_.Seen().empty());
  // The lock key had been generated by the time of the failure, but state is stored only after an
  // answer.
  EXPECT_TRUE(P().NetworkLockKey.IsZero());  // the generated one was dropped

  // Makes `D()` build a new client from the changed options.
  d_.reset();
  opts_.GetMachinePrivateKey = [] { return Result<key::MachinePrivate>(key::MachinePrivate()); };
  EXPECT_EQ(D().TryLogin(Background(), LoginDefault).error().Message(), "getMachinePrivKey returned zero key");
  d_.reset();
  opts_.GetMachinePrivateKey = [] { return Result<key::MachinePrivate>(Error::New("no key yet")); };
  EXPECT_EQ(D().TryLogin(Background(), LoginDefault).error().Message(), "getMachinePrivKey: no key yet");
  d_.reset();
}

// A client marked as not to be used must stop the process on login and on logout alike.
TEST(RegisterDeathTest, TaintedClientStopsBeforeSending) {
  // Runs each death test in a freshly started process, which suits a test whose client may already
  // have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto dialer = std::make_shared<qvdial::Dialer>();
  dialer->SetNetMon(netmon::Monitor::NewStatic());
  Options o;
  o.ServerURL = "https://" + defaultControlHost();
  o.GetMachinePrivateKey = [] { return Result<key::MachinePrivate>(key::NewMachine()); };
  o.Dialer = dialer;
  o.Bus = eventbus::Bus::New();
  o.Logf = logger::Discard;
  envknob::Setenv("QV_PANIC_IF_HIT_MAIN_CONTROL", "true");
  std::shared_ptr<Direct> d = *NewDirect(o);
  // The mark was taken when the client was built, so it outlasts the variable.
  envknob::Setenv("QV_PANIC_IF_HIT_MAIN_CONTROL", "");
  ASSERT_TRUE(d->panicOnUse());
  EXPECT_DEATH((void)d->TryLogin(Background(), LoginDefault),
               "controlclient: TryLogin called on https://" + defaultControlHost() + "; tainted=true");
  // `TryLogout` has no check of its own; the shorter message shows that `doLogin` stopped it.
  EXPECT_DEATH((void)d->TryLogout(Background()), "tainted client");
  EXPECT_FALSE(d->Close());
}

}  // namespace
}  // namespace halvern::controlclient
