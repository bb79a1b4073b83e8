#include "host/halvern/proxy_bypass.h"

#include <algorithm>
#include <sstream>

#include "base/ascii.h"
#include "host/shared/tool_runner.h"

namespace velmora::core {
namespace {

constexpr const char* kSchema = "org.gnome.system.proxy";
constexpr const char* kKey = "ignore-hosts";
constexpr const char* kService = "Desktop";

std::string_view Trimmed(std::string_view s) { return halvern::ascii::Trim(s, " \t"); }

// One quoted string at the front of s; s then starts after it.
std::optional<std::string> QuotedString(std::string_view& s) {
  if (s.empty() || (s[0] != '\'' && s[0] != '"')) return std::nullopt;
  const char quote = s[0];
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    if (c == quote) {
      s.remove_prefix(i + 1);
      return out;
    }
    if (c != '\\') {
      out += c;
      continue;
    }
    if (++i == s.size()) return std::nullopt;
    switch (s[i]) {
      case '\\': case '\'': case '"': out += s[i]; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      default: return std::nullopt;  // a form no ignore-hosts entry needs
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> ParseGVariantStrings(std::string_view text) {
  std::string_view s = Trimmed(text);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s = Trimmed(s.substr(0, s.size() - 1));
  if (s.substr(0, 4) == "@as ") s = Trimmed(s.substr(4));
  if (s.size() < 2 || s.front() != '[' || s.back() != ']') return std::nullopt;
  s = Trimmed(s.substr(1, s.size() - 2));
  std::vector<std::string> out;
  while (!s.empty()) {
    std::optional<std::string> item = QuotedString(s);
    if (!item) return std::nullopt;
    out.push_back(std::move(*item));
    s = Trimmed(s);
    if (s.empty()) break;
    if (s[0] != ',') return std::nullopt;
    s = Trimmed(s.substr(1));
    if (s.empty()) return std::nullopt;  // a trailing comma
  }
  return out;
}

std::string GVariantStrings(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += '\'';
    for (char c : items[i]) {
      if (c == '\'' || c == '\\') out += '\\';
      if (c == '\n') out += "\\n";
      else if (c == '\t') out += "\\t";
      else out += c;
    }
    out += '\'';
  }
  return out + "]";
}

bool MergeBypass(std::vector<std::string>& list, const std::vector<std::string>& prefixes) {
  bool changed = false;
  for (const std::string& raw : prefixes) {
    const std::string p(Trimmed(raw));
    if (p.find('/') == std::string::npos || std::find(list.begin(), list.end(), p) != list.end()) continue;
    list.push_back(p);
    changed = true;
  }
  return changed;
}

void ConfigureProxyBypass(const std::vector<std::string>& prefixes, const ProxyBypassOptions& opts) {
  const auto log = [&](const std::string& l) {
    if (opts.log) opts.log(l);
  };
  std::optional<std::string> schemas = helper::RunForStdout({opts.gsettings, {"list-schemas"}});
  if (!schemas) return;
  std::istringstream lines(*schemas);
  bool found = false;
  for (std::string line; !found && std::getline(lines, line);) found = Trimmed(line) == kSchema;
  if (!found) return;

  // Only a read that succeeded is a list to extend: writing after a failed
  // read would replace the user's entries with ours.
  std::optional<std::string> read = helper::RunForStdout({opts.gsettings, {"get", kSchema, kKey}});
  std::optional<std::vector<std::string>> list = read ? ParseGVariantStrings(*read) : std::nullopt;
  if (!list) {
    log(std::string("configureProxyBypass: cannot read the ") + kService + " bypass list; left as it is");
    return;
  }
  if (!MergeBypass(*list, prefixes)) return;
  helper::CapturedRun write = helper::RunCaptured({opts.gsettings, {"set", kSchema, kKey, GVariantStrings(*list)}});
  if (write.exit == 0) {
    log(std::string("configureProxyBypass: updated ") + kService + " bypass list");
  } else {
    log(std::string("configureProxyBypass: fail for ") + kService + " exit=" + std::to_string(write.exit) + ": " +
        write.output.value_or(""));
  }
}

}  // namespace velmora::core
