/*
 * Follows rules from JSON text through the parsers into a Script, whose Match counts requests and
 * picks an action, and checks the bytes built for raw, key and handshake answers. MustRule parses
 * one rule, Req builds a request, and Names sends a list of requests through Match so that an
 * expectation reads as one row of rule names. Match changes the counts, so the order of requests
 * within a test is part of what it checks. An Error is true when it holds a failure, so
 * EXPECT_FALSE around LoadFile or Unmarshal checks for success.
 */
#include "devnet/control/script.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <zstd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/basetest/temp_dir.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "corvcfg/messages.h"
#include "util/zstdframe/zstdframe.h"

namespace halvern::devcontrol {
namespace {

// A rule that does not parse fails the test but does not stop it: the caller goes on with a
// default rule. The text after << is evaluated only when the check fails, so error() is not asked
// of a good result.
ScriptRule MustRule(std::string_view json) {
  auto r = ParseScriptRule(json);
  EXPECT_TRUE(r.ok()) << json << ": " << r.error().Message();
  return r.ok() ? std::move(*r) : ScriptRule{};
}

// Headers, body and machine key stay empty, which Match takes as unknown. The method is POST
// unless given, so a rule limited to GET needs a request that says so.
ScriptRequest Req(std::string path, std::string node = "", std::string method = "POST") {
  return {.method = std::move(method), .path = std::move(path), .node_key = std::move(node)};
}

// The id of the acting rule's name for each request, "" for none.
std::vector<std::string> Names(Script& s, const std::vector<ScriptRequest>& reqs) {
  // An acting rule without a name would give "" as well, so rules used with Names must have one.
  // Each call counts in s, and a second call goes on from the counts the first one left.
  std::vector<std::string> out;
  for (const ScriptRequest& r : reqs) {
    auto m = s.Match(r);
    out.push_back(m ? m->rule_name : "");
  }
  return out;
}

TEST(ScriptTest, RulesCountTheirOwnRequestsPerPathAndNode) {
  const std::string x = key::NewNode().Public().String();
  const std::string y = key::NewNode().Public().String();
  Script s;
  // "nth": 2 is the same as "after": 1 with "times": 1, counted over the requests from x alone.
  s.Add(MustRule(R"({"name": "x2", "path": "/machine/map", "node": ")" + x +
                 R"(", "nth": 2, "action": {"type": "close"}})"));
  s.Add(MustRule(R"({"name": "map-3-4", "path": "/machine/map", "after": 2, "times": 2, "action": {"type": "silent"}})"));
  s.Add(MustRule(R"({"name": "c2n", "path": "/c2n/*", "method": "GET", "action": {"type": "close"}})"));
  // The 2nd map request from x; and over all nodes the 3rd and 4th. x's 2nd
  // is also the map rule's 3rd: both count it, the first rule acts.
  EXPECT_EQ(Names(s, {Req("/machine/map", y), Req("/machine/map", x), Req("/machine/map", x), Req("/machine/map", y),
                      Req("/machine/map", x), Req("/machine/map", x)}),
            (std::vector<std::string>{"", "", "x2", "map-3-4", "", ""}));
  // Only the first request matches the c2n rule: the second has the wrong method, "/c2n" lacks the
  // slash that is part of the prefix "/c2n/", and the last has another path.
  EXPECT_EQ(Names(s, {Req("/c2n/7", "", "GET"), Req("/c2n/7", "", "POST"), Req("/c2n", "", "GET"),
                      Req("/machine/register", x)}),
            (std::vector<std::string>{"c2n", "", "", ""}));
  const auto rules = s.Rules();
  ASSERT_EQ(rules.size(), 3u);
  // Four of the six map requests came from x, so the rule kept counting after its single action
  // was spent. The map rule likewise counted all six though it acted on one, and the request that
  // x2 answered is among them.
  EXPECT_EQ(rules[0].matched, 4u);
  EXPECT_EQ(rules[1].matched, 6u);
  EXPECT_EQ(rules[2].matched, 1u);

  // A rule added later starts from zero; a removed one no longer acts.
  const uint64_t id = s.Add(MustRule(R"({"name": "late", "path": "/machine/map", "nth": 1, "action": {"type": "close"}})"));
  // The late rule is last in order but still decides the first request: x2 does not match y, and
  // map-3-4 is past its 4th request. The second request is beyond its single time.
  EXPECT_EQ(Names(s, {Req("/machine/map", y), Req("/machine/map", y)}), (std::vector<std::string>{"late", ""}));
  EXPECT_TRUE(s.Remove(id));
  // The id went with the rule, so removing it again finds nothing.
  EXPECT_FALSE(s.Remove(id));
  s.Clear();
  EXPECT_FALSE(s.Match(Req("/machine/map", x)));
}

TEST(ScriptTest, NodeMatchesTheMachineKeyToo) {
  const std::string mk = key::NewMachine().Public().String();
  Script s;
  s.Add(MustRule(R"({"name": "hs", "path": "/qv2021", "node": ")" + mk +
                 R"(", "action": {"type": "handshake-error", "message": "go away"}})"));
  // This request has no node key, only a machine key, so the rule's "node" can be compared with
  // nothing else.
  ScriptRequest other{.path = "/qv2021", .machine_key = key::NewMachine().Public().String()};
  EXPECT_FALSE(s.Match(other));
  ScriptRequest mine{.path = "/qv2021", .machine_key = mk};
  auto m = s.Match(mine);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->action.type, ActionType::kHandshakeError);
  EXPECT_EQ(m->action.handshake_message, "go away");
  // The count is 1 although this is the second request, because one that fails the node test is
  // not counted.
  EXPECT_EQ(m->count, 1u);
}

TEST(ScriptTest, EveryActionParses) {
  const auto file = ParseScriptFile(R"({
    // Comments are fine.
    "record": true,
    "rules": [
      {"path": "/machine/map", "action": {"type": "status", "status": 503, "headers": {"Retry-After": "5"}, "body": "busy"}},
      {"path": "/machine/map", "action": {"type": "status", "status": 429}},
      {"path": "/machine/map", "action": {"type": "silent"}},
      {"path": "/machine/map", "action": {"type": "close"}},
      {"path": "/machine/map", "action": {"type": "raw", "base64": "AAAAAA==", "hold": true}},
      {"path": "/machine/map", "action": {"type": "map", "fields": {
        "PingRequest": {"URL": "https://ping.test/1", "Types": "c2n"}, "Debug": {"Exit": 3},
        "ControlDialPlan": {"Candidates": [{"IP": "192.0.2.1"}]}, "PopBrowserURL": "https://x.test/",
        "ClientVersion": {"RunningLatest": true}, "Health": ["a", "b"]}}},
      {"path": "/machine/register", "action": {"type": "register", "fields": {
        "NodeKeySignature": "AQID", "NodeKeyExpired": true, "Error": "no"}}},
      {"path": "/qv2021", "action": {"type": "handshake-error", "message": "xy"}},
      {"path": "/key", "action": {"type": "key", "answer": "legacy-only"}},
      {"path": "/key", "action": {"type": "key", "answer": "bare-hex"}},
      {"path": "/key", "action": {"type": "key", "answer": "oversized"}},
      {"path": "/key", "action": {"type": "key", "answer": "oversized", "size": 100}},
      {"path": "/key", "action": {"type": "noise-key-mismatch"}},
      {"path": "/qv2021", "action": {"type": "early-payload", "on": false}}
    ]})");
  ASSERT_TRUE(file.ok()) << file.error().Message();
  EXPECT_TRUE(file->record);
  // The checks below use the position of each rule in the list above, so a rule inserted there
  // shifts the indices after it.
  ASSERT_EQ(file->rules.size(), 14u);
  const auto& r = file->rules;
  EXPECT_EQ(r[0].action.type, ActionType::kStatus);
  EXPECT_EQ(r[0].action.status, 503);
  EXPECT_EQ(r[0].action.headers, (std::vector<std::pair<std::string, std::string>>{{"Retry-After", "5"}}));
  EXPECT_EQ(r[0].action.body, "busy");
  EXPECT_EQ(r[1].action.status, 429);
  EXPECT_EQ(r[2].action.type, ActionType::kSilent);
  EXPECT_EQ(r[3].action.type, ActionType::kClose);
  EXPECT_EQ(r[4].action.raw_bytes, std::string(4, '\0'));
  EXPECT_TRUE(r[4].action.hold);
  const auto& mf = r[5].action.map_fields;
  ASSERT_TRUE(mf);
  ASSERT_TRUE(mf->PingRequest);
  EXPECT_EQ(mf->PingRequest->URL, "https://ping.test/1");
  ASSERT_TRUE(mf->Debug);
  ASSERT_TRUE(mf->ControlDialPlan);
  EXPECT_EQ(mf->PopBrowserURL, "https://x.test/");
  ASSERT_TRUE(mf->ClientVersion);
  EXPECT_EQ(mf->Health, (std::vector<std::string>{"a", "b"}));
  // A field that was not given stays unset in the decoded message, so a merge can leave it alone.
  EXPECT_FALSE(mf->Node);
  // The given fields are also kept as JSON text, under the names used in the rule.
  EXPECT_NE(r[5].action.fields_json.find("\"PopBrowserURL\""), std::string::npos);
  ASSERT_TRUE(r[6].action.register_fields);
  EXPECT_EQ(r[6].action.register_fields->NodeKeySignature, (wire::Bytes{1, 2, 3}));
  EXPECT_TRUE(r[6].action.register_fields->NodeKeyExpired);
  EXPECT_EQ(r[6].action.register_fields->Error, "no");
  EXPECT_EQ(r[7].action.handshake_message, "xy");
  EXPECT_EQ(r[8].action.key_answer, KeyAnswer::kLegacyOnly);
  EXPECT_EQ(r[9].action.key_answer, KeyAnswer::kBareHex);
  EXPECT_EQ(r[10].action.key_answer, KeyAnswer::kOversized);
  // No "size" was given here, so the default of ScriptAction stands; the next rule replaces it
  // with 100.
  EXPECT_EQ(r[10].action.key_answer_size, 70000u);
  EXPECT_EQ(r[11].action.key_answer_size, 100u);
  EXPECT_EQ(r[12].action.type, ActionType::kNoiseKeyMismatch);
  EXPECT_EQ(r[13].action.type, ActionType::kEarlyPayload);
  // The default is true, so false here shows that "on" was read.
  EXPECT_FALSE(r[13].action.early_payload);
}

// Reads the first four bytes as a little-endian number; s must hold at least four. The loop starts
// at s[3] so that it ends up in the top byte: 01 00 00 10 gives 0x10000001. The cast to uint8_t
// keeps bytes from 0x80 up from being sign-extended over the bits already gathered.
uint32_t LE32(std::string_view s) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | static_cast<uint8_t>(s[i]);
  return v;
}

TEST(ScriptTest, RawKindsBreakTheStreamTheWayTheyNameIt) {
  auto bad = RawStreamBytes("bad-length");
  ASSERT_TRUE(bad.ok());
  ASSERT_EQ(bad->size(), 4u);
  // 256 MiB is 268435456, and the prefix claims one byte more. Nothing follows the prefix, so a
  // reader has to refuse on the length alone.
  EXPECT_EQ(LE32(*bad), 268435457u);
  auto zero = RawStreamBytes("zero-length");
  ASSERT_TRUE(zero.ok());
  EXPECT_EQ(*zero, std::string(4, '\0'));

  auto broken = RawStreamBytes("broken-zstd");
  ASSERT_TRUE(broken.ok());
  ASSERT_GT(broken->size(), 4u);
  // The prefix matches the bytes that follow, so the framing is right and the fault lies in the
  // zstd data alone.
  EXPECT_EQ(LE32(*broken), broken->size() - 4);
  std::string out;
  EXPECT_TRUE(zstdframe::AppendDecode(out, std::string_view(*broken).substr(4)));

  auto big = RawStreamBytes("oversized");
  ASSERT_TRUE(big.ok());
  // Over 1 GiB of zeros has to fit in less than 64 KiB, prefix included.
  EXPECT_LT(big->size(), 64u << 10);
  const std::string_view frame = std::string_view(*big).substr(4);
  EXPECT_EQ(LE32(*big), frame.size());
  // One complete, honest frame: it declares and holds 1 GiB + 1 bytes.
  EXPECT_EQ(ZSTD_findFrameCompressedSize(frame.data(), frame.size()), frame.size());
  EXPECT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), (1ull << 30) + 1);
  ZSTD_DCtx* d = ZSTD_createDCtx();
  // Filled with 'x' so that the zeros found after the first call must have been written by the
  // decoder.
  std::string chunk(1 << 20, 'x');
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  // Samples the first 4 MiB instead of unpacking the whole gigabyte. in keeps its position between
  // calls, so each round goes on where the last one stopped, while the output starts again at the
  // front of chunk.
  for (int i = 0; i < 4; i++) {
    ZSTD_outBuffer o{chunk.data(), chunk.size(), 0};
    const size_t rc = ZSTD_decompressStream(d, &o, &in);
    ASSERT_FALSE(ZSTD_isError(rc)) << ZSTD_getErrorName(rc);
    EXPECT_EQ(o.pos, chunk.size());
    EXPECT_EQ(chunk.find_first_not_of('\0', 0), std::string::npos);
  }
  ZSTD_freeDCtx(d);
  // The client's decoder refuses it at its 1 GiB limit.
  out.clear();
  // The limit is one byte below the size the frame declares, so this is the smallest excess that
  // must be refused.
  EXPECT_EQ(zstdframe::AppendDecode(out, frame, {zstdframe::MaxDecodedSize(1ull << 30)}),
            zstdframe::ErrDecodedSizeExceeded());

  // An unknown kind is an error, not an empty stream.
  EXPECT_FALSE(RawStreamBytes("huge").ok());
}

TEST(ScriptTest, KeyAnswersAndHandshakeErrorsInTheirWireForm) {
  const key::MachinePublic legacy = key::NewMachine().Public(), noise = key::NewMachine().Public();
  // Goes through the rule parser, so each check covers the way from the rule's JSON to the
  // finished body.
  auto body = [&](std::string_view rule_json) {
    return KeyAnswerBody(MustRule(rule_json).action, legacy, noise);
  };
  corvcfg::OverTLSPublicKeyResponse r;
  const std::string legacy_only = body(R"({"action": {"type": "key", "answer": "legacy-only"}})");
  // Searches the text itself, because the IsZero check below could not tell a key left out from
  // one sent as zero.
  EXPECT_EQ(legacy_only.find("\"publicKey\""), std::string::npos);
  ASSERT_FALSE(wire::Unmarshal(legacy_only, &r));
  EXPECT_EQ(r.LegacyPublicKey, legacy);
  EXPECT_TRUE(r.PublicKey.IsZero());

  const std::string hex = body(R"({"action": {"type": "key", "answer": "bare-hex"}})");
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  key::MachinePublic back;
  // The bare form has no type prefix, so it is put back before the digits are parsed as a key.
  ASSERT_FALSE(back.UnmarshalText("mkey:" + hex));
  EXPECT_EQ(back, legacy);

  // Oversized: still a valid answer with both keys; only its size is wrong.
  const std::string big = body(R"({"action": {"type": "key", "answer": "oversized"}})");
  // The padding fills the body up to the wanted size, so 70000 is the total and not an addition to
  // the JSON.
  EXPECT_EQ(big.size(), 70000u);
  corvcfg::OverTLSPublicKeyResponse both;
  ASSERT_FALSE(wire::Unmarshal(big, &both));
  EXPECT_EQ(both.LegacyPublicKey, legacy);
  EXPECT_EQ(both.PublicKey, noise);

  // The length 5 is needed because the literal holds a zero byte, at which the string would
  // otherwise end. The escape \x02 stops before "xy" because x is no hex digit.
  EXPECT_EQ(HandshakeErrorBytes("xy"), std::string("\x03\x00\x02xy", 5));
  const std::string long_text(300, 'a');
  const std::string e = HandshakeErrorBytes(long_text);
  // Three bytes of header and 300 of text. The length is split with the high byte first: 300 = 1 *
  // 256 + 44.
  ASSERT_EQ(e.size(), 303u);
  EXPECT_EQ(static_cast<uint8_t>(e[1]), 1);
  EXPECT_EQ(static_cast<uint8_t>(e[2]), 44);
}

TEST(ScriptTest, BadFilesAreErrorsNamingTheEntry) {
  const std::string nk = key::NewNode().Public().String();
  // Wraps one rule as the sole entry of a file, which is why the expected messages speak of
  // rules[0].
  auto rule = [](std::string_view body) { return std::string(R"({"rules": [)") + std::string(body) + "]}"; };
  // want is a part of the message, not the whole. It can be a view because it points at literals,
  // while text owns its string since several cases are put together at run time. The handshake
  // message of 70000 characters is more than the 65535 a 16-bit length can state.
  struct Case {
    std::string text;
    std::string_view want;
  } cases[] = {
      {"", "script: "},
      {"{", "script: "},
      {"[]", "not an object"},
      {R"({"rule": []})", "unknown key \"rule\""},
      {R"({"record": 1})", "\"record\""},
      {R"({"rules": {}})", "not a list"},
      {rule(R"({"path": "/x"})"), "rules[0]: \"action\" is missing"},
      {rule(R"({"path": "x", "action": {"type": "close"}})"), "does not start with"},
      {rule(R"({"node": "nodekey:12", "action": {"type": "close"}})"), "no node or machine key"},
      {rule(R"({"node": ")" + nk + R"(x", "action": {"type": "close"}})"), "no node or machine key"},
      {rule(R"({"nth": 0, "action": {"type": "close"}})"), "counts from 1"},
      {rule(R"({"nth": 2, "times": 1, "action": {"type": "close"}})"), "\"nth\" goes without"},
      {rule(R"({"after": -1, "action": {"type": "close"}})"), "rules[0].after: not a count"},
      {rule(R"({"times": "2", "action": {"type": "close"}})"), "rules[0].times: not a count"},
      {rule(R"({"count": 2, "action": {"type": "close"}})"), "unknown key \"count\""},
      {rule(R"({"action": "close"})"), "rules[0].action: not an object"},
      {rule(R"({"action": {}})"), "\"type\" is missing"},
      {rule(R"({"action": {"type": "explode"}})"), "unknown action"},
      {rule(R"({"action": {"type": "close", "status": 1}})"), "unknown key \"status\""},
      {rule(R"({"action": {"type": "status"}})"), "not a status code"},
      {rule(R"({"action": {"type": "status", "status": 5000}})"), "not a status code"},
      {rule(R"({"action": {"type": "status", "status": 101}})"), "not a status code"},
      {rule(R"({"action": {"type": "status", "status": 200, "headers": {"A": 1}}})"), "is no header"},
      {rule(R"({"action": {"type": "status", "status": 200, "headers": {"A": "x\r\nB: y"}}})"), "is no header"},
      {rule(R"({"action": {"type": "status", "status": 200, "headers": {"A:B": "x"}}})"), "is no header"},
      {rule(R"({"action": {"type": "raw"}})"), "one of \"kind\" and \"base64\""},
      {rule(R"({"action": {"type": "raw", "kind": "bad-length", "base64": "AA=="}})"), "one of"},
      {rule(R"({"action": {"type": "raw", "kind": "nope"}})"), "unknown raw kind"},
      {rule(R"({"action": {"type": "raw", "base64": "!!!"}})"), "action.base64"},
      {rule(R"({"action": {"type": "raw", "base64": "AA==", "hold": 1}})"), "hold: not true or false"},
      {rule(R"({"action": {"type": "map", "fields": {"Node": {}}}})"), "unknown key \"Node\""},
      {rule(R"({"action": {"type": "map", "fields": {}}})"), "fields: empty"},
      {rule(R"({"action": {"type": "map"}})"), "\"fields\" is missing"},
      {rule(R"({"action": {"type": "map", "fields": {"Health": "x"}}})"), "action.fields"},
      {rule(R"({"action": {"type": "register", "fields": {"AuthURL": "x"}}})"), "unknown key \"AuthURL\""},
      {rule(R"({"action": {"type": "register", "fields": {"NodeKeySignature": 7}}})"), "action.fields"},
      {rule(R"({"action": {"type": "handshake-error"}})"), "\"message\" is missing"},
      {rule(R"({"action": {"type": "handshake-error", "message": ")" + std::string(70000, 'a') + R"("}})"),
       "too long"},
      {rule(R"({"action": {"type": "key", "answer": "json"}})"), "action.answer"},
      {rule(R"({"action": {"type": "key", "answer": "bare-hex", "size": 5}})"), "only for \"oversized\""},
      {rule(R"({"action": {"type": "key", "answer": "oversized", "size": 0}})"), "out of range"},
      {rule(R"({"action": {"type": "early-payload"}})"), "not true or false"},
      {rule(R"({"action": {"type": "early-payload", "on": "no"}})"), "not true or false"},
  };
  for (const Case& c : cases) {
    auto f = ParseScriptFile(c.text);
    // A case that parses has no error to look at, so it is reported and skipped, and the cases
    // after it still run.
    if (f.ok()) {
      ADD_FAILURE() << "parsed: " << c.text.substr(0, 200);
      continue;
    }
    // The output is cut short because one case holds a text of more than 70000 characters.
    EXPECT_NE(f.error().Message().find(c.want), std::string::npos)
        << c.text.substr(0, 200) << "\ngot: " << f.error().Message().substr(0, 300);
  }
}

TEST(ScriptTest, LoadFileReplacesRulesAndABadFileKeepsThem) {
  const basetest::TempDir tmp("script_test");
  const std::string dir = tmp.str();
  // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
  // closed before LoadFile reads it.
  std::ofstream(dir + "/a.json") << R"({"rules": [{"name": "a", "action": {"type": "close"}}]})";
  // The rule has no "action", so the file is valid JSON but not a valid script.
  std::ofstream(dir + "/bad.json") << R"({"rules": [{"name": "b"}]})";
  Script s;
  s.Add(MustRule(R"({"name": "old", "action": {"type": "silent"}})"));
  ASSERT_FALSE(s.LoadFile(dir + "/a.json"));
  // One rule, not two: loading took the place of "old" instead of adding to it.
  ASSERT_EQ(s.Rules().size(), 1u);
  EXPECT_EQ(s.Rules()[0].rule.name, "a");
  Error err = s.LoadFile(dir + "/bad.json");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("bad.json"), std::string::npos);
  EXPECT_FALSE(s.LoadFile(dir + "/missing.json").ok());
  // Neither the file that failed to parse nor the missing one touched the rules loaded before.
  ASSERT_EQ(s.Rules().size(), 1u);
  EXPECT_EQ(s.Rules()[0].rule.name, "a");
}

TEST(ScriptTest, RecordsRequestsWhenAskedAndKeepsTheNewest) {
  Script s;
  // Sent before recording is on, so it must not turn up later. The script has no rules in this
  // test, which shows that recording does not depend on a match.
  s.Match(Req("/machine/map"));
  EXPECT_TRUE(s.Recorded().empty());
  s.SetRecording(true);
  ScriptRequest r = Req("/machine/register", "nodekey:ab");
  r.headers = {{"Content-Type", "application/json"}};
  r.body = R"({"Version": 148})";
  s.Match(r);
  auto rec = s.Recorded();
  ASSERT_EQ(rec.size(), 1u);
  EXPECT_EQ(rec[0].path, "/machine/register");
  EXPECT_EQ(rec[0].headers, r.headers);
  EXPECT_EQ(rec[0].body, r.body);
  // With the register request this makes 1030 recorded, six over the limit of 1024. The register
  // request and /p/0 to /p/4 are dropped, which leaves /p/5 in front and /p/1028 at the back.
  for (size_t i = 0; i < Script::kMaxRecorded + 5; i++) s.Match(Req("/p/" + std::to_string(i)));
  rec = s.Recorded();
  ASSERT_EQ(rec.size(), Script::kMaxRecorded);
  EXPECT_EQ(rec.front().path, "/p/5");
  EXPECT_EQ(rec.back().path, "/p/" + std::to_string(Script::kMaxRecorded + 4));
  // Large bodies: the total is bounded too.
  const std::string body(1 << 20, 'b');
  // Twenty bodies of 1 MiB exceed the 16 MiB limit while their number stays far below 1024, so
  // here the byte limit is the one that takes effect.
  for (int i = 0; i < 20; i++) {
    ScriptRequest big = Req("/big/" + std::to_string(i));
    big.body = body;
    s.Match(big);
  }
  rec = s.Recorded();
  size_t total = 0;
  for (const ScriptRequest& q : rec) total += q.body.size();
  EXPECT_LE(total, Script::kMaxRecordedBytes);
  // The newest request is kept and older ones make room for it.
  EXPECT_EQ(rec.back().path, "/big/19");
  s.ClearRecorded();
  EXPECT_TRUE(s.Recorded().empty());
}

TEST(ScriptTest, ConcurrentMatchesCountEveryRequestOnce) {
  Script s;
  // Acts on the 101st to the 150th request, counted over all threads together.
  s.Add(MustRule(R"({"name": "hit", "path": "/machine/map", "after": 100, "times": 50, "action": {"type": "close"}})"));
  constexpr int kThreads = 4, kEach = 500;
  // Atomic because all the threads add to it; the script's own lock does not cover it.
  std::atomic<int> hits{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([&] {
      for (int i = 0; i < kEach; i++) {
        if (s.Match(Req("/machine/map"))) hits++;
        // Reads the rules while other threads change the counts, so reading and matching overlap.
        if (i % 100 == 0) s.Rules();
      }
    });
  }
  // The threads use s and hits by reference, so they must end before the totals are read and
  // before either goes out of scope.
  for (auto& t : ts) t.join();
  // Which thread gets a hit varies, but each of the 2000 requests takes its own number, so exactly
  // 50 fall within the range. A lost or doubled count would show in the total below.
  EXPECT_EQ(hits.load(), 50);
  EXPECT_EQ(s.Rules()[0].matched, uint64_t{kThreads * kEach});
}

}  // namespace
}  // namespace halvern::devcontrol
