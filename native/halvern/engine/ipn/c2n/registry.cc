#include <map>
#include <set>

#include "base/check.h"
#include "base/mutex.h"
#include "base/sprintf.h"
#include "ipn/c2n/c2n.h"
#include "qvtime/duration.h"

namespace halvern::c2n {

namespace {

struct methodAndPath {
  std::string method;  // empty: any method
  std::string path;
  auto operator<=>(const methodAndPath&) const = default;
};

// Written during start-up only; the lock keeps a late registration safe.
struct registry {
  Mutex mu;
  std::map<methodAndPath, Handler> c2nHandlers HV_GUARDED_BY(mu);
  std::set<std::string, std::less<>> c2nHandlerPaths HV_GUARDED_BY(mu);
};

registry& reg() {
  static registry& r = *new registry();
  return r;
}

methodAndPath splitPattern(std::string_view pattern) {
  const size_t sp = pattern.find(' ');
  if (sp == std::string_view::npos) return {"", std::string(pattern)};
  return {std::string(pattern.substr(0, sp)), std::string(pattern.substr(sp + 1))};
}

Handler find(const methodAndPath& k) {
  registry& r = reg();
  MutexLock l(r.mu);
  auto it = r.c2nHandlers.find(k);
  return it == r.c2nHandlers.end() ? Handler() : it->second;
}

}  // namespace

void RegisterC2N(std::string_view pattern, Handler fn) {
  methodAndPath k = splitPattern(pattern);
  registry& r = reg();
  MutexLock l(r.mu);
  if (!r.c2nHandlers.emplace(k, std::move(fn)).second) Fatal(Sprintf("c2n: duplicate handler for %q", pattern));
  r.c2nHandlerPaths.insert(k.path);
}

Handler LookupC2N(std::string_view pattern) { return find(splitPattern(pattern)); }

void Dispatch(Backend& b, httpapi::ResponseWriter& w, const httpapi::Request& r) {
  // The registry is keyed by the unescaped path, as the server writes it.
  Result<std::string> path = httpapi::PathUnescape(r.path);
  const std::string p = path.ok() ? *path : r.path;
  if (Handler h = find({r.method, p})) return h(b, w, r);
  if (Handler h = find({"", p})) return h(b, w, r);
  bool known;
  {
    registry& g = reg();
    MutexLock l(g.mu);
    known = g.c2nHandlerPaths.contains(p);
  }
  if (known) return httpapi::Error(w, "bad method", 405);
  httpapi::Error(w, "unknown c2n path", 400);
}

void writeJSONText(httpapi::ResponseWriter& w, std::string_view js) {
  w.Header().Set("Content-Type", "application/json");
  std::string out(js);
  out += '\n';
  w.Write(out);
}

Duration handlerTimeout(std::string_view header) {
  if (header.empty()) return 60 * kSecond;
  Result<Duration> d = qvtime::ParseDuration(header);
  return d.ok() ? *d : Duration(0);
}

Result<std::string> readBody(const httpapi::Request& r, size_t limit) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    Result<size_t> n = r.body->Read(buf);
    if (!n.ok()) {
      if (Is(n.error(), netio::ErrEOF())) return out;
      return n.error();
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
    if (out.size() > limit) return Errorf("request body too large: limit %d bytes", limit);
  }
}

std::vector<std::string> formValues(const httpapi::Request& r, std::string_view key) {
  // FormValue decodes one value; each pair is handed to it alone.
  const auto unescape = [](std::string_view s) {
    httpapi::Request q;
    q.raw_query = "k=" + std::string(s);
    return q.FormValue("k");
  };
  std::vector<std::string> out;
  const auto collect = [&](std::string_view query) {
    while (!query.empty()) {
      const size_t amp = query.find('&');
      const std::string_view part = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
      if (part.empty()) continue;
      const size_t eq = part.find('=');
      if (unescape(part.substr(0, eq)) != key) continue;
      out.push_back(eq == std::string_view::npos ? std::string() : unescape(part.substr(eq + 1)));
    }
  };
  collect(r.raw_query);
  if ((r.method == "POST" || r.method == "PUT" || r.method == "PATCH") &&
      r.header.Get("Content-Type").starts_with("application/x-www-form-urlencoded")) {
    // A body that cannot be read counts as no form.
    Result<std::string> body = readBody(r, 10 << 20);
    if (body.ok()) collect(*body);
  }
  return out;
}

}  // namespace halvern::c2n
