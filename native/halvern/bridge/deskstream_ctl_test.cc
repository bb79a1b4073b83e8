/*
 * Exercises the control channel from both ends: the line reader alone over canned bytes, the
 * host's handshake and control loop through a fixture with scripted sessions, and the viewer
 * handshake against a fake host on a pipe. The host tests send raw lines and judge the host by
 * what it writes back, by its log and by the state of the scripted session. Fixture fields are set
 * before Serve, and checks that the reply itself does not settle are polled with WaitUntil. The
 * loop tests start from a session whose welcome has already been read, so the next line they read
 * is the answer to their own ping.
 */
#include "halvern/bridge/deskstream_ctl.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/bytes_conn_test_util.h"
#include "halvern/bridge/deskstream_ctl_test_util.h"
#include "net/netio/fd.h"
#include "net/netio/pipe.h"

namespace halvern::bridge {
namespace {

using bridgetest::DeskCtlHostFixture;
using bridgetest::ReadToEOF;
using bridgetest::Send;
using bridgetest::WaitUntil;

// What the reader gives for each line of a stream: the text, or "!" and the error.
std::vector<std::string> ReadAllLines(const std::string& in, size_t chunk, size_t buffer = kDeskMaxLine) {
  DeskLineReader r(std::make_shared<bridgetest::BytesConn>(in, chunk), buffer);
  std::vector<std::string> out;
  for (;;) {
    Result<std::string> line = r.ReadLine();
    if (!line.ok()) {
      // A plain end of stream leaves no marker, so "done\nhalf" gives only "done": the
      // unterminated tail must not come out as a line.
      if (Is(line.error(), netio::ErrEOF())) return out;
      out.push_back("!" + line.error().Message());
      // A line that is too long is the one error after which reading goes on. After any other
      // error, such as the desync, the stream is over and the loop must stop.
      if (!Is(line.error(), errDeskLineTooLong())) return out;
      continue;
    }
    // Long lines are reduced to their size to keep failure output readable, so 131071 bytes of x
    // appear as "<131071 bytes>". The text of such lines is therefore not compared.
    out.push_back(line->size() > 16 ? Sprintf("<%d bytes>", line->size()) : *line);
  }
}

// The limit counts the line feed: 131071 bytes plus the feed make exactly 131072 and pass, while
// one byte more is skipped and the following "ok" still arrives. The input without any feed gives
// the desync error alone, with no too-long error before it.
TEST(DeskLineReaderTest, Framing) {
  const std::string too_long = "!control message exceeds buffer; skipped one line";
  struct Case {
    std::string name, in;
    std::vector<std::string> want;
  } cases[] = {
      {"crlf", "{\"t\":\"a\"}\r\n{\"t\":\"b\"}\n", {"{\"t\":\"a\"}", "{\"t\":\"b\"}"}},
      {"carriage returns before lf", "x\r\r\n", {"x"}},
      {"exactly the limit", std::string(131071, 'x') + "\nok\n", {"<131071 bytes>", "ok"}},
      {"one over the limit", std::string(131072, 'x') + "\nok\n", {too_long, "ok"}},
      {"200000 bytes", std::string(199999, 'x') + "\nnext\n", {too_long, "next"}},
      {"1 MiB without lf", std::string(1048576 + 10, 'x'),
       {"!control stream desynced: no newline within 1048576 bytes"}},
      {"partial line before eof", "done\nhalf", {"done"}},
  };
  for (const Case& c : cases) {
    // The outcome must not depend on how the bytes are cut into reads. The last size, 2 MiB, is
    // larger than every input here, while the smaller ones split the long lines.
    for (size_t chunk : {size_t{1000}, size_t{70000}, size_t{1} << 21}) {
      // This leaves out only the 1 MiB case; the 200000-byte line still runs with the smallest
      // chunk.
      if (chunk == 1000 && c.in.size() > 300000) continue;  // slow and adds nothing
      EXPECT_EQ(ReadAllLines(c.in, chunk), c.want) << c.name << " chunk " << chunk;
    }
  }
}

TEST(DeskLineReaderTest, SmallBufferSkipsLongLines) {
  // The limit is the size of the reader's own buffer, not kDeskMaxLine: 5001 bytes with the feed
  // would fit the default buffer but not 4096, and the rest of the line has to be discarded before
  // "z" can be read.
  EXPECT_EQ(ReadAllLines(std::string(5000, 'y') + "\nz\n", 512, kDeskViewerHandshakeBuffer),
            (std::vector<std::string>{"!control message exceeds buffer; skipped one line", "z"}));
}

TEST(DeskCtlTest, EOFClassification) {
  EXPECT_TRUE(isDeskEOF(netio::ErrEOF()));
  // An end-of-connection error must still be recognised after a caller has put its own context in
  // front of it.
  EXPECT_TRUE(isDeskEOF(Errorf("welcome: %w", netio::ErrClosed())));
  EXPECT_TRUE(isDeskEOF(netio::ErrnoError("read", ECONNRESET)));
  EXPECT_TRUE(isDeskEOF(Error::New("read tcp: connection reset by peer")));
  EXPECT_TRUE(isDeskEOF(Error::New("unexpected EOF")));
  // A timeout leaves the connection open and must be reported as an error of its own; an empty
  // Error means success and is no end of stream either.
  EXPECT_FALSE(isDeskEOF(netio::ErrTimeout()));
  EXPECT_FALSE(isDeskEOF(Error()));
}

// The order is fixed because host tests compare the bye byte for byte. The viewer takes either
// order, as its "kicked" and "refused" cases show.
TEST(DeskCtlTest, ByeKeysAreSorted) { EXPECT_EQ(DeskByeLine("kicked"), R"({"error":"kicked","t":"ctl.bye"})"); }

// Hellos the host refuses without a reply, with the reason it logs.
TEST(DeskCtlHostTest, RefusedHellosGetNoReply) {
  struct Case {
    std::string line, log;
  } cases[] = {
      {R"({"t":"ctl.hello","videoPort":0})", "deskstream: nodea: hello: hello: videoPort 0 out of range"},
      {R"({"t":"ctl.hello","videoPort":65536,"wantVideoTcp":true})",
       "deskstream: nodea: hello: hello: videoPort 65536 out of range"},
      {R"({"t":"ctl.ping","id":1})",
       "deskstream: nodea: hello: expected ctl.hello as first message, got \"ctl.ping\""},
      {"[1,2]", "deskstream: nodea: hello: malformed hello: "},
      {R"({"t":"ctl.hello","videoPort":"x"})", "deskstream: nodea: hello: malformed hello: "},
  };
  // Port 65536 is refused even with wantVideoTcp set, so asking for TCP video does not lift the
  // range check. The expected text of the malformed cases stops at the colon, which keeps the JSON
  // decoder's wording out of the test.
  for (const Case& c : cases) {
    DeskCtlHostFixture f;
    f.Serve();
    auto conn = f.Dial();
    Send(*conn, c.line + "\n");
    EXPECT_EQ(ReadToEOF(*conn), "") << c.line;
    EXPECT_TRUE(WaitUntil([&] { return f.log.HasPart(c.log); })) << c.line;
    // No session may exist, which shows that the hello was checked before anything was opened.
    EXPECT_EQ(f.sessions->Session(), nullptr);
  }
}

TEST(DeskCtlHostTest, LateHelloIsDropped) {
  DeskCtlHostFixture f;
  // Replaces a wait that is 10 seconds by default in DeskCtlDeps; the test sends nothing, so only
  // this timeout can end the handshake.
  f.hello_timeout = std::chrono::milliseconds(100);
  f.Serve();
  auto conn = f.Dial();
  EXPECT_EQ(ReadToEOF(*conn), "");
  EXPECT_TRUE(WaitUntil([&] { return f.log.Has("deskstream: nodea: hello: i/o timeout"); }));
}

TEST(DeskCtlHostTest, UnknownPeerGetsNothing) {
  DeskCtlHostFixture f;
  f.authorize_err = Error::New("caller is not a corvnet peer");
  f.Serve();
  auto conn = f.Dial();
  EXPECT_EQ(ReadToEOF(*conn), "");
  // With no peer name to log, the host logs the remote address. Its port differs from run to run,
  // so the text before and after the port is matched separately.
  EXPECT_TRUE(WaitUntil([&] { return f.log.HasPart("deskstream: rejecting 127.0.0.1:"); }));
  EXPECT_TRUE(f.log.HasPart(": caller is not a corvnet peer"));
}

TEST(DeskCtlHostTest, KickedPeerGetsExactlyOneBye) {
  DeskCtlHostFixture f;
  f.sessions->kicked = true;
  f.Serve();
  // No hello is sent after dialling, so the bye has to come without waiting for one.
  auto conn = f.Dial();
  EXPECT_EQ(ReadToEOF(*conn), "{\"error\":\"kicked\",\"t\":\"ctl.bye\"}\n");
  EXPECT_TRUE(f.log.Has("deskstream: refusing reconnect from kicked viewer nodea"));
}

TEST(DeskCtlHostTest, FailedOpenSendsItsReason) {
  DeskCtlHostFixture f;
  f.sessions->open_err = Error::New("host at capacity (4 sessions)");
  f.Serve();
  auto conn = f.Dial();
  Send(*conn, "{\"t\":\"ctl.hello\",\"videoPort\":5000}\n");
  // A failed open passes its error text to the viewer unchanged, unlike a refused hello, which is
  // only logged.
  EXPECT_EQ(ReadToEOF(*conn), "{\"error\":\"host at capacity (4 sessions)\",\"t\":\"ctl.bye\"}\n");
  EXPECT_TRUE(f.log.Has("deskstream: nodea: open session: host at capacity (4 sessions)"));
}

// Reads the welcome line of a fresh session.
std::string ReadWelcome(netio::Conn& c) {
  // The empty deleter lets the reader borrow a connection that the caller owns and must keep
  // alive. Bytes buffered beyond the welcome are lost with this reader, so it suits only tests
  // that read nothing more from the connection.
  DeskLineReader r(std::shared_ptr<netio::Conn>(&c, [](netio::Conn*) {}), 4096);
  Result<std::string> line = r.ReadLine();
  return line.ok() ? *line : line.error().Message();
}

TEST(DeskCtlHostTest, HelloFieldsReachTheSession) {
  struct Case {
    std::string hello;
    int64_t fps;
    bool view_only, delay_probe;
  } cases[] = {
      {R"({"t":"ctl.hello","videoPort":5000})", 30, false, false},
      {R"({"T":"ctl.hello","VIDEOPORT":5000,"maxFps":500,"viewOnly":true,"delayProbe":true,"extra":1})", 120,
       true, true},
      {R"({"t":"ctl.hello","videoPort":5000,"maxFps":-3})", 30, false, false},
      {R"({"t":"ctl.hello","videoPort":5000,"maxFps":60})", 60, false, false},
  };
  // The rate falls back to 30 when absent or negative, and 500 is cut to 120. The second hello
  // also shows that keys match whatever their case and that unknown keys are ignored.
  for (const Case& c : cases) {
    DeskCtlHostFixture f;
    f.Serve();
    auto conn = f.Dial();
    Send(*conn, c.hello + "\r\n");
    const std::string welcome = ReadWelcome(*conn);
    ASSERT_TRUE(welcome.starts_with(R"({"t":"ctl.welcome","sessionId":7,"width":1280,"height":720,"codec":"h264")"))
        << welcome;
    EXPECT_EQ(welcome.find("\"viewOnly\":true") != std::string::npos, c.view_only) << welcome;
    auto s = f.sessions->Session();
    // These fields are read without polling, so the host must have stored them before it wrote the
    // welcome. The ready flag may follow later and is polled.
    EXPECT_EQ(s->capture_fps.load(), c.fps) << c.hello;
    EXPECT_EQ(s->view_only.load(), c.view_only);
    EXPECT_EQ(s->delay_probe.load(), c.delay_probe);
    EXPECT_TRUE(WaitUntil([&] { return s->ready.load(); }));
    // The video destination joins the address the control connection came from with the port named
    // in the hello.
    EXPECT_EQ(f.sessions->video_dst().String(), "127.0.0.1:5000");
    EXPECT_EQ(f.sessions->announced(), 1);
    EXPECT_TRUE(WaitUntil([&] { return f.user_log.Has("deskstream: session 7 opened for nodea (1280x720 h264)"); }));
  }
}

TEST(DeskCtlHostTest, GrantNamesTheReceiveFolder) {
  for (bool drag : {false, true}) {
    DeskCtlHostFixture f;
    f.sessions->grant_dir = "/home/u/Downloads/Velmora";
    f.sessions->drag_out = drag;
    f.Serve();
    auto conn = f.Dial();
    Send(*conn, "{\"t\":\"ctl.hello\",\"videoPort\":5000}\n");
    const std::string welcome = ReadWelcome(*conn);
    EXPECT_NE(welcome.find(R"("fileRecv":true,"fileRecvDir":"/home/u/Downloads/Velmora")"), std::string::npos);
    // Only a true value is looked for, so the test accepts a false that is written out as well as
    // one that is omitted.
    EXPECT_EQ(welcome.find(R"("dragOut":true)") != std::string::npos, drag) << welcome;
  }
}

// A session that has seen its welcome, with recording handlers.
struct OpenSession {
  DeskCtlHostFixture f;
  Mutex mu;
  std::vector<std::string> handled HV_GUARDED_BY(mu);
  std::shared_ptr<netio::Conn> conn;
  std::unique_ptr<DeskLineReader> reader;

  explicit OpenSession(const std::string& hello = R"({"t":"ctl.hello","videoPort":5000})") {
    // The handler captures this, so the object must stay where it was built for as long as the
    // host can call it.
    auto record = [this](deskSession&, std::string_view line) {
      MutexLock l(mu);
      handled.emplace_back(line);
    };
    f.handlers.hid = record;
    // Only the handlers are replaced and the keys stay, so a type that was unknown to the host is
    // still unknown.
    for (auto& [t, h] : f.handlers.by_type) h = record;
    f.Serve();
    conn = f.Dial();
    reader = std::make_unique<DeskLineReader>(conn);
    Send(*conn, hello + "\n");
    // Takes the welcome off the stream; otherwise the first Ping would return it in place of its
    // pong.
    EXPECT_TRUE(reader->ReadLine().ok());
  }
  std::vector<std::string> Handled() {
    // The host's handlers append while the test runs, so the list is copied out under the lock.
    MutexLock l(mu);
    return handled;
  }
  // Round trip: the ping's pong has arrived, so every earlier line was handled.
  std::string Ping(int64_t id) {
    Send(*conn, Sprintf("{\"t\":\"ctl.ping\",\"id\":%d}\n", id));
    Result<std::string> line = reader->ReadLine();
    return line.ok() ? *line : line.error().Message();
  }
};

TEST(DeskCtlLoopTest, PongEchoesTheID) {
  OpenSession s;
  // This id is 2^53 + 1, which a double cannot hold: passing through one would turn it into
  // 9007199254740992.
  EXPECT_EQ(s.Ping(9007199254740993), R"({"t":"ctl.pong","id":9007199254740993})");
  EXPECT_EQ(s.Ping(-1), R"({"t":"ctl.pong","id":-1})");
}

TEST(DeskCtlLoopTest, BadLinesAreSkipped) {
  OpenSession s;
  Send(*s.conn, "not json\n{\"t\":\"ctl.nope\"}\n{\"t\":\"ctl.ping\",\"id\":\"x\"}\n{\"t\":\"ctl.hello\"}\n");
  // The type is one the host handles, but the line exceeds 131072 bytes, so it must be dropped
  // before dispatch. The short ctl.ack after it shows that the stream has recovered.
  Send(*s.conn, "{\"t\":\"ctl.ack\",\"pad\":\"" + std::string(200000, 'p') + "\"}\n");
  Send(*s.conn, "{\"t\":\"ctl.ack\",\"frameSeq\":3}\n");
  // Getting pong 2 as the very next line also proves that the ping with a text id was not
  // answered.
  EXPECT_EQ(s.Ping(2), R"({"t":"ctl.pong","id":2})");
  EXPECT_EQ(s.Handled(), std::vector<std::string>{R"({"t":"ctl.ack","frameSeq":3})"});
  EXPECT_TRUE(s.f.log.HasPart("deskstream: session 7: malformed message: "));
  EXPECT_TRUE(s.f.log.Has("deskstream: session 7: ignoring unknown \"ctl.nope\""));
  EXPECT_TRUE(s.f.log.HasPart("deskstream: session 7: malformed ping: "));
  EXPECT_TRUE(s.f.log.Has("deskstream: session 7: ignoring unknown \"ctl.hello\""));
  EXPECT_TRUE(s.f.log.Has("deskstream: session 7: skipped oversized control line"));
}

TEST(DeskCtlLoopTest, InputIsDroppedWhileViewOnly) {
  for (bool view_only : {false, true}) {
    OpenSession s(Sprintf(R"({"t":"ctl.hello","videoPort":5000,"viewOnly":%t})", view_only));
    // View-only holds back only the "hid." line. The ctl.view_only line still has to reach its
    // handler, or a session could not leave that state.
    Send(*s.conn, "{\"t\":\"hid.mouse\",\"x\":1}\n{\"t\":\"ctl.view_only\",\"on\":false}\n");
    EXPECT_EQ(s.Ping(1), R"({"t":"ctl.pong","id":1})");
    std::vector<std::string> want{R"({"t":"ctl.view_only","on":false})"};
    if (!view_only) want.insert(want.begin(), R"({"t":"hid.mouse","x":1})");
    EXPECT_EQ(s.Handled(), want) << view_only;
  }
}

TEST(DeskCtlLoopTest, SessionEndsOnByeDesyncAndHostStop) {
  {
    OpenSession s;
    Send(*s.conn, "{\"t\":\"ctl.bye\"}\n");
    EXPECT_EQ(ReadToEOF(*s.conn), "");
    EXPECT_TRUE(WaitUntil([&] { return s.f.sessions->closed() == 1; }));
  }
  {
    OpenSession s;
    // Exactly kDeskDesyncLimit bytes without a feed: reaching the limit is enough, nothing has to
    // go past it.
    Send(*s.conn, std::string(1048576, 'z'));
    EXPECT_EQ(ReadToEOF(*s.conn), "");
    EXPECT_TRUE(WaitUntil([&] {
      return s.f.log.Has("deskstream: session 7: read: control stream desynced: no newline within 1048576 bytes");
    }));
    EXPECT_EQ(s.f.sessions->closed(), 1);
  }
  {
    OpenSession s;
    s.f.Stop();
    EXPECT_EQ(ReadToEOF(*s.conn), "");
    EXPECT_TRUE(WaitUntil([&] { return s.f.sessions->closed() == 1; }));
    // Stopping the host is a normal end, so it must not be logged as a read failure, unlike the
    // desync above.
    EXPECT_FALSE(s.f.log.HasPart("read:"));
  }
}

// ---- viewer side ----

struct ViewerRun {
  // Starts as an error, so a run that never reached the handshake cannot pass for a success.
  Result<DeskViewerWelcome> result = Error::New("not run");
  std::string hello;
  bridgetest::LineLog log;
};

// Runs the viewer handshake against a host that answers with `host_lines`.
void RunViewer(const std::string& host_lines, ViewerRun* run) {
  auto [viewer, host] = netio::Pipe(1 << 20);
  Task host_task = Go("fake-host", [host = host, host_lines, run] {
    DeskLineReader r(host);
    Result<std::string> hello = r.ReadLine();
    // Stored before the reply is written, so the hello is already recorded when the viewer sees an
    // answer or the end of the stream.
    run->hello = hello.ok() ? *hello : "";
    (void)host->Write(host_lines);
    (void)host->CloseWrite();
  });
  DeskCtlWriter w(viewer);
  // The small buffer is what makes the 5000-byte "long line" case fail; the default one would
  // accept it.
  DeskLineReader r(viewer, kDeskViewerHandshakeBuffer);
  deskCtlHello hello;
  hello.videoPort = 6000;
  hello.maxFps = 60;
  hello.prefer = "auto";
  run->result = DeskViewerHandshake(w, r, hello, run->log.Logf());
  (void)viewer->Close();
}

std::string Repeat(const std::string& line, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += line;
  return out;
}

TEST(DeskViewerHandshakeTest, Outcomes) {
  const std::string welcome = R"({"t":"ctl.welcome","sessionId":3,"width":1280,"height":720,"codec":"h264"})"
                              "\n";
  const std::string cursor = "{\"t\":\"ctl.cursor\",\"x\":1}\n";
  // Sixteen early messages are tolerated and the seventeenth ends the handshake. A "kicked" bye is
  // a successful result with its flag set, any other bye is an error, and one without a reason
  // falls back to the text "ctl.bye". An overlong line is fatal here, although the host's loop
  // skips it.
  struct Case {
    std::string name, host, err;
    bool kicked = false;
  } cases[] = {
      {"16 early messages", Repeat(cursor, 16) + welcome, ""},
      {"17 early messages", Repeat(cursor, 17) + welcome, "welcome: 17 non-welcome messages before handshake"},
      {"kicked", "{\"error\":\"kicked\",\"t\":\"ctl.bye\"}\n", "", true},
      {"refused", "{\"t\":\"ctl.bye\",\"error\":\"no capture backend registered\"}\n",
       "host rejected session: no capture backend registered"},
      {"empty bye", "{\"t\":\"ctl.bye\"}\n", "host rejected session: ctl.bye"},
      {"not an object", "[]\n", "welcome: malformed: "},
      {"zero width", R"({"t":"ctl.welcome","width":0,"height":1080,"codec":"h264"})"
                     "\n",
       "host reported unusable geometry 0x1080 codec \"h264\""},
      {"no codec", R"({"t":"ctl.welcome","width":10,"height":720})"
                   "\n",
       "host reported unusable geometry 10x720 codec \"\""},
      {"long line", "{\"t\":\"ctl.cursor\",\"p\":\"" + std::string(5000, 'p') + "\"}\n" + welcome,
       "welcome: control message exceeds buffer; skipped one line"},
      {"closed", "", "welcome: EOF"},
  };
  for (const Case& c : cases) {
    ViewerRun run;
    RunViewer(c.host, &run);
    // Fields left at zero, false or empty do not appear on the wire, so the hello carries only its
    // type and the three values set in RunViewer.
    EXPECT_EQ(run.hello, R"({"t":"ctl.hello","videoPort":6000,"maxFps":60,"prefer":"auto"})");
    if (c.err.empty()) {
      ASSERT_TRUE(run.result.ok()) << c.name << ": " << run.result.error().Message();
      EXPECT_EQ(run.result->kicked, c.kicked) << c.name;
      if (!c.kicked) {
        EXPECT_EQ(run.result->welcome.sessionId, 3u);
      }
    } else {
      ASSERT_FALSE(run.result.ok()) << c.name;
      // Only the beginning is compared, because the decoder's own text follows "malformed: ".
      EXPECT_TRUE(run.result.error().Message().starts_with(c.err)) << c.name << ": " << run.result.error().Message();
    }
  }
  ViewerRun run;
  RunViewer(Repeat(cursor, 2) + welcome, &run);
  EXPECT_EQ(run.log.Lines(), std::vector<std::string>(2, "deskstream: skipping \"ctl.cursor\" that arrived ahead of "
                                                         "the welcome"));
}

// Both sides for real: a kicked viewer reports itself kicked.
TEST(DeskViewerHandshakeTest, KickedByTheHost) {
  DeskCtlHostFixture f;
  f.sessions->kicked = true;
  f.Serve();
  auto conn = f.Dial();
  DeskCtlWriter w(conn);
  DeskLineReader r(conn, kDeskViewerHandshakeBuffer);
  deskCtlHello hello;
  hello.videoPort = 6000;
  // The host says bye without waiting for the hello, so the two may cross; the viewer must still
  // report the kick and not an error.
  Result<DeskViewerWelcome> got = DeskViewerHandshake(w, r, hello, {});
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->kicked);
}

}  // namespace
}  // namespace halvern::bridge
