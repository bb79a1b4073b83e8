/*
 * Drives a TLS client and server against each other over in-memory pipes and loopback TCP, and
 * runs each role once against the openssl command line tool. The fixture creates its certificates
 * once for the suite, then hands out a matching client and server Config that each test adjusts.
 * Connect takes such a pair, runs both handshakes at the same time and returns both connections
 * with both errors, so a test can check what each side saw. Tasks capture test locals by
 * reference, so results they write are read only after the task has ended.
 */
#include "net/tlsconn/conn.h"

#include <gtest/gtest.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <set>
#include <string>

#include "net/netio/pipe.h"
#include "net/netio/socket.h"
#include "net/tlsconn/tlstest/tlstest.h"
#include "runtime/task.h"

namespace halvern::tlsconn {
namespace {

// Reads until Read returns an error, which is also how the end of the stream shows. The error is
// dropped, so callers compare the bytes: a connection that breaks early shows up as a shorter
// string.
std::string ReadAll(netio::Conn& c) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    auto n = c.Read(buf);
    if (!n.ok()) break;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
  return out;
}

// One root, an intermediate, and leaves for "a.test": good, expired, and
// signed by a root nobody trusts.
class TLSConnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The raw pointer owns the directory until TearDownTestSuite deletes it. An issuer has to be
    // made before the certificates it signs, because signing uses its certificate and key files.
    dir_ = std::move(*tlstest::CertDir::Create()).release();
    ASSERT_FALSE(dir_->Make("root", {.subject = "/CN=Conn Test Root", .ca = true}));
    ASSERT_FALSE(dir_->Make("inter", {.subject = "/CN=Conn Test Intermediate", .ca = true}, "root"));
    ASSERT_FALSE(dir_->Make("leaf", {.subject = "/CN=a.test", .dns_names = {"a.test"}}, "inter"));
    // A negative number of days puts the end of validity in the past, and nothing else differs
    // from "leaf".
    ASSERT_FALSE(dir_->Make("expired", {.subject = "/CN=a.test", .dns_names = {"a.test"}, .days = -1}, "inter"));
    ASSERT_FALSE(dir_->Make("other", {.subject = "/CN=Other Root", .ca = true}));
    ASSERT_FALSE(dir_->Make("stranger", {.subject = "/CN=a.test", .dns_names = {"a.test"}}, "other"));
    // The leaf goes first and its issuer after it, the order in which a TLS server presents its
    // chain. "stranger" needs no bundle, since a root signed it directly.
    for (std::string leaf : {"leaf", "expired"}) ASSERT_FALSE(dir_->Bundle(leaf + "-chain", {leaf, "inter"}));
  }
  static void TearDownTestSuite() { delete dir_; }

  static std::shared_ptr<const KeyPair> Pair(const std::string& leaf) {
    const std::string chain = leaf == "stranger" ? leaf : leaf + "-chain";
    auto kp = KeyPair::FromPEM(dir_->PEM(chain), tlstest::ReadFile(dir_->Key(leaf)));
    EXPECT_TRUE(kp.ok()) << kp.error().Message();
    return std::make_shared<const KeyPair>(*kp);
  }
  // Trusts the root alone, so the client can only build leaf, intermediate, root when the server
  // sends the intermediate along.
  static Config ClientConfig() {
    Config c;
    c.root_cas = *CertPool::FromPEM(dir_->PEM("root"));
    c.server_name = "a.test";
    return c;
  }
  static Config ServerConfig(const std::string& leaf = "leaf") {
    Config c;
    c.certificate = Pair(leaf);
    return c;
  }

  // Runs both handshakes over a fresh pipe; the server's outcome goes to
  // server_err.
  struct Ends {
    std::shared_ptr<Conn> client, server;
    Error client_err, server_err;
  };
  // With the default capacity of 0 the pipe holds nothing, so each side's write needs the other
  // side reading. That is why the server handshake has its own task. Both configurations must be
  // valid, as the results of Client and Server are dereferenced unchecked. Join has to come before
  // the return, because the task writes into e.
  static Ends Connect(const Config& client, const Config& server, size_t pipe_capacity = 0) {
    auto [a, b] = netio::Pipe(pipe_capacity);
    Ends e{*Client(a, client), *Server(b, server)};
    Task t = Go("server-handshake", [&] { e.server_err = e.server->Handshake(); });
    e.client_err = e.client->Handshake();
    if (e.client_err) e.client->Close();  // the server may wait for more
    t.Join();
    return e;
  }

  static tlstest::CertDir* dir_;
};
tlstest::CertDir* TLSConnTest::dir_ = nullptr;

TEST_F(TLSConnTest, ExchangesDataOverPipeAndLoopbackTCP) {
  for (bool tcp : {false, true}) {
    SCOPED_TRACE(tcp ? "tcp" : "pipe");
    std::shared_ptr<netio::Conn> a, b;
    std::shared_ptr<netio::Listener> ln;
    if (tcp) {
      // Port 0 lets the system pick a free port; the dial below takes the real one from LocalAddr.
      ln = *netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
      Task t = Go("accept", [&] { b = *ln->Accept(); });
      a = *netio::DialTCP(Background(), ln->LocalAddr().ip);
      t.Join();
    } else {
      std::tie(a, b) = netio::Pipe();
    }
    auto client = *Client(a, ClientConfig());
    auto server = *Server(b, ServerConfig());
    std::string got;
    // Neither side calls Handshake in this test: the server's first Read runs it here, and the
    // client's first Write runs it there.
    Task t = Go("server", [&] {
      // Echoes one message and closes.
      uint8_t buf[64];
      auto n = server->Read(buf);
      ASSERT_TRUE(n.ok()) << n.error().Message();
      ASSERT_TRUE(server->Write(std::span<const uint8_t>(buf, *n)).ok());
      EXPECT_FALSE(server->Close());
    });
    // Write runs the handshake.
    ASSERT_TRUE(client->Write("hello over tls").ok());
    // ReadAll returns because the server closes after its echo.
    EXPECT_EQ(ReadAll(*client), "hello over tls");
    t.Join();
    const ConnectionState cs = client->State();
    EXPECT_TRUE(cs.handshake_complete);
    EXPECT_EQ(cs.version, kVersionTLS13);
    ASSERT_EQ(cs.peer_certificates.size(), 2u);  // leaf and intermediate, as sent
    EXPECT_EQ(cs.peer_certificates[0].SubjectCommonName(), "a.test");
    EXPECT_EQ(cs.peer_certificates[1].SubjectCommonName(), "Conn Test Intermediate");
    EXPECT_FALSE(client->Close());
    // Only the first Close succeeds; a repeated one reports ErrClosed.
    EXPECT_TRUE(Is(client->Close(), netio::ErrClosed()));
  }
}

TEST_F(TLSConnTest, VerificationFailures) {
  struct Case {
    std::string name, leaf, server_name;
    // 0 can serve as the marker because it is X509_V_OK, which no failed chain check reports.
    int code;  // 0: a host name error
  };
  // "stranger" arrives alone and its issuer is neither sent nor in the client's pool, hence the
  // missing issuer code. In the last case the chain is good and just the name differs, so the
  // error has another type.
  const Case cases[] = {
      {"expired", "expired", "a.test", X509_V_ERR_CERT_HAS_EXPIRED},
      {"unknown root", "stranger", "a.test", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY},
      {"wrong name", "leaf", "b.test", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config client = ClientConfig();
    client.server_name = c.server_name;
    Ends e = Connect(client, ServerConfig(c.leaf));
    ASSERT_TRUE(e.client_err);
    if (c.code == 0) {
      ASSERT_NE(As<HostnameError>(e.client_err), nullptr) << e.client_err.Message();
      EXPECT_EQ(e.client_err.Message(), "x509: certificate is valid for a.test, not b.test");
    } else {
      ASSERT_NE(As<VerifyError>(e.client_err), nullptr) << e.client_err.Message();
      EXPECT_EQ(As<VerifyError>(e.client_err)->code(), c.code);
    }
    // The server learns of it through the alert, not by a hang.
    EXPECT_TRUE(e.server_err);
    // The outcome sticks.
    EXPECT_EQ(e.client->Handshake(), e.client_err);
    // Write goes through the handshake first and so fails with the stored outcome.
    EXPECT_FALSE(e.client->Write("x").ok());
  }
}

TEST_F(TLSConnTest, SkippedVerificationStillRunsHooksInOrder) {
  Config client = ClientConfig();
  // Without this flag the empty server_name below would be refused when the client is created.
  client.insecure_skip_verify = true;
  client.server_name = "";
  client.root_cas = nullptr;
  std::vector<std::string> calls;
  client.verify_peer_certificate = [&](std::span<const Certificate> certs) {
    calls.push_back("peer:" + std::to_string(certs.size()));
    return Error();
  };
  // Kept in a variable so that Is can find this very error in what Handshake returns.
  const Error refused = Error::New("refused by hook");
  client.verify_connection = [&](const ConnectionState& cs) {
    calls.push_back("conn:" + cs.peer_certificates[0].SubjectCommonName() + ":" + cs.negotiated_protocol);
    return refused;
  };
  client.next_protos = {"h2", "http/1.1"};
  Config server = ServerConfig("stranger");
  server.next_protos = {"http/1.1"};
  Ends e = Connect(client, server);
  // "stranger" is sent without a chain, so the first hook gets 1 certificate. The second entry
  // already carries http/1.1, which shows that ALPN is settled before verify_connection runs.
  EXPECT_EQ(calls, (std::vector<std::string>{"peer:1", "conn:a.test:http/1.1"}));
  EXPECT_TRUE(Is(e.client_err, refused)) << e.client_err.Message();
  EXPECT_TRUE(e.server_err);

  // Removing just the refusing hook lets the same pair connect, so the failure above came from the
  // hook and not from the untrusted certificate.
  client.verify_connection = nullptr;
  e = Connect(client, server);
  ASSERT_FALSE(e.client_err) << e.client_err.Message();
  EXPECT_EQ(e.client->State().negotiated_protocol, "http/1.1");
  EXPECT_EQ(e.server->State().negotiated_protocol, "http/1.1");
}

// Hooks run with no lock of the connection held, so they may use it.
TEST_F(TLSConnTest, HookMayUseTheConnection) {
  auto [a, b] = netio::Pipe();
  // Declared before the hook that captures it by reference and assigned further down. This works
  // because the hook first runs during the handshake, when client is set.
  std::shared_ptr<Conn> client;
  Config cfg = ClientConfig();
  cfg.verify_peer_certificate = [&](std::span<const Certificate> certs) {
    // State takes ssl_mu_, so this call would deadlock if the hook ran with that lock held.
    const ConnectionState cs = client->State();
    EXPECT_FALSE(cs.handshake_complete);
    EXPECT_EQ(cs.peer_certificates.size(), certs.size());
    return Error();
  };
  client = *Client(a, cfg);
  auto server = *Server(b, ServerConfig());
  Task t = Go("server-handshake", [&] { EXPECT_FALSE(server->Handshake()); });
  EXPECT_FALSE(client->Handshake());
  t.Join();
}

TEST_F(TLSConnTest, ALPN) {
  struct Case {
    std::vector<std::string> client, server;
    std::string want;
    bool fails;
  };
  // An empty list on either side means no protocol and no failure. Only the last row has two lists
  // with nothing in common, and there the handshake must fail.
  const Case cases[] = {
      {{"h2", "http/1.1"}, {"http/1.1", "h2"}, "http/1.1", false},  // the server's preference wins
      {{"h2"}, {}, "", false},  // a server without protocols ignores the offer
      {{}, {"h2"}, "", false},
      {{"h2"}, {"http/1.1"}, "", true},
  };
  for (const Case& c : cases) {
    Config client = ClientConfig();
    client.next_protos = c.client;
    Config server = ServerConfig();
    server.next_protos = c.server;
    Ends e = Connect(client, server);
    EXPECT_EQ(static_cast<bool>(e.client_err), c.fails) << e.client_err.Message();
    if (!c.fails) {
      EXPECT_EQ(e.client->State().negotiated_protocol, c.want);
    }
  }
}

// These errors come from creating the objects, before any handshake, so no peer task is needed.
TEST_F(TLSConnTest, ConfigErrors) {
  auto [a, b] = netio::Pipe();
  Config client = ClientConfig();
  client.server_name = "";
  EXPECT_EQ(Client(a, client).error().Message(),
            "tls: either ServerName or InsecureSkipVerify must be specified in the tls.Config");
  EXPECT_EQ(Server(b, Config{}).error().Message(), "tls: no certificates configured");
  client = ClientConfig();
  // ALPN's wire form puts a length byte before each name and does not allow an empty name.
  client.next_protos = {""};
  EXPECT_FALSE(Client(a, client).ok());
  // The certificate carries the leaf's public key while the private key belongs to the
  // intermediate, so the pair must be refused.
  EXPECT_FALSE(KeyPair::FromPEM(dir_->PEM("leaf"), tlstest::ReadFile(dir_->Key("inter"))).ok());
  EXPECT_FALSE(CertPool::FromPEM("not pem").ok());
}

// Both ends write a lot at once while reading on other tasks, over a pipe
// without buffer: a task that waits, under any lock, for the other task of
// its end deadlocks here sooner or later, so the exchange runs a few times.
TEST_F(TLSConnTest, ConcurrentReadAndWrite) {
  // A TLS record carries at most 16 KiB of plaintext, so 512 KiB takes at least 32 records each
  // way and the writers keep depending on the peer's reader.
  const std::string payload(512 * 1024, 'x');
  for (int round = 0; round < 8; ++round) {
    Ends e = Connect(ClientConfig(), ServerConfig());
    ASSERT_FALSE(e.client_err) << e.client_err.Message();
    std::string got_by_client, got_by_server;
    {
      Task r1 = Go("client-read", [&] { got_by_client = ReadAll(*e.client); });
      Task r2 = Go("server-read", [&] { got_by_server = ReadAll(*e.server); });
      Task w = Go("server-write", [&] {
        EXPECT_TRUE(e.server->Write(payload).ok());
        // Ends the client's ReadAll; without it that reader would wait for more data forever.
        EXPECT_FALSE(e.server->CloseWrite());
      });
      EXPECT_TRUE(e.client->Write(payload).ok());
      EXPECT_FALSE(e.client->CloseWrite());
    }
    // The tasks belong to the inner block, so their handles are gone before the strings they
    // filled are compared.
    ASSERT_EQ(got_by_client, payload);
    ASSERT_EQ(got_by_server, payload);
  }
}

TEST_F(TLSConnTest, HalfCloseAndClose) {
  // The 64 KiB buffer lets one task play both ends: close_notify and the short answer fit in the
  // pipe without a reader on the other side.
  Ends e = Connect(ClientConfig(), ServerConfig(), 1 << 16);
  ASSERT_FALSE(e.client_err);
  // After CloseWrite the peer reads EOF and can still answer.
  ASSERT_FALSE(e.client->CloseWrite());
  EXPECT_EQ(e.client->Write("late").error().Message(), "tls: protocol is shutdown");
  EXPECT_EQ(ReadAll(*e.server), "");
  ASSERT_TRUE(e.server->Write("answer").ok());
  uint8_t buf[16];
  auto n = e.client->Read(buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "answer");

  // Close from another task wakes a blocked Read.
  Task t = Go("blocked-read", [&] { EXPECT_TRUE(Is(e.client->Read(buf).error(), netio::ErrClosed())); });
  // Nothing waits for the Read to block first, so Close may also win the race. Read must report
  // ErrClosed in either order.
  EXPECT_FALSE(e.client->Close());
  t.Join();
}

// A write cut short leaves half a record on the wire: writing stays broken
// with that error, reading goes on.
TEST_F(TLSConnTest, FailedWriteBreaksOnlyWriting) {
  Ends e = Connect(ClientConfig(), ServerConfig());
  ASSERT_FALSE(e.client_err);
  // One second after the epoch is long past, so the next write times out at once.
  ASSERT_FALSE(e.client->SetWriteDeadline(Time::Unix(1, 0)));
  EXPECT_TRUE(Is(e.client->Write("lost").error(), netio::ErrTimeout()));
  // The deadline is lifted, so the second timeout below can only be the stored write error and not
  // a new one.
  ASSERT_FALSE(e.client->SetWriteDeadline(Time()));
  EXPECT_TRUE(Is(e.client->Write("still lost").error(), netio::ErrTimeout()));
  // This pipe has no buffer, so the server's write needs a task of its own while the client reads.
  Task t = Go("server-write", [&] { EXPECT_TRUE(e.server->Write("reply").ok()); });
  uint8_t buf[16];
  auto n = e.client->Read(buf);
  t.Join();
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "reply");
}

// The minimum version holds against a real peer that offers less.
TEST_F(TLSConnTest, MinimumVersionAgainstOpenSSLServer) {
  // -tls1_2 pins the server to TLS 1.2, so a minimum of 1.2 connects and a minimum of 1.3 fails.
  // -cert_chain makes it send the intermediate, which the client does not have.
  auto server = tlstest::SServer::Start(*dir_, dir_->Cert("leaf"), dir_->Key("leaf"),
                                        {"-cert_chain", dir_->Cert("inter"), "-tls1_2"});
  ASSERT_TRUE(server.ok()) << server.error().Message();
  for (uint16_t min : {kVersionTLS12, kVersionTLS13}) {
    auto raw = netio::DialTCP(Background(), netip::AddrPort(netip::MustParseAddr("127.0.0.1"), (*server)->port()));
    ASSERT_TRUE(raw.ok());
    Config cfg = ClientConfig();
    cfg.min_version = min;
    auto c = *Client(*raw, cfg);
    const Error err = c->Handshake();
    if (min == kVersionTLS12) {
      EXPECT_FALSE(err) << err.Message();
      EXPECT_EQ(c->State().version, kVersionTLS12);
    } else {
      EXPECT_TRUE(err);
    }
    c->Close();
  }
}

TEST_F(TLSConnTest, HandshakeGivesUpWhenContextEnds) {
  auto [a, b] = netio::Pipe(1 << 16);  // the hello is taken; no answer comes
  auto client = *Client(a, ClientConfig());
  auto cancellable = WithCancel(Background());
  Task t = Go("handshake", [&] { EXPECT_TRUE(Is(client->Handshake(cancellable.first), ErrContextCanceled())); });
  // The cancel may come before the handshake starts or while it waits for the answer; both must
  // give the same error.
  cancellable.second();
  t.Join();
  // This call has a context that never ends, so the cancellation error has to be the remembered
  // outcome.
  EXPECT_TRUE(Is(client->Handshake(), ErrContextCanceled()));
}

TEST_F(TLSConnTest, KeyLogLines) {
  std::vector<std::string> lines;
  Mutex mu;
  Config client = ClientConfig();
  client.key_log_writer = [&](std::string_view line) {
    MutexLock l(mu);
    lines.emplace_back(line);
  };
  Ends e = Connect(client, ServerConfig());
  ASSERT_FALSE(e.client_err);
  MutexLock l(mu);
  std::set<std::string> labels;
  // A key log line starts with its label, followed by a space. Only labels are compared, as the
  // values after them change with each connection, and the set makes their order irrelevant.
  for (const std::string& line : lines) labels.insert(line.substr(0, line.find(' ')));
  // These are TLS 1.3 labels, so the check also relies on both ends agreeing on that version.
  EXPECT_EQ(labels, (std::set<std::string>{"CLIENT_HANDSHAKE_TRAFFIC_SECRET", "SERVER_HANDSHAKE_TRAFFIC_SECRET",
                                           "CLIENT_TRAFFIC_SECRET_0", "SERVER_TRAFFIC_SECRET_0", "EXPORTER_SECRET"}));
}

}  // namespace
// The hello callback sees SNI and the ALPN offer, picks the certificate per
// name, may replace the ALPN list, and fails the handshake with its error.
TEST_F(TLSConnTest, ClientHelloPicksCertificateAndALPN) {
  ASSERT_FALSE(dir_->Make("b-leaf", {.subject = "/CN=b.test", .dns_names = {"b.test"}}, "inter"));
  ASSERT_FALSE(dir_->Bundle("b-leaf-chain", {"b-leaf", "inter"}));
  Mutex mu;
  std::vector<ClientHelloInfo> seen;
  // No certificate is set here; the callback supplies one per name.
  Config server;
  server.next_protos = {"h2", "http/1.1"};
  server.client_hello = [&](const ClientHelloInfo& h) -> Result<HelloAnswer> {
    {
      MutexLock l(mu);
      seen.push_back(h);
    }
    // This answer names no protocols, so the configured list stays in force: of h2 and http/1.1
    // the client offers only h2.
    if (h.server_name == "a.test") return HelloAnswer{.certificate = Pair("leaf")};
    // The replacement list puts acme-tls/1 first, so the same client offer now ends in acme-tls/1
    // instead of h2.
    if (h.server_name == "b.test") return HelloAnswer{Pair("b-leaf"), std::vector<std::string>{"acme-tls/1", "h2"}};
    return Error::New("no certificate for that name");
  };
  Config client = ClientConfig();
  client.next_protos = {"acme-tls/1", "h2"};
  Ends a = Connect(client, server);
  ASSERT_FALSE(a.client_err) << a.client_err.Message();
  EXPECT_EQ(a.client->State().negotiated_protocol, "h2");
  EXPECT_EQ(a.server->State().server_name, "a.test");

  client.server_name = "b.test";
  Ends b = Connect(client, server);
  ASSERT_FALSE(b.client_err) << b.client_err.Message();
  EXPECT_EQ(b.client->State().negotiated_protocol, "acme-tls/1");
  EXPECT_EQ(b.client->State().peer_certificates.front().SubjectCommonName(), "b.test");

  client.server_name = "c.test";
  // With the client's own checks off, a failure for c.test must come from the server's callback.
  client.insecure_skip_verify = true;
  Ends c = Connect(client, server);
  EXPECT_TRUE(c.client_err);
  // The callback's error text stays on the server side; the client learns of the refusal through
  // the failed handshake.
  EXPECT_EQ(c.server_err.Message(), "no certificate for that name");

  MutexLock l(mu);
  // Three connections give three entries: the callback runs once per handshake, even though the
  // handshake pauses for its answer.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].supported_protos, (std::vector<std::string>{"acme-tls/1", "h2"}));
}

// A real client: openssl s_client with and without SNI.
TEST_F(TLSConnTest, ClientHelloWithOpenSSLClient) {
  Config server;
  server.next_protos = {"h2", "http/1.1"};
  server.client_hello = [&](const ClientHelloInfo& h) -> Result<HelloAnswer> {
    if (h.server_name.empty()) return Error::New("no SNI ServerName");
    return HelloAnswer{.certificate = Pair("leaf")};
  };
  auto ln = netio::ListenTCP(netip::AddrPort(netip::MustParseAddr("127.0.0.1"), 0));
  ASSERT_TRUE(ln.ok()) << ln.error().Message();
  const std::string addr = (*ln)->LocalAddr().String();
  for (bool sni : {true, false}) {
    Error server_err;
    // Accept and the handshake block until s_client connects, and Run below waits for s_client to
    // exit, so the server side needs its own task.
    Task t = Go("accept", [&] {
      auto c = (*ln)->Accept();
      ASSERT_TRUE(c.ok());
      auto s = *Server(*c, server);
      server_err = s->Handshake();
      if (!server_err) (void)s->Write(std::string_view("hello\n"));
      s->Close();
    });
    // -ign_eof keeps s_client going when its standard input ends, so it stays until the server
    // closes the connection.
    std::vector<std::string> argv = {"openssl", "s_client", "-connect", addr, "-alpn", "h2", "-ign_eof"};
    if (sni) {
      argv.insert(argv.end(), {"-servername", "a.test"});
    } else {
      argv.push_back("-noservername");
    }
    std::string out;
    const Error err = nstest::Run(argv, &out, {.timeout_seconds = 30});
    t.Join();
    if (sni) {
      EXPECT_FALSE(server_err) << server_err.Message();
      EXPECT_NE(out.find("ALPN protocol: h2"), std::string::npos) << out;
      EXPECT_NE(out.find("CN = a.test"), std::string::npos) << out;
    } else {
      EXPECT_EQ(server_err.Message(), "no SNI ServerName");
    }
  }
}

}  // namespace halvern::tlsconn
