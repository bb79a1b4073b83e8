/*
 * Dispatches local HTTP requests to functions kept in a process-wide route table. Register fills
 * the table, the Handler constructor freezes it, and ServeHTTP then checks each request, sets the
 * common headers, asks handlerForPath for the function and calls it. Lookups take no lock, so
 * registration has to be finished before serving starts.
 */
#include "ipn/localapi/localapi.h"

#include <atomic>
#include <map>
#include <string>

#include "base/check.h"
#include "types/wire/json.h"
#include "util/clientmetric/clientmetric.h"
#include "version/version.h"

namespace halvern::localapi {

namespace {

struct Route {
  LocalAPIHandler fn;
  bool forwardable = false;
};

// std::less<> lets find take a string_view without building a std::string. The map is never
// deleted, so lookups still work during static destruction.
std::map<std::string, Route, std::less<>>& Table() {
  static auto* t = new std::map<std::string, Route, std::less<>>();
  return *t;
}

// Set once the first Handler exists; the table is read without a lock from
// then on, so it must not change.
std::atomic<bool>& TableFrozen() {
  static std::atomic<bool> frozen{false};
  return frozen;
}

constexpr std::string_view kPrefix = "/localapi/v0/";

}  // namespace

clientmetric::Metric* MetricInvalidRequests() {
  static clientmetric::Metric* m = clientmetric::NewCounter("localapi_invalid_requests");
  return m;
}
clientmetric::Metric* MetricDebugMetricsCalls() {
  static clientmetric::Metric* m = clientmetric::NewCounter("localapi_debugmetric_requests");
  return m;
}
clientmetric::Metric* MetricUserMetricsCalls() {
  static clientmetric::Metric* m = clientmetric::NewCounter("localapi_usermetric_requests");
  return m;
}
clientmetric::Metric* MetricBugReportRequests() {
  static clientmetric::Metric* m = clientmetric::NewCounter("localapi_bugreport_requests");
  return m;
}

void Register(std::string_view name, LocalAPIHandler fn, bool forwardable) {
  // Neither this check nor the insert below takes a lock, so registrations must not run
  // concurrently.
  if (Table().contains(name) || TableFrozen().load()) {
    Fatal("duplicate LocalAPI handler registration: " + std::string(name));
  }
  Table().emplace(std::string(name), Route{std::move(fn), forwardable});
}

bool IsForwardable(std::string_view name) {
  // Looks up the registered name itself: for the route "files/", "files/" can give true but
  // "files/x" gives false.
  auto it = Table().find(name);
  return it != Table().end() && it->second.forwardable;
}

void WriteErrorJSON(httpapi::ResponseWriter& w, const Error& err) {
  wire::Writer jw;
  jw.BeginObject();
  jw.Key("error");
  jw.String(err ? err.Message() : "unexpected nil error");
  jw.EndObject();
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(500);
  w.Write(jw.Take() + "\n");
}

Handler::Handler() : clock_(std::make_shared<qvtime::StdClock>()) {
  // The counters exist from the first server on, even before any request.
  MetricInvalidRequests();
  MetricDebugMetricsCalls();
  MetricUserMetricsCalls();
  MetricBugReportRequests();
  TableFrozen().store(true);
}

bool validHost(std::string_view host) { return host.empty() || host == "local-corvaned.sock"; }

std::tuple<LocalAPIHandler, std::string, bool> handlerForPath(std::string_view path) {
  if (path == "/") {
    return {[](Handler&, httpapi::ResponseWriter& w, const httpapi::Request&) {
              w.WriteHeader(200);
              w.Write("corvaned\n");
            },
            "/", true};
  }
  if (!path.starts_with(kPrefix)) return {nullptr, "", false};
  std::string_view name = path.substr(kPrefix.size());
  if (auto it = Table().find(name); it != Table().end()) {
    return {it->second.fn, std::string(kPrefix) + std::string(name), true};
  }
  // With "files/" registered, "/localapi/v0/files/a/b" leaves the name "files/a/b"; the exact
  // lookup misses, the cut after the first slash gives "files/", and that route matches. Only the
  // first slash counts, so this step cannot find a prefix such as "a/b/".
  if (size_t slash = name.find('/'); slash != std::string_view::npos) {
    std::string_view prefix = name.substr(0, slash + 1);
    if (auto it = Table().find(prefix); it != Table().end()) {
      return {it->second.fn, std::string(kPrefix) + std::string(prefix), true};
    }
  }
  return {nullptr, "", false};
}

void Handler::ServeHTTP(httpapi::ResponseWriter& w, const httpapi::Request& r) {
  if (!b_) {
    httpapi::Error(w, "server has no local backend", 500);
    return;
  }
  // Browsers add Referer or Origin to requests made by web pages, so either header, or another
  // host name, ends the request before routing.
  if (!r.header.Get("Referer").empty() || !r.header.Get("Origin").empty() || !validHost(r.host)) {
    MetricInvalidRequests()->Add(1);
    httpapi::Error(w, "invalid localapi request", 403);
    return;
  }
  // Set before routing, so the 404 answer carries these headers too.
  httpapi::Header& hdr = w.Header();
  hdr.Set("Corvane-Version", version::Long());
  hdr.Set("Corvane-Cap", "148");
  hdr.Set("Content-Security-Policy",
          "default-src 'none'; frame-ancestors 'none'; script-src 'none'; script-src-elem 'none'; "
          "script-src-attr 'none'");
  hdr.Set("X-Frame-Options", "DENY");
  hdr.Set("X-Content-Type-Options", "nosniff");

  // A named local lives until the handler has returned; an unnamed temporary would be destroyed at
  // the end of this statement.
  const DeadlockCheckDone check = b_->CheckDeadlocks();

  auto [fn, route, ok] = handlerForPath(r.path);
  if (!ok) {
    httpapi::Error(w, "404 page not found", 404);
    return;
  }
  if (r.method != "GET" && r.method != "HEAD" && r.method != "OPTIONS") {
    // Logs the matched route, so "/localapi/v0/files/x" appears as "/localapi/v0/files/" without
    // its tail.
    Logf("localapi: [%s] %s", r.method, route);
  }
  fn(*this, w, r);
}

}  // namespace halvern::localapi
