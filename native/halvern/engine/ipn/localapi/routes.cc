// The core routes: life cycle, notifications and diagnostics.
#include <cerrno>
#include <charconv>
#include <ctime>
#include <optional>
#include <string>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "corvcfg/messages.h"
#include "envknob/envknob.h"
#include "hostinfo/hostinfo.h"
#include "ipn/localapi/localapi.h"
#include "ipn/localapi/localapi_internal.h"
#include "logtail/taps.h"
#include "net/netio/conn.h"
#include "net/netio/fd.h"
#include "runtime/chan.h"
#include "types/apitype/apitype.h"
#include "types/wire/codec.h"
#include "types/wire/json.h"
#include "util/rands/rands.h"
#include "util/tasks/scrub.h"

namespace halvern::localapi {

namespace {

using httpapi::ResponseWriter;
using Req = httpapi::Request;

// Limit handed to ReadBody by the routes here that take JSON: 4 << 20 is 4194304 bytes. A body of
// exactly that size is accepted, one byte more is refused.
constexpr size_t kMaxJSONBody = 4 << 20;
// Longest text, in bytes, that serveGoroutines sends. The GoroutinesAndMetrics test repeats the
// number, so the two have to change together.
constexpr size_t kGoroutineDumpMax = 2097152;
// Goes out as CapVersion in the id-token request. The IDToken test looks for this number in the
// JSON sent, so it has to follow any change here.
constexpr int kCapVersion = 148;

// {"Error": text}, the key left out when text is empty.
std::string ResJSON(std::string_view text) {
  // The text "x" gives {"Error":"x"} and an empty text gives {}, which is how serveCheckPrefs
  // reports preferences that pass. The trailing newline is left to the callers.
  wire::Writer jw;
  jw.BeginObject();
  if (!text.empty()) {
    jw.Key("Error");
    jw.String(text);
  }
  jw.EndObject();
  return jw.Take();
}

// Marshals before it touches the response, so that a failed encoding can still be answered with a
// 500. Once WriteHeader has run the status can no longer change.
template <typename T>
void WriteIndented(ResponseWriter& w, const T& v, int status = 200) {
  Result<std::string> js = wire::Marshal(v);
  if (!js.ok()) {
    httpapi::Error(w, "JSON encoding error", 500);
    return;
  }
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  w.Write(IndentTabs(*js) + "\n");
}

// Unlike ResJSON this keeps its key when there is no error, so a passed check reads
// {"Warning":""}. A failed check sets no error status either: the request itself worked, and the
// caller has to look at the text.
void WriteCheckResult(ResponseWriter& w, const Error& err) {
  wire::Writer jw;
  jw.BeginObject();
  jw.Key("Warning");
  jw.String(err ? err.Message() : "");
  jw.EndObject();
  w.Header().Set("Content-Type", "application/json");
  w.Write(jw.Take() + "\n");
}

void serveStatus(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitRead) return httpapi::Error(w, "status access denied", 403);
  w.Header().Set("Content-Type", "application/json");
  ipnstate::StatusBuilder sb;
  // Peers are included unless the query clearly says no: "peers=0" gives false, while a missing
  // value or "peers=abc" falls back to true. WantPeers has to be set before UpdateStatus, which
  // gets its instructions through the builder.
  sb.WantPeers = ParseBoolOr(r.FormValue("peers"), true);
  h.LocalBackend()->UpdateStatus(sb);
  WriteIndented(w, *sb.Status());
}

// Shared by the read and the edit paths of servePrefs, so both answer in the same form. A view
// that is not valid is sent as the JSON literal null, not as an error.
void WritePrefs(ResponseWriter& w, const ipn::PrefsView& p) {
  std::string js = "null";
  if (p.Valid()) {
    Result<std::string> m = wire::Marshal(*p.get());
    if (!m.ok()) return httpapi::Error(w, m.error().Message(), 500);
    js = *m;
  }
  w.Header().Set("Content-Type", "application/json");
  w.Write(IndentTabs(js) + "\n");
}

// Reading needs PermitRead; PATCH needs PermitRead and PermitWrite. The method is checked between
// the two, so a caller with read access who sends POST gets 405 whether or not it may write.
void servePrefs(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitRead) return httpapi::Error(w, "prefs access denied", 403);
  if (r.method == "GET" || r.method == "HEAD") return WritePrefs(w, h.LocalBackend()->Prefs());
  if (r.method != "PATCH") return httpapi::Error(w, "unsupported method", 405);
  if (!h.PermitWrite) return httpapi::Error(w, "prefs write access denied", 403);
  Result<std::string> body = ReadBody(r, kMaxJSONBody);
  if (!body.ok()) return httpapi::Error(w, body.error().Message(), 400);
  ipn::MaskedPrefs mp;
  // A patch that does not parse returns here, before the first backend call, so malformed input
  // cannot change the preferences.
  if (Error err = wire::Unmarshal(*body, &mp)) return httpapi::Error(w, err.Message(), 400);
  // Has to succeed before the edit is tried: on failure the return skips EditPrefsAs. It answers
  // 500, whereas a refusal by EditPrefsAs is blamed on the request and answers 400. Both carry the
  // {"Error": ...} form instead of plain text.
  if (Error err = h.LocalBackend()->MaybeClearAppConnector(mp)) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(500);
    w.Write(ResJSON(err.Message()) + "\n");
    return;
  }
  // A handler without an Actor edits as ipnauth::Self(). The login and logout routes differ: they
  // pass h.Actor on as it is, null included.
  const ipnauth::Actor& actor = h.Actor ? *h.Actor : ipnauth::Self();
  Result<ipn::PrefsView> p = h.LocalBackend()->EditPrefsAs(mp, actor);
  if (!p.ok()) {
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(400);
    w.Write(ResJSON(p.error().Message()) + "\n");
    return;
  }
  // Answers with the view the edit returned. Asking Prefs() again could show a later edit by
  // somebody else.
  WritePrefs(w, *p);
}

// Tests a complete set of preferences without applying it. A refusal by the backend is a normal
// answer, sent with status 200 and the reason under "Error"; 400 is kept for a body that cannot be
// read or parsed.
void serveCheckPrefs(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "checkprefs access denied", 403);
  if (r.method != "POST") return httpapi::Error(w, "unsupported method", 405);
  Result<std::string> body = ReadBody(r, kMaxJSONBody);
  ipn::Prefs p;
  // The order of the two conditions matters: *body may be used only when reading succeeded, and ||
  // stops before Unmarshal otherwise. Unmarshal returns an Error, which counts as true on failure.
  if (!body.ok() || wire::Unmarshal(*body, &p)) return httpapi::Error(w, "invalid JSON body", 400);
  Error err = h.LocalBackend()->CheckPrefs(p);
  w.Header().Set("Content-Type", "application/json");
  w.Write(ResJSON(err ? err.Message() : "") + "\n");
}

// The start options: "FrontendLogID", "UpdatePrefs" (preferences or null)
// and "AuthKey".
Error DecodeStartOptions(std::string_view js, ipn::Options* opts) {
  wire::Reader rd(js);
  // Results of the single Decode calls are not looked at; the outcome of the whole parse is taken
  // from rd.Finish(). On an error opts may already hold some fields, so the caller must not use it
  // then.
  rd.ReadObject([&](std::string_view key) {
    if (key == "FrontendLogID") {
      wire::Decode(rd, &opts->FrontendLogID);
    } else if (key == "AuthKey") {
      wire::Decode(rd, &opts->AuthKey);
    } else if (key == "UpdatePrefs") {
      wire::Decode(rd, &opts->UpdatePrefs);
    } else {
      // The value of an unknown key still has to be consumed, or the reader would stand on it when
      // the next key is due. Unknown keys are therefore ignored, not refused.
      rd.Skip();
    }
  });
  return rd.Finish();
}

// Checks run from cheap to costly: permission, method, body, JSON, state store, and last the start
// itself. Success is a 204 with no body.
void serveStart(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "access denied", 403);
  if (r.method != "POST") return httpapi::Error(w, "want POST", 400);
  Result<std::string> body = ReadBody(r, kMaxJSONBody);
  if (!body.ok()) return httpapi::Error(w, body.error().Message(), 400);
  ipn::Options opts;
  if (Error err = DecodeStartOptions(*body, &opts)) return httpapi::Error(w, err.Message(), 400);
  // Asked after the body has been parsed, so malformed JSON gets its 400 even while the store is
  // unhealthy. With this return Start is not called at all in that state.
  if (h.LocalBackend()->StateStoreUnhealthy()) {
    return httpapi::Error(w, "cannot start backend when state store is unhealthy", 500);
  }
  if (Error err = h.LocalBackend()->Start(opts)) return httpapi::Error(w, err.Message(), 500);
  w.WriteHeader(204);
}

// Permission comes before the method check, as in the other routes with a fixed method, so a
// caller without write access gets 403 whatever method it used. A wrong method is 400 here but 405
// in serveResetAuth; the MethodRefusals test pins both.
void serveLoginInteractive(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "login access denied", 403);
  if (r.method != "POST") return httpapi::Error(w, "want POST", 400);
  if (Error err = h.LocalBackend()->StartLoginInteractiveAs(r.ctx, h.Actor)) {
    return httpapi::Error(w, err.Message(), 500);
  }
  w.WriteHeader(204);
}

void serveLogout(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "logout access denied", 403);
  if (r.method != "POST") return httpapi::Error(w, "want POST", 400);
  if (Error err = h.LocalBackend()->Logout(r.ctx, h.Actor)) return httpapi::Error(w, err.Message(), 500);
  w.WriteHeader(204);
}

void serveResetAuth(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "reset-auth modify access denied", 403);
  if (r.method != "POST") return httpapi::Error(w, "use POST", 405);
  if (Error err = h.LocalBackend()->ResetAuth()) {
    return httpapi::Error(w, "reset-auth failed: " + err.Message(), 500);
  }
  w.WriteHeader(204);
}

// A failed reload is still answered with status 200. The caller has to read Err in the body, which
// is an empty string on success: {"Reloaded":false,"Err":""} means that nothing was reloaded and
// nothing failed.
void reloadConfig(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "access denied", 403);
  if (r.method != "POST") return httpapi::Error(w, "use POST", 405);
  auto [reloaded, err] = h.LocalBackend()->ReloadConfig();
  apitype::ReloadConfigResponse res;
  res.Reloaded = reloaded;
  if (err) res.Err = err.Message();
  Result<std::string> js = wire::Marshal(res);
  w.Header().Set("Content-Type", "application/json");
  w.Write(*js + "\n");
}

// DisconnectControl reports no result, so there is no failure answer. Success is 200 with an empty
// body, not the 204 used by the login and logout routes.
void disconnectControl(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "access denied", 403);
  if (r.method != "POST") return httpapi::Error(w, "use POST", 405);
  h.LocalBackend()->DisconnectControl();
  w.WriteHeader(200);
}

// A write failed because the client is gone.
bool PeerGone(const Error& err) {
  // A closed connection or an end of stream counts as gone, and so do three errno values: EPIPE,
  // ENOTCONN and ECONNRESET. Any other system error returns false, which makes serveWatchIPNBus
  // log it.
  if (Is(err, netio::ErrClosed()) || Is(err, netio::ErrEOF())) return true;
  if (const auto* os = As<netio::OSError>(err)) {
    return os->errno_value() == EPIPE || os->errno_value() == ENOTCONN || os->errno_value() == ECONNRESET;
  }
  return false;
}

// Streams notifications as one JSON object per line for as long as the watch runs. Every check on
// the mask comes before the watch starts, because a refusal needs a status of its own and that is
// no longer possible once part of the stream is out.
void serveWatchIPNBus(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitRead) return httpapi::Error(w, "watch ipn bus access denied", 403);
  // Notifications have to reach the client one by one, so a writer that cannot flush is refused.
  // This comes before the mask is parsed.
  httpapi::Flusher* f = w.flusher();
  if (f == nullptr) return httpapi::Error(w, "not a flusher", 500);
  uint64_t bits = 0;
  if (std::string s = r.FormValue("mask"); !s.empty()) {
    // Base 10 with a check that the whole text was used. "0x2" stops at the x and fails the end
    // test, "-1" is refused because the target is unsigned, and 18446744073709551616 is one too
    // large for 64 bits. A missing mask leaves bits at 0.
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), bits, 10);
    if (ec != std::errc() || end != s.data() + s.size()) return httpapi::Error(w, "bad mask", 400);
  }
  const ipn::NotifyWatchOpt mask(bits);
  if (mask.Has(ipn::NotifyInProcessNoDisconnect)) {
    return httpapi::Error(w, "NotifyInProcessNoDisconnect is only valid for in-process IPN bus subscribers", 400);
  }
  if (mask.Has(ipn::ObsoleteNotifyRateLimit)) {
    return httpapi::Error(w, "the NotifyRateLimit IPN bus subscription bit is no longer supported", 400);
  }
  if (mask.Has(ipn::ObsoleteNotifyInitialNetMap)) {
    return httpapi::Error(w,
                          "the NotifyInitialNetMap IPN bus subscription bit is no longer supported; seed from "
                          "NotifyInitialStatus instead",
                          400);
  }
  // This option is accepted only together with NotifyInitialState; the bit 524288 alone is
  // refused.
  if (mask.Has(ipn::NotifySuspendWhenBehind) && !mask.Has(ipn::NotifyInitialState)) {
    return httpapi::Error(w, "NotifySuspendWhenBehind requires NotifyInitialState", 400);
  }
  w.Header().Set("Content-Type", "application/json");
  // Both callbacks use objects of this request: f by pointer, h and w by reference. They must not
  // run after this function returns, so the backend has to finish with them before
  // WatchNotificationsAs comes back.
  h.LocalBackend()->WatchNotificationsAs(
      r.ctx, h.Actor, mask, [f] { (void)f->Flush(); },
      [&h, &w, f](const std::shared_ptr<const ipn::Notify>& n) {
        // Encoded in full before anything is written, so a notification that fails to encode
        // leaves no half line in the stream. The callback then returns false, as it does when the
        // flush fails.
        Result<std::string> js = n->MarshalJSON();
        if (!js.ok()) {
          h.Logf("json.Encode: %v", js.error());
          return false;
        }
        w.Write(*js + "\n");
        if (Error err = f->Flush()) {
          // A client that hangs up is the normal end of a watch, so it is not logged; other flush
          // errors are.
          if (!PeerGone(err)) h.Logf("json.Encode: %v", err);
          return false;
        }
        return true;
      });
}

// The backend's errors are not told apart: each is answered with 404 and its own text. Only
// PermitRead is needed, the same as for the watch being resumed.
void serveResumeIPNBus(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitRead) return httpapi::Error(w, "watch ipn bus access denied", 403);
  if (r.method != "POST") return httpapi::Error(w, "want POST", 400);
  if (Error err = h.LocalBackend()->ResumeWatchNotifications(r.ctx, r.FormValue("session"))) {
    return httpapi::Error(w, err.Message(), 404);
  }
  w.WriteHeader(204);
}

// Finds a node by key or by address, then adds the capabilities that node holds. Lookup parameters
// are checked before the backend is asked, but svc_name and dst_ip only after a match, so an
// unknown address gives 404 even when svc_name is invalid too.
void serveWhoIs(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitRead) return httpapi::Error(w, "whois access denied", 403);
  Backend* b = h.LocalBackend();
  const std::string addr = r.FormValue("addr");
  if (addr.empty()) return httpapi::Error(w, "missing 'addr' parameter", 400);
  std::optional<Backend::WhoIsResult> found;
  if (addr.starts_with("nodekey:")) {
    key::NodePublic k;
    if (k.UnmarshalText(addr)) return httpapi::Error(w, "invalid nodekey in 'addr' parameter", 400);
    found = b->WhoIsNodeKey(k);
  } else {
    netip::AddrPort ipp;
    if (Result<netip::Addr> ip = netip::ParseAddr(addr); ip.ok()) {
      ipp = netip::AddrPort(*ip, 0);
    } else if (Result<netip::AddrPort> p = netip::ParseAddrPort(addr); p.ok()) {
      ipp = *p;
    } else {
      return httpapi::Error(w, "invalid 'addr' parameter", 400);
    }
    found = b->WhoIs(r.FormValue("proto"), ipp);
  }
  // Both lookups end here, so an unknown node key gets the same "IP:port" wording. The Valid()
  // test is needed because the node is dereferenced below.
  if (!found || !found->node.Valid()) return httpapi::Error(w, "no match for IP:port", 404);

  apitype::WhoIsResponse res;
  res.Node = *found->node.get();
  // A node without a valid profile is still a match; the answer then carries a default
  // UserProfile.
  res.UserProfile = found->profile.Valid() ? *found->profile.get() : corvcfg::UserProfile();
  const auto& addrs = found->node.get()->Addresses;
  // Capabilities are asked for by the node's first address, not by the address in the query, which
  // is what lets a lookup by node key have them too. A node without addresses is returned with
  // CapMap left as it was constructed.
  if (addrs && !addrs->empty()) {
    const netip::Addr src = addrs->front().addr();
    std::optional<corvcfg::PeerCapMap> caps;
    // svc_name wins over dst_ip: when both are given dst_ip is not even parsed. With neither, the
    // capabilities are asked for by source address alone.
    if (std::string svc = r.FormValue("svc_name"); !svc.empty()) {
      const corvcfg::ServiceName name(svc);
      if (name.Validate()) return httpapi::Error(w, "invalid svc_name", 400);
      caps = b->PeerCapsForService(src, name);
    } else if (std::string dst = r.FormValue("dst_ip"); !dst.empty()) {
      Result<netip::Addr> dip = netip::ParseAddr(dst);
      if (!dip.ok()) return httpapi::Error(w, "invalid dst_ip", 400);
      caps = b->PeerCapsForIP(src, *dip);
    } else {
      caps = b->PeerCaps(src);
    }
    if (caps) res.CapMap = std::move(*caps);
  }
  Result<std::string> js = wire::Marshal(res);
  if (!js.ok()) return httpapi::Error(w, "JSON encoding error", 500);
  w.Header().Set("Content-Type", "application/json");
  // No newline is added here, unlike in WriteIndented; the WhoIs test checks for that.
  w.Write(IndentTabs(*js));
}

void serveCheckIPForwarding(Handler& h, ResponseWriter& w, const Req&) {
  if (!h.PermitRead) return httpapi::Error(w, "IP forwarding check access denied", 403);
  WriteCheckResult(w, h.LocalBackend()->CheckIPForwarding());
}

void serveCheckUDPGROForwarding(Handler& h, ResponseWriter& w, const Req&) {
  if (!h.PermitRead) return httpapi::Error(w, "UDP GRO forwarding check access denied", 403);
  WriteCheckResult(w, h.LocalBackend()->CheckUDPGROForwarding());
}

void serveSetUDPGROForwarding(Handler& h, ResponseWriter& w, const Req&) {
  if (!h.PermitWrite) return httpapi::Error(w, "UDP GRO forwarding set access denied", 403);
  WriteCheckResult(w, h.LocalBackend()->SetUDPGROForwarding());
}

void serveCheckSOMarkInUse(Handler& h, ResponseWriter& w, const Req&) {
  if (!h.PermitRead) return httpapi::Error(w, "SO_MARK check access denied", 403);
  w.Header().Set("Content-Type", "application/json");
  w.Write(std::string("{\"UseSOMark\":") + (h.LocalBackend()->IsNetstack() ? "true" : "false") + "}\n");
}

// Attributes reach the backend only after the whole body has parsed. A body that cannot be read or
// parsed is 400, a refusal by the backend 500, and success an empty JSON object.
void serveSetDeviceAttrs(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "set-device-attrs access denied", 403);
  if (r.method != "PATCH") return httpapi::Error(w, "only PATCH allowed", 405);
  Result<std::string> body = ReadBody(r, kMaxJSONBody);
  if (!body.ok()) return httpapi::Error(w, body.error().Message(), 400);
  corvcfg::AttrUpdate attrs;
  if (Error err = wire::Unmarshal(*body, &attrs)) return httpapi::Error(w, err.Message(), 400);
  if (Error err = h.LocalBackend()->SetDeviceAttrs(r.ctx, attrs)) return httpapi::Error(w, err.Message(), 500);
  w.Header().Set("Content-Type", "application/json");
  w.Write("{}\n");
}

// Takes no permission check at all. The call is counted first, so it also counts when there is no
// registry and the answer is 500.
void serveUserMetrics(Handler& h, ResponseWriter& w, const Req& r) {
  MetricUserMetricsCalls()->Add(1);
  usermetric::Registry* reg = h.LocalBackend()->UserMetricsRegistry();
  if (reg == nullptr) return httpapi::Error(w, "no user metrics", 500);
  reg->Handler(w, r);
}

void serveGoroutines(Handler& h, ResponseWriter& w, const Req&) {
  if (!h.PermitWrite) return httpapi::Error(w, "goroutine dump access denied", 403);
  std::string dump = tasks::ScrubbedGoroutineDump(true);
  // Cuts at a byte count, not at a line end, so the last line of a long dump can be incomplete.
  if (dump.size() > kGoroutineDumpMax) dump.resize(kGoroutineDumpMax);
  w.Header().Set("Content-Type", "text/plain");
  w.Write(dump);
}

void serveMetrics(Handler& h, ResponseWriter& w, const Req&) {
  // Counted before the permission check, so refused calls show up in the metric as well.
  MetricDebugMetricsCalls()->Add(1);
  if (!h.PermitWrite) return httpapi::Error(w, "metric access denied", 403);
  std::string out;
  clientmetric::WritePrometheusExpositionFormat(out);
  w.Header().Set("Content-Type", "text/plain");
  w.Write(out);
}

void servePprof(Handler& h, ResponseWriter& w, const Req&) {
  if (!h.PermitWrite) return httpapi::Error(w, "profile access denied", 403);
  // This build installs no profiling function.
  httpapi::Error(w, "not implemented on this platform", 503);
}

// Sends log records to the client as they arrive, until the request is cancelled or a flush fails.
// It occupies the calling thread for all that time.
void serveLogTap(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "logtap access denied", 403);
  if (r.method != "GET") return httpapi::Error(w, "GET required", 405);
  httpapi::Flusher* f = w.flusher();
  if (f == nullptr) return httpapi::Error(w, "streaming unsupported", 500);
  w.Write("{\"text\":\"[logtap connected]\\n\"}\n");
  // The greeting is flushed before the tap is registered. If the client is already gone the return
  // happens with nothing to unregister.
  if (f->Flush()) return;
  // Holds up to 16 records between the logger and this loop. It is declared before the
  // registration and outlives it, since unregister() runs before ch is destroyed.
  Chan<std::string> ch(16);
  std::function<void()> unregister = logtail::RegisterLogTap(ch);
  for (;;) {
    std::string rec;
    // Select gives the index of the case that was ready: 0 is a record, anything else means that
    // the request's context is done. Both this break and the one after a failed flush lead to
    // unregister(), so the loop must not be left by a return.
    if (Select(Recv(ch, &rec), Recv(r.ctx.Done())) != 0) break;
    w.Write(rec);
    if (f->Flush()) break;
  }
  unregister();
}

// The lock status in its wire form, for the structured log.
struct lockStatusJSON {
  // Only a reference, so the status has to outlive this wrapper. serveBugReport builds it as a
  // temporary inside the call, while its own st is still in scope.
  const ipnstate::CorvnetLockStatus& st;
  Result<std::string> MarshalJSON() const { return wire::Marshal(st); }
};

// Joins the log ID, the UTC time and 16 random hex digits, so two markers made in the same second
// still differ. With the clock at Unix second 0 the time part would be 19700101000000Z. When
// logging is switched off by the knob, a fixed text is returned instead and no ID is given out.
std::string BugReportMarker(Handler& h) {
  if (envknob::boolOr("QV_NO_LOGS_NO_SUPPORT", false)) {
    return "BUG-NO-LOGS-NO-SUPPORT-this-node-has-had-its-logging-disabled";
  }
  const time_t secs = static_cast<time_t>(h.clock().Now().Unix());
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char when[32];
  strftime(when, sizeof when, "%Y%m%d%H%M%SZ", &tm);
  return Sprintf("BUG-%v-%v-%v", h.backendLogID().String(), std::string(when), rands::HexString(16));
}

// Writes a set of diagnostic lines to the log between two markers and gives the markers to the
// client. Without "record" the request ends after the first one; with it, extra component logging
// stays on until the client sends a byte or ends its body.
void serveBugReport(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitRead) return httpapi::Error(w, "bugreport access denied", 403);
  if (r.method != "POST") return httpapi::Error(w, "only POST allowed", 405);
  Backend* b = h.LocalBackend();
  // The destructor flushes the logs on every return below, including the early one for requests
  // without "record". It runs after the last log line, so the end marker is covered as well.
  struct FlushLogs {
    Backend* b;
    ~FlushLogs() { b->TryFlushLogs(); }
  } flush_on_return{b};

  const std::string marker = BugReportMarker(h);
  h.Logf("user bugreport: %s", marker);
  if (std::string note = r.FormValue("note"); !note.empty()) h.Logf("user bugreport note: %s", note);
  Result<std::string> hi = wire::Marshal(hostinfo::New());
  h.Logf("user bugreport hostinfo: %s", hi.ok() ? *hi : hi.error().Message());
  if (std::string health = b->HealthOverallError(); !health.empty()) {
    h.Logf("user bugreport health: %s", health);
  } else {
    h.Logf("user bugreport health: ok");
  }
  // A missing network map is an ordinary state and is logged as such. The map itself may exist
  // without a valid self node, in which case the node line is left out but the keys are still
  // logged.
  if (std::shared_ptr<const netmap::NetworkMap> nm = b->NetMapNoPeers()) {
    if (nm->SelfNode.Valid()) {
      const corvcfg::Node& self = *nm->SelfNode.get();
      h.Logf("user bugreport node info: nodeid=%q stableid=%q expiry=%q", Sprintf("%v", self.ID),
             Sprintf("%v", self.StableID), self.KeyExpiry.FormatRFC3339Nano());
    }
    h.Logf("user bugreport public keys: machine=%q node=%q", Sprintf("%v", nm->MachineKey),
           Sprintf("%v", nm->NodeKey));
  } else {
    h.Logf("user bugreport netmap: no active netmap");
  }
  // Secret knobs (auth keys, client secrets, tokens) come redacted.
  for (const auto& [name, value] : envknob::CurrentForLog()) h.Logf("user bugreport: envknob: %s=%q", name, value);
  h.logf().JSON(1, "UserBugReportOS", std::optional<int>());
  if (const ipnstate::CorvnetLockStatus st = b->CorvnetLockStatus(); st.Enabled) {
    h.logf().JSON(1, "UserBugReportCorvnetLockStatus", lockStatusJSON{st});
    // The signature is optional even when the lock is enabled, so it is tested before it is
    // dereferenced.
    if (st.NodeKeySignature) h.Logf("user bugreport corvnet lock signature: %s", st.NodeKeySignature->String());
  }

  w.Header().Set("Content-Type", "text/plain");
  w.Write(marker + "\n");
  if (!ParseBoolOr(r.FormValue("record"), false)) return;

  // Sets a 12 hour end on the extra logging, so that it does not stay on for good if this request
  // never gets to switch it off.
  const Time until = h.clock().Now().Add(std::chrono::hours(12));
  std::vector<std::string> turned_on;
  for (const std::string component : {"magicsock"}) {
    // A component that already has a time set is left alone, and a failed switch is not
    // remembered. turned_on therefore holds just what this request changed, and the cleanup at the
    // end cannot switch off logging that somebody else asked for.
    if (!b->GetComponentDebugLogging(component).IsZero()) continue;
    if (Error err = b->SetComponentDebugLogging(component, until)) {
      h.Logf("bugreport: error setting component %q logging: %v", component, err);
    } else {
      turned_on.push_back(component);
    }
  }
  MetricBugReportRequests()->Add(1);
  // Sends the first marker now. The read below can block for a long time, and the client needs the
  // marker before the recording ends.
  if (httpapi::Flusher* f = w.flusher()) (void)f->Flush();
  uint8_t one[1];
  // Waits for the client: one byte or the end of the body means that recording is over. Another
  // read error is logged, but the end marker and the cleanup still follow.
  Result<size_t> n = r.body->Read(one);
  if (!n.ok() && !Is(n.error(), netio::ErrEOF())) h.Logf("user bugreport: error reading body: %v", n.error());
  const std::string end_marker = BugReportMarker(h);
  h.Logf("user bugreport end: %s", end_marker);
  w.Write(end_marker + "\n");
  // The zero Time switches a component off again, the same value that IsZero() tests for above.
  for (const std::string& component : turned_on) (void)b->SetComponentDebugLogging(component, Time());
}

// Asks the control side for a token over the Noise connection and passes the answer on. The
// network map is checked first, since it supplies the node key, so a request with neither map nor
// audience gets 503, not 400.
void serveIDToken(Handler& h, ResponseWriter& w, const Req& r) {
  if (!h.PermitWrite) return httpapi::Error(w, "id-token access denied", 403);
  std::shared_ptr<const netmap::NetworkMap> nm = h.LocalBackend()->NetMapNoPeers();
  if (!nm) return httpapi::Error(w, "no netmap", 503);
  // Trimmed before the test for empty, so an audience made of blanks counts as missing. The string
  // copy keeps the trimmed text independent of the FormValue result.
  const std::string aud = std::string(ascii::TrimSpace(r.FormValue("aud")));
  if (aud.empty()) return httpapi::Error(w, "no audience requested", 400);
  corvcfg::TokenRequest req;
  req.CapVersion = corvcfg::CapabilityVersion(kCapVersion);
  req.NodeKey = nm->NodeKey;
  req.Audience = aud;
  Result<std::string> js = wire::Marshal(req);
  if (!js.ok()) return httpapi::Error(w, js.error().Message(), 500);
  Result<httpclient::Request> hreq = NoiseJSONPost(r.ctx, "https://unused/machine/id-token", std::move(*js));
  if (!hreq.ok()) return httpapi::Error(w, hreq.error().Message(), 500);
  hreq->header.Set("Content-Type", "application/json");
  Result<httpclient::Response> resp = h.LocalBackend()->DoNoiseRequest(std::move(*hreq));
  if (!resp.ok()) return httpapi::Error(w, resp.error().Message(), 500);
  CopyResponse(w, *resp);
}

}  // namespace

// The size is tested after each chunk is appended, so out can exceed limit by at most one 16 KiB
// buffer before the read is given up. On a read error the part already received is dropped.
Result<std::string> ReadBody(const httpapi::Request& r, size_t limit) {
  std::string out;
  uint8_t buf[16 << 10];
  for (;;) {
    Result<size_t> n = r.body->Read(buf);
    if (!n.ok()) {
      if (Is(n.error(), netio::ErrEOF())) return out;
      return n.error();
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
    if (out.size() > limit) return Errorf("request body too large");
  }
}

// Accepts exactly these spellings, with no trimming and no other case mix: "tRUE" is neither true
// nor false and gives def, as does an empty string.
bool ParseBoolOr(std::string_view s, bool def) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (s == f) return false;
  }
  return def;
}

std::string IndentTabs(std::string_view compact) { return wire::Indent(compact, "\t"); }

Result<httpclient::Request> NoiseJSONPost(const Context& ctx, std::string_view url, std::string js) {
  httpclient::Request hreq;
  hreq.method = "POST";
  HV_ASSIGN_OR_RETURN(hreq.url, httpclient::ParseURL(url));
  // The length must be taken before js is moved into the body on the next line.
  hreq.content_length = static_cast<int64_t>(js.size());
  hreq.body = httpclient::StringBody(std::move(js));
  hreq.ctx = ctx;
  return hreq;
}

// Passes on the status and the body but none of the headers, so whatever the remote side sets
// there stays out of the local answer.
void CopyResponse(ResponseWriter& w, httpclient::Response& resp) {
  w.WriteHeader(resp.status_code);
  uint8_t buf[16 << 10];
  for (;;) {
    Result<size_t> n = resp.body->Read(buf);
    if (!n.ok()) {
      // The status has already been sent, so a read error can only be reported as text added to
      // the body.
      if (!Is(n.error(), netio::ErrEOF())) w.Write(n.error().Message());
      break;
    }
    w.Write(std::string_view(reinterpret_cast<const char*>(buf), *n));
  }
  (void)resp.body->Close();
}

// Routes marked forwardable are status, prefs, whois and watch-ipn-bus; the others registered here
// leave that argument at its default. serve-config has its own registration function, called at
// the end.
void RegisterCoreRoutes() {
  Register("status", serveStatus, /*forwardable=*/true);
  Register("prefs", servePrefs, /*forwardable=*/true);
  Register("check-prefs", serveCheckPrefs);
  Register("start", serveStart);
  Register("login-interactive", serveLoginInteractive);
  Register("logout", serveLogout);
  Register("reset-auth", serveResetAuth);
  Register("reload-config", reloadConfig);
  Register("disconnect-control", disconnectControl);
  Register("whois", serveWhoIs, /*forwardable=*/true);
  Register("watch-ipn-bus", serveWatchIPNBus, /*forwardable=*/true);
  Register("resume-ipn-bus", serveResumeIPNBus);
  Register("check-ip-forwarding", serveCheckIPForwarding);
  Register("check-udp-gro-forwarding", serveCheckUDPGROForwarding);
  Register("set-udp-gro-forwarding", serveSetUDPGROForwarding);
  Register("check-so-mark-in-use", serveCheckSOMarkInUse);
  Register("alpha-set-device-attrs", serveSetDeviceAttrs);
  Register("usermetrics", serveUserMetrics);
  Register("goroutines", serveGoroutines);
  Register("metrics", serveMetrics);
  Register("pprof", servePprof);
  Register("logtap", serveLogTap);
  Register("bugreport", serveBugReport);
  Register("id-token", serveIDToken);
  RegisterServeConfigRoute();
}

}  // namespace halvern::localapi
