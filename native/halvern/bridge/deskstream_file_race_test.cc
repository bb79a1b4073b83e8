// Races of desk file transfers: a cancel against a running copy, a close
// against two batches at once, and a drag-out answer against the close.
// Meant for ThreadSanitizer as much as for the checks they make.
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "halvern/bridge/deskstream_file_test_util.h"

namespace halvern::bridge {
namespace {
namespace file_race_test {

using bridgetest::PathExists;
using bridgetest::WaitUntil;
using bridgetest::WriteTestFile;

class DeskFileRaceTest : public bridgetest::DeskFileFixture {
 protected:
  void SetUp() override {
    DeskFileFixture::SetUp();
    WriteTestFile(src + "/big.bin", std::string(6'000'000, 'x'));
    WriteTestFile(src + "/small.txt", "s");
  }
  int64_t Sent(const std::string& id) {
    const nlohmann::ordered_json x = Record(id);
    return x.is_object() ? x["sentBytes"].get<int64_t>() : 0;
  }
};

TEST_F(DeskFileRaceTest, ACancelAgainstARunningCopy) {
  Connect();
  t.mesh.Link(*t.mesh.a(), *t.mesh.b())->Set({.rate_bps = 16'000'000, .burst_bytes = 65536});
  const std::vector<std::string> ids = Send({src + "/big.bin"});
  ASSERT_TRUE(WaitUntil([&] { return Sent(ids[0]) > 0; }));
  // The app's poll and cancel from two threads while the batch reads.
  std::thread poller([&] {
    for (int i = 0; i < 50; i++) (void)viewer()->DeskFileTransfersPoll(1);
  });
  EXPECT_EQ(viewer()->DeskFileCancel(1, ids[0]), R"({"ok":true})");
  poller.join();
  EXPECT_EQ(WaitFinal(ids[0])["status"], "canceled");
  EXPECT_TRUE(WaitUntil([&] { return !PathExists(home.Inbox() + "/big.bin.part"); }));
}

TEST_F(DeskFileRaceTest, ACloseAgainstTwoBatches) {
  Connect();
  t.mesh.Link(*t.mesh.a(), *t.mesh.b())->Set({.rate_bps = 16'000'000, .burst_bytes = 65536});
  const std::shared_ptr<deskViewerSession> s = Session();
  std::vector<std::string> ids;
  std::thread second([&] { ids = Send({src + "/big.bin", src + "/small.txt"}); });
  const std::vector<std::string> first = Send({src + "/big.bin", src + "/small.txt"});
  second.join();
  ASSERT_TRUE(WaitUntil([&] { return Sent(first[0]) > 0 || Sent(ids[0]) > 0; }));
  std::thread closer([&] { (void)viewer()->DeskStreamClose(1); });
  (void)viewer()->DeskFileCancel(1, first[0]);
  closer.join();
  ids.insert(ids.end(), first.begin(), first.end());
  ASSERT_TRUE(WaitUntil([&] {
    for (const std::string& id : ids) {
      const std::string st = s->files.status(id);
      if (st != "failed" && st != "canceled" && st != "done") return false;
    }
    return true;
  })) << s->files.pollJSON(Time::Now());
  const std::string poll = s->files.pollJSON(Time::Now());
  EXPECT_EQ(poll.find("connect to host"), std::string::npos) << poll;
}

TEST_F(DeskFileRaceTest, ADragOutAnswerAgainstTheClose) {
  Connect();
  std::future<std::string> asked = std::async(std::launch::async, [&] { return viewer()->DeskDragOut(1); });
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  (void)viewer()->DeskStreamClose(1);
  const std::string got = asked.get();
  // Whichever came first, one well-formed answer: the host's own (success or
  // its extractor's failure), the close's, the request meeting the closed
  // connection, or none found after the close.
  EXPECT_TRUE(got.rfind(R"({"ok":true,"paths":)", 0) == 0 || got.rfind(R"({"ok":false,"paths":null,"error":")", 0) == 0 ||
              got == R"({"ok":false,"error":"use of closed network connection"})" ||
              got == R"({"ok":false,"error":"session not found"})")
      << got;
}

}  // namespace file_race_test
}  // namespace
}  // namespace halvern::bridge
