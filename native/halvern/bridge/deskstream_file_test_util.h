// File: halvern/bridge/deskstream_file_test_util.h
//
// `DeskFileFixture`: a desk session from A (the viewer) to B (the host) on
// the test bed, with B's remote files server on, HOME and the cache folder
// in a folder of the test's own (so B's receive folder and A's drag-out
// folders are there), and helpers to make files and read the transfer
// records of A's session.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"
#include "halvern/bridge/desktest/two_bridges.h"
#include "halvern/bridge/deskstream_viewer_session.h"
#include "halvern/bridge/mesh_fs_test_util.h"

namespace halvern::bridgetest {

inline void WriteTestFile(const std::string& path, const std::string& bytes) { std::ofstream(path) << bytes; }
inline std::string ReadTestFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// XDG_CACHE_HOME points below HOME while it lives.
class ScopedCacheHome {
 public:
  explicit ScopedCacheHome(const ScopedHome& home) {
    if (const char* old = std::getenv("XDG_CACHE_HOME")) old_ = old;
    ::setenv("XDG_CACHE_HOME", (home.dir() + "/.cache").c_str(), 1);
  }
  ~ScopedCacheHome() {
    if (old_) {
      ::setenv("XDG_CACHE_HOME", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_CACHE_HOME");
    }
  }

 private:
  std::optional<std::string> old_;
};

class DeskFileFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(host()->EnableDeskStream(true).find(R"("running":true)"), std::string::npos);
    ASSERT_EQ(host()->EnableMeshFS(true, false, "").rfind(R"({"ok":true,"running":true)", 0), 0u);
    ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  }
  void TearDown() override { viewer()->CloseAllDeskStreams(); }

  std::shared_ptr<bridge::Bridge> host() { return t.b.b; }
  std::shared_ptr<bridge::Bridge> viewer() { return t.a.b; }
  // Connects session 1; its welcome.
  std::string Connect() {
    const std::string init = viewer()->DeskStreamConnect(t.mesh.b()->addr().String(), "", false);
    EXPECT_NE(init.find(R"("ok":true,"sessionId":1)"), std::string::npos) << init;
    return init;
  }
  std::shared_ptr<bridge::deskViewerSession> Session() { return bridge::DeskViewerBridge::Get(*viewer(), 1); }

  // The record of a transfer in the session's poll (null when absent).
  nlohmann::ordered_json Record(const std::string& id) {
    const nlohmann::ordered_json poll = nlohmann::ordered_json::parse(viewer()->DeskFileTransfersPoll(1));
    for (const nlohmann::ordered_json& x : poll["transfers"]) {
      if (x["id"] == id) return x;
    }
    return nullptr;
  }
  static bool Final(const nlohmann::ordered_json& x) {
    return x.is_object() && (x["status"] == "done" || x["status"] == "failed" || x["status"] == "canceled");
  }
  nlohmann::ordered_json WaitFinal(const std::string& id) {
    nlohmann::ordered_json x;
    EXPECT_TRUE(WaitUntil([&] { return Final(x = Record(id)); })) << x.dump();
    return x;
  }
  // Starts a batch; its ids.
  std::vector<std::string> Send(const nlohmann::ordered_json& paths) {
    const nlohmann::ordered_json r = nlohmann::ordered_json::parse(viewer()->DeskFileSend(1, paths.dump()));
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r.value("ids", std::vector<std::string>{});
  }

  // Set before the bridges start their tasks, which read the environment.
  ScopedHome home;
  ScopedCacheHome cache{home};
  const std::string src = home.dir() + "/src";
  desktest::TwoBridges t{{.drive_clocks = true}};
};

}  // namespace halvern::bridgetest
