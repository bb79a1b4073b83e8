/*
 * Turns JSON scripts into rules, picks the rule that answers a request, and builds the malformed
 * bytes some actions send. Text is parsed and checked in full before a rule reaches Script, so
 * mistakes surface at load with the path of the faulty field. Script keeps the rules in order with
 * a count of matches each; Match raises the counts, returns a copy of the chosen action and leaves
 * carrying it out to the caller. The rules, their counts and the recorded requests share one
 * mutex.
 */
#include "devnet/control/script.h"

#include <nlohmann/json.hpp>

#include "base/sprintf.h"
#include "devnet/control/config_file.h"
#include "corvcfg/messages.h"
#include "types/key/machine.h"
#include "types/key/node.h"
#include "types/wire/codec.h"

namespace halvern::devcontrol {

using nlohmann::json;

namespace {

constexpr uint32_t kScriptMaxStreamMessage = 268435456;  // the client's limit
// 1 GiB; the "oversized" stream decodes to one byte more.
constexpr uint64_t kScriptMaxDecodedMessage = uint64_t{1} << 30;
// 16 MiB, the largest padded key answer a script may ask for.
constexpr size_t kScriptMaxKeyAnswer = 16 << 20;
constexpr size_t kScriptMaxHandshakeMessage = 65535;  // a 16-bit length

// Lowest byte first: 0xFD2FB528 goes out as 28 B5 2F FD.
void PutScriptLE32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; i++) s.push_back(static_cast<char>(v >> (8 * i)));
}

// A zstd frame of n zero bytes built from RLE blocks: the size a client
// refuses, at a few bytes per 128 KiB.
std::string ZeroZstdFrame(uint64_t n) {
  constexpr uint32_t kBlock = 128 << 10;
  std::string f;
  PutScriptLE32(f, 0xFD2FB528);  // magic
  f.push_back(static_cast<char>(0xC0));  // 8-byte content size, not single-segment
  f.push_back(static_cast<char>(0x38));  // window 2^17
  // The content size has to be written before the loop, which counts n down to 0.
  for (int i = 0; i < 8; i++) f.push_back(static_cast<char>(n >> (8 * i)));
  while (n > 0) {
    const uint32_t size = static_cast<uint32_t>(std::min<uint64_t>(n, kBlock));
    n -= size;
    // The bits from 3 up hold the size, bits 1 and 2 the block type, bit 0 marks the last block; n
    // was reduced above, so 0 means this is the last. For 1 GiB + 1 that gives 8192 full blocks
    // with header 0x100002 and a final one of a single byte with header 0x00000B: 32786 bytes in
    // all, the 14 of the frame header included.
    const uint32_t header = (size << 3) | (1 << 1) | (n == 0 ? 1 : 0);  // RLE block
    for (int i = 0; i < 3; i++) f.push_back(static_cast<char>(header >> (8 * i)));
    f.push_back('\0');
  }
  return f;
}

Result<std::string> ScriptString(const json& o, const char* key, std::string_view where, bool required) {
  auto it = o.find(key);
  if (it == o.end()) {
    // A missing optional string comes back empty, so callers cannot tell it from "".
    if (required) return Errorf("%s: %q is missing", where, key);
    return std::string();
  }
  if (!it->is_string()) return Errorf("%s.%s: not a string", where, key);
  return it->get<std::string>();
}

Result<uint64_t> ScriptCount(const json& o, const char* key, std::string_view where) {
  auto it = o.find(key);
  if (it == o.end()) return uint64_t{0};
  // The parser gives -1 a signed type and 1.5 a float one, so both are refused; a missing count is
  // 0.
  if (!it->is_number_unsigned()) return Errorf("%s.%s: not a count", where, key);
  return it->get<uint64_t>();
}

// The "fields" object, whose keys must be among allowed, decoded into T.
template <typename T>
Result<std::shared_ptr<const T>> ParseScriptFields(const json& o, std::initializer_list<std::string_view> allowed,
                                             std::string_view where, std::string* compact) {
  auto it = o.find("fields");
  if (it == o.end()) return Errorf("%s: \"fields\" is missing", where);
  HV_RETURN_IF_ERROR(CheckObjectKeys(*it, allowed, std::string(where) + ".fields"));
  // An action without fields would change nothing in the answer, so it is taken for a mistake.
  if (it->empty()) return Errorf("%s.fields: empty", where);
  *compact = it->dump();
  auto v = std::make_shared<T>();
  // Decoding here makes a field of the wrong type fail when the script is loaded, not when a
  // request is answered. Both forms are kept: the value for code that looks at it, the compact
  // text for merging into an answer.
  if (Error err = wire::Unmarshal(*compact, v.get())) return Errorf("%s.fields: %s", where, err.Message());
  return std::shared_ptr<const T>(std::move(v));
}

Result<ScriptAction> ParseScriptAction(const json& o, const std::string& where) {
  if (!o.is_object()) return Errorf("%s: not an object", where);
  // The type comes first because it decides which other keys are allowed: each branch checks its
  // own list, so "size" on a "status" action is refused, not ignored.
  HV_ASSIGN_OR_RETURN(std::string type, ScriptString(o, "type", where, true));
  ScriptAction a;
  if (type == "status") {
    HV_RETURN_IF_ERROR(CheckObjectKeys(o, {"type", "status", "headers", "body"}, where));
    auto s = o.find("status");
    // A final status only: an interim one would leave the request unanswered.
    if (s == o.end() || !s->is_number_integer() || *s < 200 || *s > 599) {
      return Errorf("%s.status: not a status code", where);
    }
    a.type = ActionType::kStatus;
    a.status = s->get<int>();
    if (auto h = o.find("headers"); h != o.end()) {
      if (!h->is_object()) return Errorf("%s.headers: not an object", where);
      for (const auto& [name, value] : h->items()) {
        if (name.empty() || !value.is_string()) return Errorf("%s.headers: %q is no header", where, name);
        const std::string v = value.get<std::string>();
        // A header must not split into more headers or another response.
        if (name.find_first_of(":\r\n \t") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) {
          return Errorf("%s.headers: %q is no header", where, name);
        }
        a.headers.emplace_back(name, v);
      }
    }
    HV_ASSIGN_OR_RETURN(a.body, ScriptString(o, "body", where, false));
  } else if (type == "silent" || type == "close" || type == "noise-key-mismatch") {
    HV_RETURN_IF_ERROR(CheckObjectKeys(o, {"type"}, where));
    a.type = type == "silent" ? ActionType::kSilent
             : type == "close" ? ActionType::kClose
                               : ActionType::kNoiseKeyMismatch;
  } else if (type == "raw") {
    HV_RETURN_IF_ERROR(CheckObjectKeys(o, {"type", "kind", "base64", "hold"}, where));
    a.type = ActionType::kRaw;
    if (auto h = o.find("hold"); h != o.end()) {
      if (!h->is_boolean()) return Errorf("%s.hold: not true or false", where);
      a.hold = h->get<bool>();
    }
    const bool has_kind = o.contains("kind"), has_b64 = o.contains("base64");
    // Equal means both or neither were given; exactly one source of bytes is wanted.
    if (has_kind == has_b64) return Errorf("%s: give one of \"kind\" and \"base64\"", where);
    if (has_kind) {
      HV_ASSIGN_OR_RETURN(std::string kind, ScriptString(o, "kind", where, true));
      // The bytes are built now, so an unknown kind fails at load and matching needs no further
      // work.
      auto bytes = RawStreamBytes(kind);
      if (!bytes.ok()) return Errorf("%s.kind: %s", where, bytes.error().Message());
      a.raw_bytes = std::move(*bytes);
    } else {
      HV_ASSIGN_OR_RETURN(std::string b64, ScriptString(o, "base64", where, true));
      wire::Bytes raw;
      // The codec decodes base64 from a JSON string, so the text is quoted again as JSON and read
      // through it.
      if (Error err = wire::Unmarshal(json(b64).dump(), &raw)) return Errorf("%s.base64: %s", where, err.Message());
      if (raw.empty()) return Errorf("%s.base64: empty", where);
      a.raw_bytes.assign(raw.begin(), raw.end());
    }
  } else if (type == "map") {
    HV_RETURN_IF_ERROR(CheckObjectKeys(o, {"type", "fields"}, where));
    a.type = ActionType::kMap;
    // Other map fields are refused: a script can add to a map response only what this list names.
    HV_ASSIGN_OR_RETURN(a.map_fields,
                        ParseScriptFields<corvcfg::MapResponse>(o,
                                                          {"PingRequest", "Debug", "ControlDialPlan", "PopBrowserURL",
                                                           "ClientVersion", "Health", "ControlTime",
                                                           "DefaultAutoUpdate", "Peers", "PeersChanged"},
                                                          where, &a.fields_json));
  } else if (type == "register") {
    HV_RETURN_IF_ERROR(CheckObjectKeys(o, {"type", "fields"}, where));
    a.type = ActionType::kRegister;
    HV_ASSIGN_OR_RETURN(a.register_fields, ParseScriptFields<corvcfg::RegisterResponse>(
                                               o, {"NodeKeySignature", "NodeKeyExpired", "Error"}, where, &a.fields_json));
  } else if (type == "handshake-error") {
    HV_RETURN_IF_ERROR(CheckObjectKeys(o, {"type", "message"}, where));
    a.type = ActionType::kHandshakeError;
    HV_ASSIGN_OR_RETURN(a.handshake_message, ScriptString(o, "message", where, true));
    // HandshakeErrorBytes would cut a longer text to fit its length field; refusing it here keeps
    // a script from sending less than it says.
    if (a.handshake_message.size() > kScriptMaxHandshakeMessage) return Errorf("%s.message: too long", where);
  } else if (type == "key") {
    HV_RETURN_IF_ERROR(CheckObjectKeys(o, {"type", "answer", "size"}, where));
    a.type = ActionType::kKey;
    HV_ASSIGN_OR_RETURN(std::string answer, ScriptString(o, "answer", where, true));
    if (answer == "legacy-only") {
      a.key_answer = KeyAnswer::kLegacyOnly;
    } else if (answer == "bare-hex") {
      a.key_answer = KeyAnswer::kBareHex;
    } else if (answer == "oversized") {
      a.key_answer = KeyAnswer::kOversized;
    } else {
      return Errorf("%s.answer: %q is not \"legacy-only\", \"bare-hex\" or \"oversized\"", where, answer);
    }
    if (o.contains("size")) {
      // A size given for another answer would have no effect, so it is an error. Left out, the
      // action keeps its default size.
      if (a.key_answer != KeyAnswer::kOversized) return Errorf("%s.size: only for \"oversized\"", where);
      HV_ASSIGN_OR_RETURN(uint64_t size, ScriptCount(o, "size", where));
      if (size == 0 || size > kScriptMaxKeyAnswer) return Errorf("%s.size: out of range", where);
      a.key_answer_size = static_cast<size_t>(size);
    }
  } else if (type == "early-payload") {
    HV_RETURN_IF_ERROR(CheckObjectKeys(o, {"type", "on"}, where));
    a.type = ActionType::kEarlyPayload;
    auto on = o.find("on");
    // Unlike "hold", this one is required: the action says nothing without it.
    if (on == o.end() || !on->is_boolean()) return Errorf("%s.on: not true or false", where);
    a.early_payload = on->get<bool>();
  } else {
    return Errorf("%s.type: unknown action %q", where, type);
  }
  return a;
}

Result<ScriptRule> ParseScriptRuleObject(const json& o, const std::string& where) {
  HV_RETURN_IF_ERROR(CheckObjectKeys(o, {"name", "path", "method", "node", "nth", "after", "times", "action"}, where));
  ScriptRule r;
  HV_ASSIGN_OR_RETURN(r.name, ScriptString(o, "name", where, false));
  HV_ASSIGN_OR_RETURN(r.path, ScriptString(o, "path", where, false));
  if (!r.path.empty() && r.path.front() != '/') return Errorf("%s.path: %q does not start with \"/\"", where, r.path);
  HV_ASSIGN_OR_RETURN(r.method, ScriptString(o, "method", where, false));
  HV_ASSIGN_OR_RETURN(r.node, ScriptString(o, "node", where, false));
  if (!r.node.empty()) {
    key::NodePublic nk;
    key::MachinePublic mk;
    // UnmarshalText returns an error that is true on failure, so the rule is refused only when the
    // text is neither a node key nor a machine key.
    if (nk.UnmarshalText(r.node) && mk.UnmarshalText(r.node)) {
      return Errorf("%s.node: %q is no node or machine key", where, r.node);
    }
  }
  if (o.contains("nth")) {
    if (o.contains("after") || o.contains("times")) return Errorf("%s: \"nth\" goes without \"after\" and \"times\"", where);
    HV_ASSIGN_OR_RETURN(uint64_t nth, ScriptCount(o, "nth", where));
    if (nth == 0) return Errorf("%s.nth: counts from 1", where);
    // "nth" is short for a window of one: nth 3 becomes after 2 and times 1, so the rule fires on
    // its third match alone.
    r.after = nth - 1;
    r.times = 1;
  } else {
    // Both default to 0: fire from the first match on, with no limit on how often.
    HV_ASSIGN_OR_RETURN(r.after, ScriptCount(o, "after", where));
    HV_ASSIGN_OR_RETURN(r.times, ScriptCount(o, "times", where));
  }
  auto action = o.find("action");
  if (action == o.end()) return Errorf("%s: \"action\" is missing", where);
  HV_ASSIGN_OR_RETURN(r.action, ParseScriptAction(*action, where + ".action"));
  return r;
}

Result<json> ParseScriptJSON(std::string_view text, std::string_view what) {
  try {
    // Comments are allowed in scripts. The parser throws on bad input, and the catch turns that
    // into an Error, so no exception leaves this function.
    return json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/true);
  } catch (const json::exception& e) {
    return Errorf("%s: %s", what, std::string(e.what()));
  }
}

bool ScriptPathMatches(const std::string& pattern, const std::string& path) {
  if (pattern.empty()) return true;
  if (pattern.back() == '*') return path.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
  return pattern == path;
}

bool ScriptRuleMatches(const ScriptRule& r, const ScriptRequest& req) {
  if (!ScriptPathMatches(r.path, req.path)) return false;
  if (!r.method.empty() && r.method != req.method) return false;
  // The key is compared as text with both of the request's keys, so one "node" entry can name a
  // node or its machine.
  if (!r.node.empty() && r.node != req.node_key && r.node != req.machine_key) return false;
  return true;
}

}  // namespace

// Builds a stream message as a 4-byte little-endian length and what follows it. The lengths given
// are true for the two zstd kinds, so the client reads the whole frame and fails in decoding.
Result<std::string> RawStreamBytes(std::string_view kind) {
  std::string out;
  if (kind == "bad-length") {
    // A length of 268435457, one above the limit, with no body after it: the number alone has to
    // be refused.
    PutScriptLE32(out, kScriptMaxStreamMessage + 1);
  } else if (kind == "zero-length") {
    PutScriptLE32(out, 0);
  } else if (kind == "broken-zstd") {
    // The frame magic, then a header no decoder accepts.
    std::string frame;
    PutScriptLE32(frame, 0xFD2FB528);
    frame.append(12, '\xff');
    PutScriptLE32(out, static_cast<uint32_t>(frame.size()));
    out += frame;
  } else if (kind == "oversized") {
    // About 32 KiB on the wire that declare 1073741825 decoded bytes.
    const std::string frame = ZeroZstdFrame(kScriptMaxDecodedMessage + 1);
    PutScriptLE32(out, static_cast<uint32_t>(frame.size()));
    out += frame;
  } else {
    return Errorf("unknown raw kind %q", kind);
  }
  return out;
}

// Gives the body for each key answer; what is neither bare hex nor legacy-only falls through to
// the padded full answer.
std::string KeyAnswerBody(const ScriptAction& a, const key::MachinePublic& legacy, const key::MachinePublic& noise) {
  if (a.key_answer == KeyAnswer::kBareHex) {
    std::string out;
    for (uint8_t b : legacy.UntypedBytes()) out += Sprintf("%02x", b);
    return out;
  }
  // Written by hand so that the second key is absent, not present with a zero value.
  if (a.key_answer == KeyAnswer::kLegacyOnly) return "{\"legacyPublicKey\":\"" + legacy.String() + "\"}";
  corvcfg::OverTLSPublicKeyResponse r;
  r.LegacyPublicKey = legacy;
  r.PublicKey = noise;
  auto json_text = wire::Marshal(r);
  std::string out = json_text.ok() ? std::move(*json_text) : std::string("{}");
  // Valid JSON that only its size makes the client refuse.
  if (out.size() < a.key_answer_size) out.append(a.key_answer_size - out.size(), ' ');
  return out;
}

std::string HandshakeErrorBytes(std::string_view text) {
  // The cut keeps the size within the two length bytes, which go out high byte first: a text of
  // 300 bytes is sent as 03 01 2C and then the text.
  text = text.substr(0, kScriptMaxHandshakeMessage);
  std::string out;
  out.push_back('\x03');
  out.push_back(static_cast<char>(text.size() >> 8));
  out.push_back(static_cast<char>(text.size() & 0xff));
  out.append(text);
  return out;
}

Result<ScriptRule> ParseScriptRule(std::string_view text) {
  HV_ASSIGN_OR_RETURN(json doc, ParseScriptJSON(text, "script rule"));
  return ParseScriptRuleObject(doc, "rule");
}

Result<ScriptFile> ParseScriptFile(std::string_view text) {
  HV_ASSIGN_OR_RETURN(json doc, ParseScriptJSON(text, "script"));
  // Both keys are optional: a script without rules gives an empty list, and loading it removes the
  // rules in force.
  HV_RETURN_IF_ERROR(CheckObjectKeys(doc, {"record", "rules"}, "script"));
  ScriptFile f;
  if (auto rec = doc.find("record"); rec != doc.end()) {
    if (!rec->is_boolean()) return Error::New("script: \"record\" is not true or false");
    f.record = rec->get<bool>();
  }
  if (auto rules = doc.find("rules"); rules != doc.end()) {
    if (!rules->is_array()) return Error::New("script: \"rules\" is not a list");
    for (size_t i = 0; i < rules->size(); i++) {
      // The index goes into the error path, so a bad status in the second rule is reported under
      // rules[1].action.status.
      HV_ASSIGN_OR_RETURN(ScriptRule r, ParseScriptRuleObject((*rules)[i], Sprintf("rules[%d]", i)));
      f.rules.push_back(std::move(r));
    }
  }
  return f;
}

Error Script::LoadFile(const std::string& path) {
  HV_ASSIGN_OR_RETURN(std::string text, ReadConfigFile(path, "script"));
  // Parsed in full before Replace, so a file with a mistake leaves the current rules working.
  auto file = ParseScriptFile(text);
  if (!file.ok()) return Errorf("%s: %s", path, file.error().Message());
  Replace(std::move(*file));
  return Error();
}

void Script::Replace(ScriptFile file) {
  MutexLock l(mu_);
  rules_.clear();
  // Ids carry on from the last one used and are not handed out again, so an id kept from before
  // the swap cannot remove a new rule. Requests already recorded stay.
  for (ScriptRule& r : file.rules) rules_.push_back({.id = next_id_++, .rule = std::move(r)});
  record_ = file.record;
}

uint64_t Script::Add(ScriptRule rule) {
  MutexLock l(mu_);
  const uint64_t id = next_id_++;
  // Goes to the end, behind rules that may answer the same request first.
  rules_.push_back({.id = id, .rule = std::move(rule)});
  return id;
}

bool Script::Remove(uint64_t id) {
  MutexLock l(mu_);
  for (auto it = rules_.begin(); it != rules_.end(); ++it) {
    if (it->id == id) {
      rules_.erase(it);
      return true;
    }
  }
  return false;
}

void Script::Clear() {
  MutexLock l(mu_);
  // Recording and what it has collected are left as they are.
  rules_.clear();
}

std::vector<Script::Entry> Script::Rules() const {
  MutexLock l(mu_);
  std::vector<Entry> out;
  // Copies made under the lock, so the caller's list does not change as requests come in.
  for (const Held& h : rules_) out.push_back({h.id, h.rule, h.matched});
  return out;
}

// Records the request, then lets each rule that fits count it, and returns the first in order
// whose window is open; nothing when none is.
std::optional<ScriptMatch> Script::Match(const ScriptRequest& req) {
  MutexLock l(mu_);
  if (record_) {
    recorded_.push_back(req);
    recorded_bytes_ += req.body.size();
    // Drops the oldest until both limits hold. A body larger than the byte limit pushes out
    // everything, itself included, and the loop ends with an empty list and a total of 0.
    while (recorded_.size() > kMaxRecorded || recorded_bytes_ > kMaxRecordedBytes) {
      recorded_bytes_ -= recorded_.front().body.size();
      recorded_.pop_front();
    }
  }
  std::optional<ScriptMatch> out;
  for (Held& h : rules_) {
    if (!ScriptRuleMatches(h.rule, req)) continue;
    const uint64_t n = ++h.matched;
    // The loop goes on after a winner so that later rules still count the request. Two equal rules
    // with times 1 thus answer one request, not two: on the second, both counts are at 2. To
    // answer the second request, the other rule needs nth 2.
    if (out || n <= h.rule.after) continue;
    // With after 2 and times 3 the rule fires on matches 3, 4 and 5. n is above `after` here, so
    // the subtraction cannot wrap, while after + times could with large numbers.
    if (h.rule.times != 0 && n - h.rule.after > h.rule.times) continue;
    out = ScriptMatch{.rule_id = h.id, .rule_name = h.rule.name, .count = n, .action = h.rule.action};
  }
  return out;
}

void Script::SetRecording(bool on) {
  MutexLock l(mu_);
  // Switching off keeps what was recorded; ClearRecorded drops it.
  record_ = on;
}

std::vector<ScriptRequest> Script::Recorded() const {
  MutexLock l(mu_);
  return std::vector<ScriptRequest>(recorded_.begin(), recorded_.end());
}

void Script::ClearRecorded() {
  MutexLock l(mu_);
  recorded_.clear();
  // The total must go back with the list, or Match would drop new requests for bytes no longer
  // held.
  recorded_bytes_ = 0;
}

}  // namespace halvern::devcontrol
