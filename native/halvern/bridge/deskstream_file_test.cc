// Desk file send on the test bed: A's viewer session sends into B's
// receive folder over B's remote files server, under the session's write
// grant.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "halvern/bridge/deskstream_file_test_util.h"

namespace halvern::bridge {
namespace {
namespace file_send_test {

using bridgetest::PathExists;
using bridgetest::ReadTestFile;
using bridgetest::WaitUntil;
using bridgetest::WriteTestFile;

std::string Bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>((i * 7919) >> 3);
  return s;
}

class DeskFileSendTest : public bridgetest::DeskFileFixture {};

TEST_F(DeskFileSendTest, ASecondSendOfOneNameLandsBesideTheFirst) {
  Connect();
  const std::string body = Bytes(300'000);
  WriteTestFile(src + "/report.pdf", body);
  const std::vector<std::string> first = Send({"  ", src + "/report.pdf", ""});
  EXPECT_EQ(first, std::vector<std::string>{"t2"});
  nlohmann::ordered_json done = WaitFinal("t2");
  done.erase("speedBps");  // shown when a poll saw it running
  EXPECT_EQ(done.dump(), R"({"id":"t2","name":"report.pdf","dir":"up","status":"done","totalBytes":300000,)"
                         R"("sentBytes":300000,"filesTotal":1,"filesDone":1})");
  WaitFinal(Send({src + "/report.pdf"}).at(0));
  EXPECT_EQ(ReadTestFile(home.Inbox() + "/report.pdf"), body);
  EXPECT_EQ(ReadTestFile(home.Inbox() + "/report (1).pdf"), body);
  EXPECT_FALSE(PathExists(home.Inbox() + "/report.pdf.part"));
}

TEST_F(DeskFileSendTest, AFolderArrivesWithoutItsLinksAndSockets) {
  Connect();
  const std::string dir = src + "/photos";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir + "/2024").c_str(), 0755), 0);
  WriteTestFile(dir + "/a.jpg", "aaa");
  WriteTestFile(dir + "/2024/b.jpg", "bb");
  ASSERT_EQ(::symlink("/etc/passwd", (dir + "/passwd").c_str()), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s/sock", dir.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ::close(sock);

  const nlohmann::ordered_json x = WaitFinal(Send({dir}).at(0));
  EXPECT_EQ(x["status"], "done") << x.dump();
  EXPECT_EQ(x["isDir"], true);
  EXPECT_EQ(x["skipped"], 2);
  EXPECT_EQ(x["filesDone"], 2);
  EXPECT_EQ(ReadTestFile(home.Inbox() + "/photos/a.jpg"), "aaa");
  EXPECT_EQ(ReadTestFile(home.Inbox() + "/photos/2024/b.jpg"), "bb");
  EXPECT_FALSE(PathExists(home.Inbox() + "/photos/passwd"));
  EXPECT_FALSE(PathExists(home.Inbox() + "/photos/sock"));

  EXPECT_EQ(WaitFinal(Send({dir}).at(0))["status"], "done");
  EXPECT_EQ(ReadTestFile(home.Inbox() + "/photos (1)/2024/b.jpg"), "bb");
}

TEST_F(DeskFileSendTest, AWindowsHostGetsNamesWindowsAccepts) {
  Connect();
  Session()->hostOS = "windows";
  WriteTestFile(src + "/a:b?.txt", "1");
  WriteTestFile(src + "/con.txt", "2");
  WriteTestFile(src + "/LPT0", "3");
  const std::vector<std::string> ids = Send({src + "/a:b?.txt", src + "/con.txt", src + "/LPT0"});
  ASSERT_EQ(ids.size(), 3u);
  for (const std::string& id : ids) EXPECT_EQ(WaitFinal(id)["status"], "done");
  EXPECT_EQ(ReadTestFile(home.Inbox() + "/a_b_.txt"), "1");
  EXPECT_EQ(ReadTestFile(home.Inbox() + "/_con.txt"), "2");
  EXPECT_EQ(ReadTestFile(home.Inbox() + "/LPT0"), "3");
}

TEST_F(DeskFileSendTest, BadRequestsAreRefusedAndBadItemsFail) {
  Connect();
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"([" ", "", "\t"])", R"({"ok":false,"error":"no files to send"})"},
      {"[]", R"({"ok":false,"error":"no files to send"})"},
  };
  for (const auto& [paths, want] : refused) EXPECT_EQ(viewer()->DeskFileSend(1, paths), want) << paths;
  EXPECT_EQ(viewer()->DeskFileSend(1, "{").rfind(R"({"ok":false,"error":"paths: )", 0), 0u);
  EXPECT_EQ(viewer()->DeskFileSend(2, R"(["/x"])"), R"({"ok":false,"error":"session not found"})");
  EXPECT_EQ(viewer()->DeskFileCancel(2, "t1"), R"({"ok":false,"error":"session not found"})");
  EXPECT_EQ(viewer()->DeskFileCancel(1, "t99"), R"({"ok":true})");

  ASSERT_EQ(::mkfifo((src + "/fifo").c_str(), 0600), 0);
  const std::vector<std::string> ids = Send({src + "/missing", src + "/fifo", src + "/.."});
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(WaitFinal(ids[0])["error"], "stat missing: No such file or directory");
  EXPECT_EQ(WaitFinal(ids[1])["error"], "fifo: only files and folders can be sent");
  EXPECT_EQ(WaitFinal(ids[2])["error"], "unsafe item name: ..");
}

TEST_F(DeskFileSendTest, AHostWithoutFileServiceIsRefusedOrFailsEveryRecord) {
  Connect();
  WriteTestFile(src + "/a", "a");
  ASSERT_EQ(host()->EnableMeshFS(false, false, ""), R"({"ok":true,"running":false})");
  const std::vector<std::string> ids = Send({src + "/a", src + "/a"});
  ASSERT_EQ(ids.size(), 2u);
  for (const std::string& id : ids) {
    const nlohmann::ordered_json x = WaitFinal(id);
    EXPECT_EQ(x["status"], "failed");
    EXPECT_EQ(x["error"].get<std::string>().rfind("connect to host file service: dial: ", 0), 0u) << x.dump();
  }
}

TEST_F(DeskFileSendTest, AHostThatGrantsNoFolderAcceptsNoFiles) {
  ASSERT_EQ(host()->EnableMeshFS(false, false, ""), R"({"ok":true,"running":false})");
  EXPECT_EQ(Connect().find("fileRecv"), std::string::npos);
  EXPECT_EQ(viewer()->DeskFileSend(1, R"(["/x"])"), R"({"ok":false,"error":"host does not accept files"})");
}

// The link carries 1 MB/s, so a 12 MB file takes long enough to act on.
class DeskFileSlowTest : public DeskFileSendTest {
 protected:
  void SetUp() override {
    DeskFileSendTest::SetUp();
    Connect();
    t.mesh.Link(*t.mesh.a(), *t.mesh.b())->Set({.rate_bps = 8'000'000, .burst_bytes = 65536});
    WriteTestFile(src + "/big.bin", Bytes(12'000'000));
    WriteTestFile(src + "/small.txt", "s");
  }
  bool Moving(const std::string& id) {
    const nlohmann::ordered_json x = Record(id);
    return x.is_object() && x["status"] == "running" && x["sentBytes"].get<int64_t>() > 0;
  }
};

TEST_F(DeskFileSlowTest, ACancelStopsTheUploadAndLeavesNoPartFile) {
  const std::vector<std::string> ids = Send({src + "/big.bin", src + "/small.txt"});
  ASSERT_TRUE(WaitUntil([&] { return Moving(ids[0]); }));
  EXPECT_EQ(viewer()->DeskFileCancel(1, ids[0]), R"({"ok":true})");
  const nlohmann::ordered_json x = WaitFinal(ids[0]);
  EXPECT_EQ(x["status"], "canceled");
  EXPECT_FALSE(x.contains("error")) << x.dump();
  // The rest of the batch goes on once the host has the ".part" removed.
  EXPECT_EQ(WaitFinal(ids[1])["status"], "done");
  EXPECT_FALSE(PathExists(home.Inbox() + "/big.bin.part"));
  EXPECT_FALSE(PathExists(home.Inbox() + "/big.bin"));
  EXPECT_EQ(WaitFinal(ids[0]).dump(), x.dump());
}

TEST_F(DeskFileSlowTest, ClosingTheSessionCancelsTheRunningItemAndFailsTheRest) {
  const std::shared_ptr<deskViewerSession> s = Session();
  const std::vector<std::string> ids = Send({src + "/big.bin", src + "/small.txt"});
  ASSERT_TRUE(WaitUntil([&] { return Moving(ids[0]); }));
  ASSERT_EQ(viewer()->DeskStreamClose(1), R"({"ok":true})");
  EXPECT_EQ(viewer()->DeskFileTransfersPoll(1), R"({"ok":true,"transfers":[]})");
  ASSERT_TRUE(WaitUntil([&] { return s->files.status(ids[1]) == "failed"; }));
  const nlohmann::ordered_json poll = nlohmann::ordered_json::parse(s->files.pollJSON(Time::Now()));
  EXPECT_EQ(poll[0]["status"], "canceled");
  EXPECT_FALSE(poll[0].contains("error")) << poll.dump();
  EXPECT_EQ(poll[1]["error"], "session closed");
  EXPECT_FALSE(PathExists(home.Inbox() + "/small.txt"));
}

}  // namespace file_send_test
}  // namespace
}  // namespace halvern::bridge
