#include "halvern/bridge/mesh_exec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace halvern::bridge {
namespace {

TEST(MeshExecRecords, ResumeTokens) {
  const std::string canonical(43, 'A');  // 32 zero bytes
  struct Case {
    std::string token;
    bool valid;
  } cases[] = {
      {canonical, true},
      {std::string(42, 'x') + "E", true},
      {std::string(42, '_') + "w", true},
      {std::string(42, '-') + "B", false},  // bits the encoding leaves zero
      {std::string(42, 'A') + "A=", false},  // padded, 44
      {std::string(42, 'A'), false},
      {std::string(21, 'A') + "+" + std::string(21, 'A'), false},  // standard alphabet
      {std::string(21, 'A') + "/" + std::string(21, 'A'), false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ValidMeshExecResumeToken(c.token), c.valid) << c.token;
}

TEST(MeshExecRecords, HostStrings) {
  struct Case {
    std::string host, dial;
  } cases[] = {
      {"h", "h:41641"},
      {"h:22", "h:22"},
      {"[fd7a:115c:a1e0::1]:22", "[fd7a:115c:a1e0::1]:22"},
      {"h:", "h:"},
      {"fd7a:115c:a1e0::1", "fd7a:115c:a1e0::1:41641"},
      {"laptop.example.corv.net", "laptop.example.corv.net:41641"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveMeshExecHost(c.host), c.dial) << c.host;
}

TEST(MeshExecRecords, ControlEnvTakesTheLastValueOut) {
  const MeshExecControlValue v = MeshExecControlEnv(
      {"A=1", "VELMORA_TERMINATE=first", "B=2", "VELMORA_TERMINATE=", "VELMORA_TERMINATEX=3", "VELMORA_TERMINATE"},
      "VELMORA_TERMINATE");
  EXPECT_TRUE(v.found);
  EXPECT_EQ(v.value, "");
  EXPECT_EQ(v.rest, (std::vector<std::string>{"A=1", "B=2", "VELMORA_TERMINATEX=3", "VELMORA_TERMINATE"}));
  const MeshExecControlValue none = MeshExecControlEnv({"A=1"}, "VELMORA_SESSION");
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.rest, std::vector<std::string>{"A=1"});
}

TEST(MeshExecRecords, MembersInOrderAndReadersTakeAnyOrder) {
  EXPECT_EQ(EncodeMeshExecAttachedHello({.v = 1, .type = "attached", .reset = true, .from = 5, .to = 9}),
            R"({"v":1,"type":"attached","resumed":false,"reset":true,"truncated":false,"from":5,"to":9})");
  EXPECT_EQ(EncodeMeshExecAttachedHello({.v = 1, .type = "error", .error = "no"}),
            R"({"v":1,"type":"error","resumed":false,"reset":false,"truncated":false,"from":0,"to":0,"error":"no"})");
  EXPECT_EQ(EncodeMeshExecExitNotice({.v = 1, .type = "exit", .exit_code = -1}),
            R"({"v":1,"type":"exit","exitCode":-1})");
  EXPECT_EQ(EncodeMeshExecTerminateResponse({.ok = true}), R"({"ok":true})");
  EXPECT_EQ(EncodeMeshExecCapability({.v = 1, .persistent = true}), R"({"v":1,"persistent":true})");
  EXPECT_EQ(EncodeMeshExecAttachRequest({.v = 1, .token = "t", .after = 1 << 20}),
            R"({"v":1,"token":"t","after":1048576,"restore":false})");

  Result<MeshExecAttachRequest> req =
      DecodeMeshExecAttachRequest(R"({"Restore":true,"after":9007199254740993,"TOKEN":"x","v":1,"extra":[1]})");
  ASSERT_TRUE(req.ok()) << req.error().Message();
  EXPECT_EQ(req->v, 1);
  EXPECT_EQ(req->token, "x");
  EXPECT_EQ(req->after, 9007199254740993);
  EXPECT_TRUE(req->restore);
  Result<MeshExecExitNotice> notice = DecodeMeshExecExitNotice(R"({"exitCode":7,"type":"exit","v":1})");
  ASSERT_TRUE(notice.ok());
  EXPECT_EQ(notice->exit_code, 7);
  for (const char* bad : {"", "{", "[]", R"({"v":"1"})", R"({"after":1.5})", "{} {}"}) {
    EXPECT_FALSE(DecodeMeshExecAttachRequest(bad).ok()) << bad;
  }
}

TEST(MeshExecRecords, ControlRecordIsOneWrite) {
  std::vector<std::string> writes;
  ASSERT_FALSE(WriteMeshExecControl(
      [&](std::string_view s) {
        writes.emplace_back(s);
        return Error();
      },
      R"({"ok":true})"));
  EXPECT_EQ(writes, std::vector<std::string>{"{\"ok\":true}\n"});
}

}  // namespace
}  // namespace halvern::bridge
