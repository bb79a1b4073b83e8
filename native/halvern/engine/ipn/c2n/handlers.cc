// The core control-to-node handlers: echo, log flush, the debug routes.
#include <charconv>
#include <mutex>

#include "base/sprintf.h"
#include "ipn/c2n/c2n.h"
#include "types/wire/codec.h"
#include "util/clientmetric/clientmetric.h"
#include "util/tasks/scrub.h"

namespace halvern::c2n {

namespace {

constexpr size_t kMaxC2NBody = 16 << 20;

// An integer form value; nullopt when absent or not a decimal integer.
std::optional<int64_t> intFormValue(const httpapi::Request& r, std::string_view key) {
  const std::string v = r.FormValue(key);
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

void handleC2NEcho(Backend&, httpapi::ResponseWriter& w, const httpapi::Request& r) {
  Result<std::string> body = readBody(r, kMaxC2NBody);
  if (!body.ok()) return httpapi::Error(w, body.error().Message(), 400);
  w.WriteHeader(200);
  w.Write(*body);
}

void handleC2NLogtailFlush(Backend& b, httpapi::ResponseWriter& w, const httpapi::Request&) {
  if (!b.HasLogFlusher()) return httpapi::Error(w, "no log flusher wired up", 500);
  b.TryFlushLogs();
  w.WriteHeader(204);
}

void handleC2NSockStats(Backend&, httpapi::ResponseWriter& w, const httpapi::Request&) {
  httpapi::Error(w, "no sockstatLogger", 500);
}

// This build keeps no runtime profiles.
void handleC2NPprof(Backend&, httpapi::ResponseWriter& w, const httpapi::Request&) {
  w.Header().Set("X-Content-Type-Options", "nosniff");
  httpapi::Error(w, "Unknown profile", 404);
}

void handleC2NGoroutines(Backend&, httpapi::ResponseWriter& w, const httpapi::Request&) {
  w.Header().Set("Content-Type", "text/plain");
  w.Write(tasks::ScrubbedGoroutineDump(true));
}

void handleC2NDebugPrefs(Backend& b, httpapi::ResponseWriter& w, const httpapi::Request&) {
  Result<std::string> js = wire::Marshal(b.Prefs());
  if (!js.ok()) return httpapi::Error(w, js.error().Message(), 500);
  writeJSONText(w, *js);
}

void handleC2NDebugMetrics(Backend&, httpapi::ResponseWriter& w, const httpapi::Request&) {
  w.Header().Set("Content-Type", "text/plain");
  std::string out;
  clientmetric::WritePrometheusExpositionFormat(out);
  w.Write(out);
}

void handleC2NDebugComponentLogging(Backend& b, httpapi::ResponseWriter& w, const httpapi::Request& r) {
  const std::string component = r.FormValue("component");
  int64_t secs = intFormValue(r, "secs").value_or(0);
  if (secs == 0) secs = -1;
  const Time until = b.Clock()->Now().Add(secs * kSecond);
  const Error err = b.SetComponentDebugLogging(component, until);
  wire::Writer jw;
  jw.BeginObject();
  if (err) {
    jw.Key("Error");
    jw.String(err.Message());
  }
  jw.EndObject();
  writeJSONText(w, jw.Take());
}

void handleC2NDebugHealth(Backend& b, httpapi::ResponseWriter& w, const httpapi::Request&) {
  const std::optional<health::State> st = b.HealthTrackerState();
  writeJSONText(w, st ? health::MarshalState(*st) : "null");
}

// The JSON of a copy of nm with the named fields cleared; unknown names are
// logged and skipped.
Result<std::string> encodeWithOmits(Backend& b, const netmap::NetworkMap& nm, const wire::List<std::string>& omit) {
  netmap::NetworkMap copy = nm;
  if (omit) {
    for (const std::string& f : *omit) {
      if (!clearNetmapField(copy, f)) b.Logf()("c2n: /debug/netmap: unknown field %q in omitFields", f);
    }
  }
  return wire::Marshal(copy);
}

void handleC2NDebugNetMap(Backend& b, httpapi::ResponseWriter& w, const httpapi::Request& r) {
  if (r.method != "GET" && r.method != "POST") return httpapi::Error(w, "method not allowed", 405);
  b.Logf()("c2n: %s /debug/netmap received", r.method);
  corvcfg::C2NDebugNetmapRequest req;
  corvcfg::C2NDebugNetmapResponse res;
  if (r.method == "POST") {
    Result<std::string> body = readBody(r, kMaxC2NBody);
    Error err = body.ok() ? wire::Unmarshal(*body, &req) : body.error();
    if (err) return httpapi::Error(w, Sprintf("failed to decode request body: %v", err), 400);
    if (req.Candidate) {
      Result<std::shared_ptr<const netmap::NetworkMap>> cand = b.NetmapFromMapResponseForDebug(r.ctx, *req.Candidate);
      if (!cand.ok()) return httpapi::Error(w, Sprintf("failed to convert candidate MapResponse: %v", cand.error()), 400);
      Result<std::string> js = encodeWithOmits(b, **cand, req.OmitFields);
      if (!js.ok()) return httpapi::Error(w, Sprintf("failed to marshal candidate netmap: %v", js.error()), 500);
      res.Candidate = corvcfg::RawMessage(*js);
    }
  }
  if (std::shared_ptr<const netmap::NetworkMap> nm = b.NetMapWithPeers()) {
    Result<std::string> js = encodeWithOmits(b, *nm, req.OmitFields);
    if (!js.ok()) return httpapi::Error(w, Sprintf("failed to marshal current netmap: %v", js.error()), 500);
    res.Current = corvcfg::RawMessage(*js);
  }
  Result<std::string> js = wire::Marshal(res);
  if (!js.ok()) return httpapi::Error(w, js.error().Message(), 500);
  writeJSONText(w, *js);
}

}  // namespace

void RegisterCoreHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterC2N("/echo", handleC2NEcho);
    RegisterC2N("POST /logtail/flush", handleC2NLogtailFlush);
    RegisterC2N("POST /sockstats", handleC2NSockStats);
    RegisterC2N("/debug/pprof/heap", handleC2NPprof);
    RegisterC2N("/debug/pprof/allocs", handleC2NPprof);
    RegisterC2N("/debug/goroutines", handleC2NGoroutines);
    RegisterC2N("/debug/prefs", handleC2NDebugPrefs);
    RegisterC2N("/debug/metrics", handleC2NDebugMetrics);
    RegisterC2N("/debug/component-logging", handleC2NDebugComponentLogging);
    RegisterC2N("/debug/logheap", handleC2NPprof);
    RegisterC2N("/debug/netmap", handleC2NDebugNetMap);
    RegisterC2N("/debug/health", handleC2NDebugHealth);
  });
}

}  // namespace halvern::c2n
