#include "host/halvern/c_bridge.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/basetest/temp_dir.h"

namespace velmora::core {
namespace {

// A bridge of the real engine library on a state folder of its own.
class CBridge : public ::testing::Test {
 protected:
  void SetUp() override {
    bridge_ = library_->NewBridge(dir_.str());
    ASSERT_NE(bridge_, nullptr);
  }
  void TearDown() override { bridge_.reset(); }
  static nlohmann::json Answer(const std::string& doc) { return nlohmann::json::parse(doc, nullptr, false); }

  halvern::basetest::TempDir dir_{"cbridge"};
  std::unique_ptr<BridgeLibrary> library_ = NewCBridgeLibrary();
  std::unique_ptr<BridgeApi> bridge_;
};

TEST_F(CBridge, AnswersBeforeTheEngineStarts) {
  EXPECT_NE(bridge_->Status().find(R"("state":"Stopped")"), std::string::npos) << bridge_->Status();
  EXPECT_EQ(bridge_->Version(), "halvern/0.3.0");
  EXPECT_EQ(Answer(bridge_->RebindMagicsock()), Answer(R"({"ok":false,"error":"tunnel not running"})"));
  EXPECT_EQ(bridge_->UpWithTUN("", "", "", -1, 0).Message(), "controlURL is required");
  EXPECT_EQ(Answer(library_->CachedIPsJSON(dir_.str(), "velmora")), Answer(R"({"ipv4":"","ipv6":""})"));
}

// Each remote-shell call reaches the engine with its arguments: the answers
// are the engine's own, which tell a missing or mixed-up argument apart.
TEST_F(CBridge, ForwardsTheRemoteShell) {
  EXPECT_EQ(Answer(bridge_->EnableMeshExec(false)), Answer(R"({"ok":true,"running":false})"));
  EXPECT_EQ(Answer(bridge_->EnableMeshExec(true))["running"], false);
  EXPECT_EQ(Answer(bridge_->MeshExecStatus()), Answer(R"({"ok":true,"running":false})"));
  EXPECT_EQ(Answer(bridge_->MeshExecOpen("h", 80, 24, 100, "")), Answer(R"({"ok":false,"error":"tunnel not running"})"));
  EXPECT_EQ(Answer(bridge_->MeshExecOpenV2(R"({"host":"h","after":-1})")),
            Answer(R"({"ok":false,"error":"invalid replay cursor"})"));
  EXPECT_EQ(Answer(bridge_->MeshExecWrite(1, "")), Answer(R"({"ok":false,"error":"session not found"})"));
  EXPECT_EQ(Answer(bridge_->MeshExecResize(1, 80, 24)), Answer(R"({"ok":false,"error":"session not found"})"));
  EXPECT_EQ(Answer(bridge_->MeshExecRead(1)),
            Answer(R"({"eof":true,"status":"not_found","error":"session not found"})"));
  EXPECT_EQ(Answer(bridge_->MeshExecClose(1)), Answer(R"({"ok":true})"));
  EXPECT_EQ(Answer(bridge_->MeshExecTerminate(R"({"host":"h"})")),
            Answer(R"({"ok":false,"error":"invalid resume token"})"));
}

// The wake reaches the engine, which reads the address before anything else.
TEST_F(CBridge, ForwardsTheWake) {
  EXPECT_EQ(Answer(bridge_->WakePeer("0a:1b:2c")),
            Answer(R"({"error":"invalid MAC address","failed":null,"ok":null,"tried":0})"));
}

}  // namespace
}  // namespace velmora::core
