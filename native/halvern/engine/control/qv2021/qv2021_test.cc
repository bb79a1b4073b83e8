/*
 * Tests option checks, port choice, the dial time limit and early payload handling. The option
 * tests call targetFor and dialTimeout directly; the others drive a Conn over a pipe. There a test
 * writes the server's bytes, closes the server's write side so that reads come to an end, and
 * compares what the reads and EarlyPayload return. Reads come first, because EarlyPayload only
 * waits for a Read to handle the header.
 */
#include <string>
#include <vector>

#include "control/qv2021/early_payload.h"
#include "control/qv2021/options.h"
#include "gtest/gtest.h"
#include "net/netio/pipe.h"
#include "runtime/task.h"

namespace halvern::qv2021 {
namespace {

// Fills in each required field, so that the URL alone decides what targetFor returns.
ClientOpts ValidOpts(std::string url) {
  ClientOpts o;
  o.ServerURL = std::move(url);
  o.PrivKey = key::NewMachine();
  o.ServerPubKey = key::NewMachine().Public();
  o.Dialer = std::make_shared<qvdial::Dialer>();
  return o;
}

TEST(ClientOptions, ErrorsInOrder) {
  // Starts with nothing set and adds one field between calls, so each call gets exactly one check
  // further.
  ClientOpts o;
  std::vector<std::string> got;
  auto next = [&] { got.push_back(targetFor(o, logger::Discard).error().Message()); };
  next();
  o.ServerURL = "https://control.test";
  next();
  o.PrivKey = key::NewMachine();
  next();
  o.ServerPubKey = key::NewMachine().Public();
  next();
  o = ValidOpts("ftp://control.test");
  next();
  // The unclosed bracket makes URL parsing fail. The text after the prefix comes from the parser,
  // so only the prefix is compared; rfind with position 0 matches at the start alone.
  o.ServerURL = "http://[::1";
  Result<DialTarget> bad = targetFor(o, logger::Discard);
  EXPECT_EQ(bad.error().Message().rfind("invalid ClientOpts.ServerURL: ", 0), 0u) << bad.error().Message();
  EXPECT_EQ(got, (std::vector<std::string>{"ServerURL is required", "PrivKey is required", "ServerPubKey is required",
                                           "Dialer is required", "invalid ServerURL scheme, must be http or https"}));
}

TEST(ClientOptions, PortsTable) {
  struct Case {
    std::string url, host, http, https;
  };
  // An https URL with its own port drops the plain attempt even on a loopback host, while only an
  // http URL on a private host drops the TLS attempt.
  const Case cases[] = {
      {"https://control.test", "control.test", "80", "443"},
      {"http://control.test", "control.test", "80", "443"},
      {"http://10.1.2.3", "10.1.2.3", "80", ""},
      {"http://localhost", "localhost", "80", ""},
      {"https://control.test:8443", "control.test", "", "8443"},
      {"https://127.0.0.1:8443", "127.0.0.1", "", "8443"},
      {"http://control.test:8080", "control.test", "8080", "443"},
      {"http://127.0.0.1:8080", "127.0.0.1", "8080", ""},
      {"http://[fd00::1]:8080", "fd00::1", "8080", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    Result<DialTarget> t = targetFor(ValidOpts(c.url), logger::FromLines([&](std::string_view l) {
      lines.emplace_back(l);
    }));
    ASSERT_TRUE(t.ok()) << c.url << ": " << t.error().Message();
    EXPECT_EQ(t->host, c.host) << c.url;
    EXPECT_EQ(t->http_port, c.http) << c.url;
    EXPECT_EQ(t->https_port, c.https) << c.url;
    const bool logged = c.url == "http://127.0.0.1:8080" || c.url == "http://[fd00::1]:8080";
    EXPECT_EQ(lines.size(), logged ? 1u : 0u) << c.url;
  }
}

TEST(ClientOptions, DialTimeLimit) {
  auto plan = [](std::vector<std::pair<double, double>> delays) {
    corvcfg::ControlDialPlan p;
    // Engages the optional, so plan({}) covers a plan with an empty list, a different case from no
    // plan at all.
    p.Candidates.emplace();
    for (auto [delay, timeout] : delays) {
      corvcfg::ControlIPCandidate c;
      c.DialStartDelaySec = delay;
      c.DialTimeoutSec = timeout;
      p.Candidates->push_back(c);
    }
    return p;
  };
  EXPECT_EQ(dialTimeout(nullptr), 10 * kSecond);
  corvcfg::ControlDialPlan p = plan({{2, 10}});
  EXPECT_EQ(dialTimeout(&p), 17 * kSecond);
  p = plan({{50, 30}});
  EXPECT_EQ(dialTimeout(&p), 60 * kSecond);
  // The candidates end after 1.5 s and 3.5 s, both under the 5 s floor, so the limit stays at 5 +
  // 5 = 10 s.
  p = plan({{0.5, 1}, {1, 2.5}});
  EXPECT_EQ(dialTimeout(&p), 10 * kSecond);
  p = plan({});
  EXPECT_EQ(dialTimeout(&p), 10 * kSecond);
}

// The server's side of a connection, and the client's Conn over it.
struct EarlyPipe {
  EarlyPipe() {
    // Sized well above what the tests send, so that Send can finish before anything reads from the
    // other end.
    auto [c, s] = netio::Pipe(1 << 20);
    server = s;
    // The callback captures this, so an EarlyPipe must not be copied or moved while conn is in
    // use.
    conn = std::make_shared<Conn>(c, [this] { ++closes; });
  }
  void Send(const std::string& bytes) { ASSERT_TRUE(server->Write(bytes).ok()); }
  std::string ReadAll() {
    std::string out;
    // Smaller than the 9-byte header on purpose: header bytes that turn out to be stream data need
    // two reads, 7 and then 2.
    uint8_t buf[7];
    for (Result<size_t> n = conn->Read(buf); n.ok(); n = conn->Read(buf)) out.append(reinterpret_cast<char*>(buf), *n);
    return out;
  }

  std::shared_ptr<netio::Conn> server;
  std::shared_ptr<Conn> conn;
  int closes = 0;
};

// Writes the length big-endian: kMaxEarlyPayloadBytes + 1 becomes 00 A0 00 01. The explicit 5
// fixes how many bytes of the literal are taken.
std::string Header(uint32_t n) {
  return std::string("\xff\xff\xffQV", 5) + std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
}

TEST(EarlyPayload, AbsentLeavesTheStreamWhole) {
  EarlyPipe p;
  const std::string h2 = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  p.Send(h2);
  (void)p.server->CloseWrite();
  // The header read swallows "PRI * HTT", which has to come back ahead of the remaining bytes.
  EXPECT_EQ(p.ReadAll(), h2);
  Result<std::optional<corvcfg::EarlyNoise>> e = p.conn->EarlyPayload(Background());
  ASSERT_TRUE(e.ok());
  EXPECT_FALSE(e->has_value());
}

TEST(EarlyPayload, PresentIsTakenOffTheStream) {
  EarlyPipe p;
  const std::string json = R"({"nodeKeyChallenge":"chalpub:)" + std::string(64, 'e') + R"("})";
  p.Send(Header(static_cast<uint32_t>(json.size())) + json + "rest");
  (void)p.server->CloseWrite();
  EXPECT_EQ(p.ReadAll(), "rest");
  Result<std::optional<corvcfg::EarlyNoise>> e = p.conn->EarlyPayload(Background());
  ASSERT_TRUE(e.ok() && e->has_value());
  EXPECT_EQ((*e)->NodeKeyChallenge.String(), "chalpub:" + std::string(64, 'e'));
  // The second Close reaches the transport again, but the callback must not run again.
  EXPECT_FALSE(p.conn->Close());
  (void)p.conn->Close();
  EXPECT_EQ(p.closes, 1);
}

TEST(EarlyPayload, FailuresStickToEveryRead) {
  struct Case {
    std::string name, bytes, error;  // error "": any
  };
  // The 100 trailing spaces stay unread after the failure, so a Read that forgot the error would
  // succeed on them. "too long" fails on the length alone, before any payload byte is read.
  const Case cases[] = {
      {"too long", Header(kMaxEarlyPayloadBytes + 1) + std::string(100, ' '), "invalid early payload length"},
      {"bad json", Header(2) + "{x" + std::string(100, ' '), ""},
      {"short payload", Header(10) + "{}", "unexpected EOF"},
      {"short header", "\xff\xff", "unexpected EOF"},
  };
  for (const Case& c : cases) {
    EarlyPipe p;
    p.Send(c.bytes);
    (void)p.server->CloseWrite();
    uint8_t buf[16];
    Result<size_t> first = p.conn->Read(buf);
    ASSERT_FALSE(first.ok()) << c.name;
    if (!c.error.empty()) {
      EXPECT_EQ(first.error().Message(), c.error) << c.name;
    }
    Result<size_t> again = p.conn->Read(buf);
    ASSERT_FALSE(again.ok()) << c.name;
    EXPECT_EQ(again.error(), first.error()) << c.name;
    // Returns at once, since the ready channel is closed on failure as well.
    EXPECT_EQ(p.conn->EarlyPayload(Background()).error(), first.error()) << c.name;
  }
}

// Racing first reads handle the header once: together they get the stream
// data exactly once, in order per read.
TEST(EarlyPayload, RacingFirstReadsHandleItOnce) {
  // Repeated because one round may not make the first reads overlap.
  for (int round = 0; round < 50; ++round) {
    EarlyPipe p;
    p.Send(Header(2) + "{}" + "abcdefghij");
    (void)p.server->CloseWrite();
    std::string got[4];
    {
      TaskGroup g;
      for (std::string& out : got) {
        g.Go("early-read", [&p, &out] {
          // One byte per read spreads the ten letters over the tasks. Each task appends to its own
          // string, so no lock is needed.
          uint8_t b[1];
          for (Result<size_t> n = p.conn->Read(b); n.ok(); n = p.conn->Read(b)) out.push_back(static_cast<char>(b[0]));
        });
      }
    }
    std::string all = got[0] + got[1] + got[2] + got[3];
    // Which task gets which letter varies, so the letters are sorted; equality then shows that
    // none was lost or delivered twice.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, "abcdefghij");
    Result<std::optional<corvcfg::EarlyNoise>> e = p.conn->EarlyPayload(Background());
    ASSERT_TRUE(e.ok() && e->has_value());
  }
}

}  // namespace
}  // namespace halvern::qv2021
