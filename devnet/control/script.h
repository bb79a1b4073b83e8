// File: devnet/control/script.h
//
// The scripting seam of devnet-control: rules that make the server misbehave
// on purpose, so tests can reproduce the failures a client must survive.
// Rules come from the --script JSON file or from admin calls; the server asks
// Match for every request and applies the action it returns.
//
//   {
//     "record": true,
//     "rules": [
//       {"name": "busy", "path": "/machine/map", "node": "nodekey:<hex>", "nth": 2,
//        "action": {"type": "status", "status": 503, "headers": {"Retry-After": "5"}, "body": "busy"}},
//       {"path": "/machine/map", "after": 1, "times": 2, "action": {"type": "silent"}},
//       {"path": "/machine/map", "action": {"type": "raw", "kind": "broken-zstd"}},
//       {"path": "/machine/map", "action": {"type": "raw", "base64": "AAAAEA==", "hold": true}},
//       {"path": "/machine/map", "action": {"type": "map", "fields": {"PopBrowserURL": "https://x.test/"}}},
//       {"path": "/machine/map", "action": {"type": "map", "fields": {"Peers": [{"ID": 9, ...}]}}},
//       {"path": "/machine/register", "action": {"type": "register", "fields": {"Error": "no"}}},
//       {"path": "/qv2021", "action": {"type": "handshake-error", "message": "go away"}},
//       {"path": "/qv2021", "action": {"type": "early-payload", "on": false}},
//       {"path": "/key", "action": {"type": "key", "answer": "bare-hex"}},
//       {"path": "/key", "action": {"type": "noise-key-mismatch"}}
//     ]
//   }
//
// A rule matches a request by path (exact, or a prefix when it ends in
// "*"; absent: any), method (absent: any) and node ("nodekey:..." or
// "mkey:..."; absent: any). Each rule counts the requests it matches, from
// one; it acts on those after its first `after` ("nth": N is after N-1,
// times 1) and then `times` times (absent or 0: without end). Every rule
// counts every request it matches; the first rule, in order, that acts
// decides. Unknown keys are errors.
//
// Thread-safe: the server's tasks call Match while admin calls change rules.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "corvcfg/map.h"
#include "corvcfg/register.h"
#include "types/key/machine.h"

namespace halvern::devcontrol {

enum class ActionType {
  kStatus,            // answer with status, headers and body
  kSilent,            // keep the request open, send nothing
  kClose,             // close the connection
  kRaw,               // write raw_bytes as the map stream
  kMap,               // merge map_fields into the next MapResponse
  kRegister,          // merge register_fields into the RegisterResponse
  kHandshakeError,    // answer the Noise handshake with a type-3 message
  kKey,               // answer the key request the way key_answer says
  kNoiseKeyMismatch,  // advertise a Noise key other than the one in use
  kEarlyPayload,      // send the early payload or not (early_payload)
};

enum class KeyAnswer {
  kLegacyOnly,  // JSON with only the legacy key
  kBareHex,     // the legacy key as 64 bare hex digits
  kOversized,   // key_answer_size bytes of JSON padding
};

struct ScriptAction {
  ActionType type = ActionType::kStatus;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string raw_bytes;
  // kRaw: keep the stream open after raw_bytes, sending nothing more.
  bool hold = false;
  // The fields given, as compact JSON and decoded; only those named are set.
  std::string fields_json;
  std::shared_ptr<const corvcfg::MapResponse> map_fields;
  std::shared_ptr<const corvcfg::RegisterResponse> register_fields;
  std::string handshake_message;
  KeyAnswer key_answer = KeyAnswer::kLegacyOnly;
  size_t key_answer_size = 70000;
  bool early_payload = true;
};

struct ScriptRule {
  std::string name;
  std::string path;    // "" any; "/c2n/*" a prefix
  std::string method;  // "" any
  std::string node;    // "" any; else a node or machine key text
  uint64_t after = 0;
  uint64_t times = 0;  // 0: without end
  ScriptAction action;
};

// What Match is told of a request. Empty fields are unknown.
struct ScriptRequest {
  std::string method;
  std::string path;      // without the query
  std::string node_key;  // "nodekey:..."
  std::string machine_key;  // "mkey:..."
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct ScriptMatch {
  uint64_t rule_id = 0;
  std::string rule_name;
  uint64_t count = 0;  // the request's number among those the rule matched
  ScriptAction action;
};

// The map-stream bytes of a raw kind: "bad-length" (a length prefix one
// above the 256 MiB limit), "zero-length" (an empty message),
// "broken-zstd" (a length and bytes that are no zstd frame), "oversized" (a
// valid zstd frame of 1 GiB + 1 zero bytes, about 32 KiB).
Result<std::string> RawStreamBytes(std::string_view kind);

// The body of a key answer for action a (type kKey): JSON with only the
// legacy key; the legacy key as 64 bare hex digits; or JSON with both keys,
// padded with spaces to key_answer_size bytes.
std::string KeyAnswerBody(const ScriptAction& a, const key::MachinePublic& legacy, const key::MachinePublic& noise);

// A type-3 handshake error message: the type, the text's length (16-bit
// big-endian), the text. The parser keeps texts within that length.
std::string HandshakeErrorBytes(std::string_view text);

// One rule, from its JSON object.
Result<ScriptRule> ParseScriptRule(std::string_view json);

struct ScriptFile {
  bool record = false;
  std::vector<ScriptRule> rules;
};
Result<ScriptFile> ParseScriptFile(std::string_view json);

class Script {
 public:
  // Recorded requests kept, the oldest dropped first past either limit.
  static constexpr size_t kMaxRecorded = 1024;
  static constexpr size_t kMaxRecordedBytes = 16 << 20;  // of bodies

  Script() = default;

  // Replaces every rule (and the record setting) with those of the file.
  Error LoadFile(const std::string& path);
  // Replaces every rule with those given.
  void Replace(ScriptFile file);
  // Adds a rule at the end; returns its id.
  uint64_t Add(ScriptRule rule);
  // False when no rule has this id.
  bool Remove(uint64_t id);
  void Clear();
  // The rules in order, with their ids and the requests each matched so far.
  struct Entry {
    uint64_t id;
    ScriptRule rule;
    uint64_t matched;
  };
  std::vector<Entry> Rules() const;

  // Counts the request for every rule it matches and returns the action of
  // the first that acts, if any. Records the request when recording is on.
  std::optional<ScriptMatch> Match(const ScriptRequest& req);

  void SetRecording(bool on);
  // The requests recorded so far, oldest first.
  std::vector<ScriptRequest> Recorded() const;
  void ClearRecorded();

 private:
  struct Held {
    uint64_t id;
    ScriptRule rule;
    uint64_t matched = 0;
  };

  mutable Mutex mu_;
  std::vector<Held> rules_ HV_GUARDED_BY(mu_);
  uint64_t next_id_ HV_GUARDED_BY(mu_) = 1;
  bool record_ HV_GUARDED_BY(mu_) = false;
  std::deque<ScriptRequest> recorded_ HV_GUARDED_BY(mu_);
  size_t recorded_bytes_ HV_GUARDED_BY(mu_) = 0;
};

}  // namespace halvern::devcontrol
