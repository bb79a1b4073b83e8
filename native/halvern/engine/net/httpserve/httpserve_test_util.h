// File: net/httpserve/httpserve_test_util.h
//
// Runs curl against a local server and splits its answer, for tests that
// check handlers through a real HTTP client.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "net/netio/conn.h"

#include "base/ascii.h"

namespace halvern::httpserve {

struct CurlReply {
  int code = 0;  // 0: curl failed or printed no response
  std::map<std::string, std::vector<std::string>> headers;  // lower-case names
  std::string body;

  // The first value, or "<none>".
  std::string Header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "<none>" : it->second.front();
  }
};

inline bool HaveCurl() { return std::system("command -v curl >/dev/null 2>&1") == 0; }

// GET http://<addr><path> with extra curl arguments (each single-quoted, so
// they must not hold a quote).
inline CurlReply Curl(const netio::Addr& addr, const std::string& path, const std::vector<std::string>& args = {}) {
  std::string cmd = "curl -sS -i --path-as-is --max-time 60";
  for (const std::string& a : args) cmd += " '" + a + "'";
  cmd += " 'http://" + addr.String() + path + "'";
  CurlReply r;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return r;
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof(buf), p)) > 0;) out.append(buf, n);
  if (pclose(p) != 0) return r;
  const size_t end = out.find("\r\n\r\n");
  if (end == std::string::npos || end < 12) return r;
  r.body = out.substr(end + 4);
  std::string_view head(out.data(), end);
  r.code = std::atoi(std::string(head.substr(9, 3)).c_str());
  for (size_t nl; (nl = head.find("\r\n")) != std::string_view::npos;) {
    head.remove_prefix(nl + 2);
    const std::string_view line = head.substr(0, head.find("\r\n"));
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string name = ascii::Lower(line.substr(0, colon));
    const std::string_view value = ascii::TrimLeft(line.substr(colon + 1), " ");
    r.headers[name].emplace_back(value);
  }
  return r;
}

}  // namespace halvern::httpserve
