// The remote shell client against a host bridge: a client bridge whose
// mesh dials reach the host through a relay that can drop or stall the
// path; both bridges run on fake clocks.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "halvern/bridge/mesh_exec_client_test_util.h"
#include "platform/ssh/server.h"

namespace halvern::bridgetest {

namespace {

TEST(MeshExecClient, DropReopenReplayAndTerminate) {
  ClientFixture f;
  const std::string token = MeshExecToken('c');
  MeshExecOpenDoc first = f.Open(token);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(first.protocol, 1);
  EXPECT_TRUE(first.resumable);
  EXPECT_FALSE(first.resumed);
  EXPECT_EQ(f.Write(first.sessionID, "echo ONE$((1+1))\n"), R"({"ok":true})");
  const int64_t cursor = f.ReadUntil(first.sessionID, "ONE2").cursor;
  // Output written while the path is down is waiting on the host.
  EXPECT_EQ(f.Write(first.sessionID, "sleep 1; echo GAP$((1+1))\n"), R"({"ok":true})");
  f.ReadUntil(first.sessionID, "echo GAP");  // the shell has the line
  f.relay->Drop();
  MeshExecReadDoc lost = f.WaitStatus(first.sessionID, "disconnected");
  EXPECT_FALSE(lost.eof);
  EXPECT_EQ(f.Write(first.sessionID, "x"), R"({"ok":false,"error":"terminal is reconnecting"})");

  MeshExecOpenDoc back = f.Open(token, lost.cursor);
  ASSERT_TRUE(back.ok) << back.error;
  EXPECT_TRUE(back.resumed);
  EXPECT_FALSE(back.reset);
  EXPECT_FALSE(back.replayTruncated);
  EXPECT_EQ(back.startCursor, lost.cursor);
  EXPECT_NE(back.sessionID, first.sessionID);
  f.ReadUntil(back.sessionID, "GAP2");
  EXPECT_EQ(f.seen[back.sessionID].find("ONE2"), std::string::npos);
  EXPECT_GE(lost.cursor, cursor);

  // A third window takes the terminal over.
  MeshExecOpenDoc third = f.Open(token, 0, true);
  ASSERT_TRUE(third.ok);
  EXPECT_TRUE(third.reset);
  MeshExecReadDoc superseded = f.WaitStatus(back.sessionID, "superseded");
  EXPECT_TRUE(superseded.eof);

  const std::string opts = Sprintf(R"({"host":%q,"resumeToken":%q})", f.hostname, token);
  EXPECT_EQ(f.b().MeshExecTerminate(opts), R"({"ok":true})");
  for (int64_t id : {first.sessionID, back.sessionID, third.sessionID}) {
    MeshExecReadDoc d = f.Read(id);
    EXPECT_EQ(d.status, "terminated") << id;
    EXPECT_TRUE(d.eof) << id;
  }
  MeshExecOpenDoc fresh = f.Open(token);
  ASSERT_TRUE(fresh.ok);
  EXPECT_FALSE(fresh.resumed);
  EXPECT_EQ(f.b().MeshExecClose(static_cast<int32_t>(fresh.sessionID)), R"({"ok":true})");
}

TEST(MeshExecClient, ArgumentsAndUnknownSessions) {
  ClientFixture f;
  struct Case {
    std::string opts, error;
  } cases[] = {
      {R"({"host":"  "})", "host is required"},
      {R"({"host":"h","after":-1})", "invalid replay cursor"},
      {R"({"host":"h","resumeToken":")" + std::string(43, 'A') + "=\"}", "invalid resume token"},
      {"{", ""},
  };
  for (const Case& c : cases) {
    MeshExecOpenDoc d = ClientFixture::Parse(f.b().MeshExecOpenV2(c.opts));
    EXPECT_FALSE(d.ok) << c.opts;
    if (c.error.empty()) {
      EXPECT_EQ(d.error.rfind("invalid options: ", 0), 0u) << d.error;
    } else {
      EXPECT_EQ(d.error, c.error) << c.opts;
    }
  }
  // A bare name gets the shell port.
  MeshExecOpenDoc bare = ClientFixture::Parse(f.b().MeshExecOpen(" nohost ", 0, 0, 2000, ""));
  EXPECT_EQ(bare.error.rfind("dial: ", 0), 0u) << bare.error;
  const std::vector<std::string> dials = f.csrv->Dials();
  EXPECT_NE(std::find(dials.begin(), dials.end(), "tcp nohost:41641"), dials.end());

  EXPECT_EQ(f.b().MeshExecRead(99), R"({"eof":true,"status":"not_found","error":"session not found"})");
  EXPECT_EQ(f.b().MeshExecClose(99), R"({"ok":true})");
  EXPECT_EQ(f.b().MeshExecWrite(99, "eA=="), R"({"ok":false,"error":"session not found"})");
  MeshExecOpenDoc plain = ClientFixture::Parse(f.b().MeshExecOpen(f.hostname, 0, -5, 0, ""));
  ASSERT_TRUE(plain.ok) << plain.error;
  EXPECT_EQ(plain.sessionID, 1);  // failed opens took no number
  EXPECT_EQ(f.b().MeshExecWrite(1, "e!=="), R"({"ok":false,"error":"bad base64: illegal base64 data at input byte 1"})");
  EXPECT_EQ(f.Write(1, "stty size; echo SIZE$((1+1))\n"), R"({"ok":true})");
  f.ReadUntil(1, "SIZE2");
  EXPECT_NE(f.seen[1].find("24 80"), std::string::npos) << f.seen[1];
}

TEST(MeshExecClient, HostWithoutTerminalsOpensAPlainOne) {
  ClientFixture f;
  ssh::ServerOptions o;
  o.handler = [](ssh::Session& s) {
    if (s.command() == bridge::kMeshExecTerminateMarker) {
      (void)s.WriteStderr(std::string_view("{\"ok\":true}\n"));
      return 0;
    }
    (void)s.Write(std::string_view("plain host\n"));
    return 3;
  };
  Result<std::shared_ptr<netio::Listener>> ln = netio::ListenTCP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(ln.ok());
  auto srv = std::make_shared<ssh::Server>(std::move(o));
  Task serving = Go("test-plain-host", [&] { (void)srv->Serve(**ln); });
  const std::string host = "hostbox:" + std::to_string((*ln)->LocalAddr().ip.port());
  const std::string token = MeshExecToken('p');
  const std::string opts = Sprintf(R"({"host":%q,"resumeToken":%q})", host, token);
  const std::string doc = f.b().MeshExecOpenV2(opts);
  EXPECT_EQ(doc, R"({"ok":true,"sessionID":1})");
  f.ReadUntil(1, "plain host");
  EXPECT_EQ(f.WaitStatus(1, "exited").error, "");
  EXPECT_EQ(f.b().MeshExecTerminate(opts), R"({"ok":true})");
  EXPECT_EQ(f.Read(1).status, "exited");
  (void)(*ln)->Close();
  srv->Close();
}

TEST(MeshExecClient, UnreadOutputBeyondTheBufferEndsTheAttachment) {
  ClientFixture f;
  struct Case {
    bool resumable;
    std::string status, error;
  } cases[] = {
      {true, "disconnected", "terminal output buffer full; reconnect to replay output"},
      {false, "exited", "terminal output buffer full"},
  };
  for (const Case& c : cases) {
    MeshExecOpenDoc d = c.resumable ? f.Open(MeshExecToken('o'))
                            : ClientFixture::Parse(f.b().MeshExecOpen(f.hostname, 80, 24, 0, ""));
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(f.Write(d.sessionID, "head -c 2200000 /dev/zero | tr '\\0' y\n"), R"({"ok":true})");
    // Unread output piles up in the bridge; no read until it overflowed.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    MeshExecReadDoc r = f.Read(d.sessionID);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.error, c.error);
    EXPECT_LE(r.data.size(), size_t{1} << 20);
    EXPECT_EQ(r.cursor, d.startCursor + static_cast<int64_t>(r.data.size()));
  }
}

TEST(MeshExecClient, StalledPathTimesOutTheKeepalive) {
  ClientFixture f;
  MeshExecOpenDoc d = f.Open(MeshExecToken('k'));
  ASSERT_TRUE(d.ok) << d.error;
  f.ReadUntil(d.sessionID, "");
  f.relay->Stall(true);
  // 15 s to the request, 5 s more without an answer; a step at a time, so
  // that each timer is armed before the clock passes it.
  MeshExecReadDoc r;
  for (int i = 0; i < 200 && r.status != "disconnected"; ++i) {
    f.client.clock->Advance(std::chrono::milliseconds(500));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    r = f.Read(d.sessionID);
  }
  EXPECT_EQ(r.status, "disconnected");
  EXPECT_EQ(r.error, "SSH keepalive timed out");
  EXPECT_FALSE(r.eof);
  EXPECT_EQ(f.Write(d.sessionID, "x"), R"({"ok":false,"error":"terminal is reconnecting"})");
  f.relay->Stall(false);
}

TEST(MeshExecClient, DownClosesClientTerminalsAndTheHostKeepsItsOwn) {
  ClientFixture f;
  const std::string token = MeshExecToken('d');
  MeshExecOpenDoc d = f.Open(token);
  ASSERT_TRUE(d.ok) << d.error;
  const int64_t cursor = f.ReadUntil(d.sessionID, "").cursor;
  EXPECT_EQ(f.Write(d.sessionID, "sleep 1; echo LATER$((1+1))\n"), R"({"ok":true})");
  EXPECT_FALSE(f.b().Down());
  EXPECT_EQ(f.b().MeshExecRead(static_cast<int32_t>(d.sessionID)),
            R"({"eof":true,"status":"not_found","error":"session not found"})");
  f.csrv = f.client.UpAndRunning();
  MeshExecOpenDoc back = f.Open(token, cursor);
  ASSERT_TRUE(back.ok) << back.error;
  EXPECT_TRUE(back.resumed);
  EXPECT_FALSE(back.reset);
  f.ReadUntil(back.sessionID, "LATER2");
}

}  // namespace
}  // namespace halvern::bridgetest
