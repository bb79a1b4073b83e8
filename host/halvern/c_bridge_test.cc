#include "host/halvern/c_bridge.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include <nlohmann/json.hpp>

namespace velmora::core {
namespace {

TEST(CBridge, AnswersBeforeTheEngineStarts) {
  char tmpl[] = "/tmp/cbridge-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  auto library = NewCBridgeLibrary();
  auto bridge = library->NewBridge(tmpl);
  ASSERT_NE(bridge, nullptr);
  EXPECT_NE(bridge->Status().find(R"("state":"Stopped")"), std::string::npos) << bridge->Status();
  EXPECT_EQ(bridge->Version(), "halvern/0.3.0");
  EXPECT_EQ(nlohmann::json::parse(bridge->RebindMagicsock()),
            nlohmann::json::parse(R"({"ok":false,"error":"tunnel not running"})"));
  EXPECT_EQ(bridge->UpWithTUN("", "", "", -1, 0).Message(), "controlURL is required");
  EXPECT_EQ(nlohmann::json::parse(library->CachedIPsJSON(tmpl, "velmora")),
            nlohmann::json::parse(R"({"ipv4":"","ipv6":""})"));
  std::filesystem::remove_all(tmpl);
}

// Each remote-shell call reaches the engine with its arguments: the answers
// are the engine's own, which tell a missing or mixed-up argument apart.
TEST(CBridge, ForwardsTheRemoteShell) {
  char tmpl[] = "/tmp/cbridge-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  auto library = NewCBridgeLibrary();
  auto bridge = library->NewBridge(tmpl);
  ASSERT_NE(bridge, nullptr);
  const auto answer = [](const std::string& doc) { return nlohmann::json::parse(doc, nullptr, false); };
  EXPECT_EQ(answer(bridge->EnableMeshExec(false)), answer(R"({"ok":true,"running":false})"));
  EXPECT_EQ(answer(bridge->EnableMeshExec(true))["running"], false);
  EXPECT_EQ(answer(bridge->MeshExecStatus()), answer(R"({"ok":true,"running":false})"));
  EXPECT_EQ(answer(bridge->MeshExecOpen("h", 80, 24, 100, "")), answer(R"({"ok":false,"error":"tunnel not running"})"));
  EXPECT_EQ(answer(bridge->MeshExecOpenV2(R"({"host":"h","after":-1})")),
            answer(R"({"ok":false,"error":"invalid replay cursor"})"));
  EXPECT_EQ(answer(bridge->MeshExecWrite(1, "")), answer(R"({"ok":false,"error":"session not found"})"));
  EXPECT_EQ(answer(bridge->MeshExecResize(1, 80, 24)), answer(R"({"ok":false,"error":"session not found"})"));
  EXPECT_EQ(answer(bridge->MeshExecRead(1)),
            answer(R"({"eof":true,"status":"not_found","error":"session not found"})"));
  EXPECT_EQ(answer(bridge->MeshExecClose(1)), answer(R"({"ok":true})"));
  EXPECT_EQ(answer(bridge->MeshExecTerminate(R"({"host":"h"})")),
            answer(R"({"ok":false,"error":"invalid resume token"})"));
  std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace velmora::core
