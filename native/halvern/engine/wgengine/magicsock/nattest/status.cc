/*
 * Picks values out of a node's JSON status by substring search, without a parser. The number and
 * trusted-path lookups both go through the one field lookup, so they share its rule that the value
 * starts right after the key's colon.
 */
#include "wgengine/magicsock/nattest/status.h"

#include <fstream>
#include <sstream>

namespace halvern::magicsock::nattest {

std::string ReadWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Field(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  size_t at = json.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  // An unquoted value runs to the next comma or closing brace: in {"n":12,"m":3} the field n gives
  // 12.
  if (json[at] != '"') return json.substr(at, json.find_first_of(",}", at) - at);
  return json.substr(at + 1, json.find('"', at + 1) - at - 1);
}

int64_t Metric(const std::string& json, const std::string& name) {
  const std::string v = Field(json, name);
  // Only an absent or empty field gives -1; text that does not start as a number makes stoll
  // throw.
  return v.empty() ? -1 : std::stoll(v);
}

std::vector<std::string> AdvertisedEndpoints(const std::string& status) {
  std::vector<std::string> eps;
  const std::string key = "\"Endpoints\":[";
  size_t at = status.find(key);
  if (at == std::string::npos) return eps;
  const size_t end = status.find(']', at);
  for (at += key.size(); at < end;) {
    const size_t open = status.find('"', at);
    // npos is the largest size_t, so finding no further quote ends the loop here too.
    if (open >= end) break;
    const size_t close = status.find('"', open + 1);
    eps.push_back(status.substr(open + 1, close - open - 1));
    at = close + 1;
  }
  return eps;
}

std::string TrustedPath(const std::string& status) {
  return Field(status, "Trusted") == "true" ? Field(status, "BestAddr") : "";
}

}  // namespace halvern::magicsock::nattest
