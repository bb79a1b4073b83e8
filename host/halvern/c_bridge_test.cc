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

}  // namespace
}  // namespace velmora::core
