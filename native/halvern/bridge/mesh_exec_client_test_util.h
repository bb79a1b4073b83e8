// File: halvern/bridge/mesh_exec_client_test_util.h
//
// A client bridge whose mesh dials reach a host bridge's remote shell
// through a StallingRelay, with the client's documents parsed.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "halvern/bridge/mesh_exec_relay_test_util.h"
#include "halvern/bridge/mesh_exec_test_util.h"
#include "types/key/util.h"
#include "types/wire/codec.h"
#include "types/wire/record.h"

namespace halvern::bridgetest {
// The wire definitions are not inline: each test file gets its own.
namespace {

struct MeshExecOpenDoc {
  bool ok = false;
  int64_t sessionID = 0;
  int64_t protocol = 0;
  bool resumable = false, resumed = false, reset = false, replayTruncated = false;
  int64_t startCursor = 0;
  std::string error;
};
constexpr auto kMeshExecOpenDocFields = wire::Fields(
    HV_WIRE_FIELD(MeshExecOpenDoc, ok), HV_WIRE_FIELD(MeshExecOpenDoc, sessionID), HV_WIRE_FIELD(MeshExecOpenDoc, protocol),
    HV_WIRE_FIELD(MeshExecOpenDoc, resumable), HV_WIRE_FIELD(MeshExecOpenDoc, resumed), HV_WIRE_FIELD(MeshExecOpenDoc, reset),
    HV_WIRE_FIELD(MeshExecOpenDoc, replayTruncated), HV_WIRE_FIELD(MeshExecOpenDoc, startCursor), HV_WIRE_FIELD(MeshExecOpenDoc, error));
HV_WIRE_DEFINE(MeshExecOpenDoc, kMeshExecOpenDocFields)

struct MeshExecReadDoc {
  bool eof = false;
  std::string status;
  int64_t cursor = 0;
  std::string error;
  std::vector<uint8_t> data;
};
constexpr auto kMeshExecReadDocFields =
    wire::Fields(HV_WIRE_FIELD(MeshExecReadDoc, eof), HV_WIRE_FIELD(MeshExecReadDoc, status), HV_WIRE_FIELD(MeshExecReadDoc, cursor),
                 HV_WIRE_FIELD(MeshExecReadDoc, error), HV_WIRE_FIELD(MeshExecReadDoc, data));
HV_WIRE_DEFINE(MeshExecReadDoc, kMeshExecReadDocFields)

}  // namespace

inline std::string B64(const std::string& s) {
  return key::Base64Std({reinterpret_cast<const uint8_t*>(s.data()), s.size()});
}

struct ClientFixture {
  ClientFixture() {
    host.Start();
    relay = std::make_unique<StallingRelay>(host.srv->MeshListenAddr(bridge::kMeshExecPort));
    hostname = "hostbox:" + std::to_string(relay->Port());
    client.script = [](FakeMeshServer& s) { s.names["hostbox"] = "127.0.0.1"; };
    csrv = client.UpAndRunning();
  }
  bridge::Bridge& b() { return *client.b; }

  MeshExecOpenDoc Open(const std::string& token, int64_t after = 0, bool restore = false) {
    const std::string opts = Sprintf(R"({"host":%q,"resumeToken":%q,"after":%d,"restore":%v})", hostname, token,
                                     after, restore ? "true" : "false");
    return Parse(b().MeshExecOpenV2(opts));
  }
  static MeshExecOpenDoc Parse(const std::string& doc) {
    MeshExecOpenDoc d;
    EXPECT_FALSE(wire::Unmarshal(doc, &d)) << doc;
    return d;
  }
  MeshExecReadDoc Read(int64_t id) {
    MeshExecReadDoc d;
    const std::string doc = b().MeshExecRead(static_cast<int32_t>(id));
    EXPECT_FALSE(wire::Unmarshal(doc, &d)) << doc;
    seen[id].append(d.data.begin(), d.data.end());
    return d;
  }
  std::string Write(int64_t id, const std::string& text) {
    return b().MeshExecWrite(static_cast<int32_t>(id), B64(text));
  }
  // Polls until the output holds marker; the last read.
  MeshExecReadDoc ReadUntil(int64_t id, const std::string& marker) {
    MeshExecReadDoc d;
    EXPECT_TRUE(WaitUntil([&] {
      d = Read(id);
      return seen[id].find(marker) != std::string::npos || d.eof;
    })) << seen[id];
    EXPECT_NE(seen[id].find(marker), std::string::npos) << seen[id];
    return d;
  }
  MeshExecReadDoc WaitStatus(int64_t id, const std::string& status) {
    MeshExecReadDoc d;
    EXPECT_TRUE(WaitUntil([&] {
      d = Read(id);
      return d.status == status;
    })) << d.status;
    return d;
  }

  ScopedShell shell{"/bin/sh"};
  MeshExecFixture host;
  BridgeFixture client;
  std::shared_ptr<FakeMeshServer> csrv;
  std::unique_ptr<StallingRelay> relay;
  std::string hostname;
  std::map<int64_t, std::string> seen;
};

}  // namespace halvern::bridgetest
