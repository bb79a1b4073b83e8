// The engine state directory and what the bridge keeps in it besides the
// engine's own state: the last mesh addresses and the profile's host name.
#include "halvern/bridge/engine_state_files.h"

#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/sprintf.h"

namespace halvern::bridge {

namespace {

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream ss;
  ss << f.rdbuf();
  *out = ss.str();
  return true;
}

std::optional<std::string> Base64Decode(std::string_view in) {
  static constexpr std::string_view kAlpha = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  size_t pad = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    if (c == '=') {
      if (i + 2 < in.size()) return std::nullopt;
      ++pad;
      continue;
    }
    if (pad > 0) return std::nullopt;
    const size_t v = kAlpha.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xff));
    }
  }
  return out;
}

std::optional<std::string> DecodeEntry(const nlohmann::json& obj, const std::string& key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return Base64Decode(it->get<std::string>());
}

}  // namespace

Result<std::string> ResolveStateDir(const std::string& state_dir,
                                    const std::function<Result<std::string>()>& user_config_dir) {
  if (!state_dir.empty()) return state_dir + "/state";
  std::string base;
  if (user_config_dir) {
    Result<std::string> r = user_config_dir();
    if (!r.ok()) return Errorf("resolve state dir: %w", r.error());
    base = *r;
  } else if (const char* x = std::getenv("XDG_CONFIG_HOME"); x != nullptr && x[0] == '/') {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') {
    base = std::string(h) + "/.config";
  } else {
    return Errorf("resolve state dir: %w", Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined"));
  }
  return base + "/velmora/state";
}

std::pair<std::string, std::string> ReadCache(const std::string& engine_dir) {
  std::string text;
  if (!ReadFile(engine_dir + "/velmora.cache.json", &text)) return {};
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return {};
  auto get = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return {get("ipv4"), get("ipv6")};
}

Error WriteCache(const std::string& engine_dir, const std::string& ipv4, const std::string& ipv6) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!ipv4.empty()) j["ipv4"] = ipv4;
  if (!ipv6.empty()) j["ipv6"] = ipv6;
  const std::string path = engine_dir + "/velmora.cache.json";
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return Errorf("write cache: %s", std::strerror(errno));
  ::fchmod(::fileno(f), 0600);
  const std::string data = j.dump();
  const bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size();
  if (std::fclose(f) != 0 || !ok) {
    ::unlink(tmp.c_str());
    return Error::New("write cache: short write");
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Errorf("write cache: %s", std::strerror(errno));
  }
  return {};
}

std::string CachedIPsJSON(const std::string& state_dir) {
  std::pair<std::string, std::string> ips;
  if (Result<std::string> dir = ResolveStateDir(state_dir); dir.ok()) ips = ReadCache(*dir);
  nlohmann::ordered_json j;
  j["ipv4"] = ips.first;
  j["ipv6"] = ips.second;
  return j.dump();
}

std::string PersistedProfileHostname(const std::string& engine_dir) {
  std::string text;
  if (!ReadFile(engine_dir + "/corvaned.state", &text)) return "";
  nlohmann::json obj = nlohmann::json::parse(text, nullptr, false);
  if (!obj.is_object()) return "";
  std::string key = DecodeEntry(obj, "_current-profile").value_or("");
  if (key.empty() || !obj.contains(key)) {
    key.clear();
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (it.key().starts_with("profile-")) {
        key = it.key();
        break;
      }
    }
  }
  if (key.empty()) return "";
  std::optional<std::string> prefs = DecodeEntry(obj, key);
  if (!prefs) return "";
  nlohmann::json p = nlohmann::json::parse(*prefs, nullptr, false);
  if (!p.is_object()) return "";
  auto it = p.find("Hostname");
  return it != p.end() && it->is_string() ? it->get<std::string>() : "";
}

std::string DefaultHostname(const std::function<std::string()>& os_hostname, Time now) {
  std::string h;
  if (os_hostname) {
    h = os_hostname();
  } else {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) == 0) h = buf;
  }
  if (!h.empty()) return h;
  return Sprintf("velmora-%d", now.Unix());
}

}  // namespace halvern::bridge
