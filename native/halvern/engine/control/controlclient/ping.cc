/*
 * Answers ping requests from the control server and carries out its debug orders. answerPing picks
 * an HTTP client, either the noise connection or a plain one limited to the server's own host, and
 * hands the rest to background work. There a request without types gets a HEAD request, "c2n" goes
 * to a hook, and other types are split at commas into separate pings whose results are posted back
 * to the request's URL. handleDebugMessage handles log switching and a capped sleep that the
 * caller's context can interrupt.
 */
#include "control/controlclient/ping.h"

#include <algorithm>
#include <cstdlib>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "control/controlclient/direct.h"
#include "control/controlclient/settings.h"
#include "envknob/envknob.h"
#include "logtail/taps.h"
#include "net/httpclient/url.h"
#include "types/wire/codec.h"

namespace halvern::controlclient {

// Until something sets this hook, c2n pings are dropped without a log line.
feature::Hook<void(const logger::Logf&, const httpapi::Handler&, const PingHTTPClient&, const corvcfg::PingRequest&)>
    HookAnswerC2NPing;

namespace {

// Pings are timed with the system clock, whatever clock the client uses.
qvtime::Clock& PingClock() {
  // Never destroyed, so background pings still running while the process exits can keep using it.
  static qvtime::StdClock& c = *new qvtime::StdClock();
  return c;
}

}  // namespace

Duration roundToMillisecond(Duration d) {
  const int64_t ms = kMillisecond.count();
  int64_t n = d.count();
  const int64_t r = n % ms;
  n -= r;
  if (r >= ms / 2) n += ms;
  if (r <= -ms / 2) n -= ms;
  return Duration(n);
}

// The scheme must match and the host names must be equal, ignoring case. A URL that doesn't parse
// gives false, and so does an empty host, so two URLs without hosts never match.
bool pingURLOnServerHost(std::string_view url, std::string_view server_url) {
  Result<httpclient::URL> u = httpclient::ParseURL(url);
  Result<httpclient::URL> s = httpclient::ParseURL(server_url);
  if (!u.ok() || !s.ok()) return false;
  return u->scheme == s->scheme && !u->Hostname().empty() && ascii::EqualFold(u->Hostname(), s->Hostname());
}

// The request itself is the answer: any response counts as success whatever its status, and its
// body is closed unread. Failures are logged regardless of pr.Log, which governs just the progress
// lines.
void answerHeadPing(const logger::Logf& logf, const PingHTTPClient& c, const corvcfg::PingRequest& pr) {
  auto [ctx, cancel] = WithTimeout(Background(), kHeadPingTimeout);
  Result<httpclient::Request> req = httpclient::NewRequest(ctx, "HEAD", pr.URL);
  if (!req.ok()) {
    logf("answerHeadPing: NewRequestWithContext: %v", req.error());
    cancel();
    return;
  }
  if (pr.Log) logf("answerHeadPing: sending HEAD ping to %v ...", pr.URL);
  const Time t0 = PingClock().Now();
  Result<httpclient::Response> res = c(std::move(*req));
  const Duration d = roundToMillisecond(PingClock().Since(t0));
  if (!res.ok()) {
    logf("answerHeadPing error: %v to %v (after %v)", res.error(), pr.URL, d);
  } else {
    (void)res->body->Close();
    if (pr.Log) logf("answerHeadPing complete to %v (after %v)", pr.URL, d);
  }
  cancel();
}

void doPingerPing(const logger::Logf& logf, const PingHTTPClient& c, const corvcfg::PingRequest& pr,
                  const std::shared_ptr<Pinger>& pinger, const corvcfg::PingType& ping_type) {
  if (pr.URL.empty() || !pr.IP.IsValid() || !pinger) {
    logf("invalid ping request: missing url, ip or pinger");
    return;
  }
  const Time start = PingClock().Now();
  auto [ctx, cancel] = WithTimeout(Background(), kPingerPingTimeout);
  Result<ipnstate::PingResult> res = pinger->Ping(ctx, pr.IP, ping_type, 0);
  // Ends the ping's context at once, since postPingResult sets up its own with a separate timeout.
  cancel();
  // A failed Ping call is logged and nothing is posted. A result that carries its own Err is
  // different: it is posted like any other.
  if (!res.ok()) {
    logf("doPingerPing: ping error of type %q to %v after %v: %v", ping_type.str(), pr.IP,
         roundToMillisecond(PingClock().Since(start)), res.error());
    return;
  }
  (void)postPingResult(start, logf, c, pr, res->ToPingResponse(ping_type));
}

Error postPingResult(Time start, const logger::Logf& logf, const PingHTTPClient& c, const corvcfg::PingRequest& pr,
                     const corvcfg::PingResponse& res) {
  // Taken before the result is encoded and sent, so it covers the ping and not the upload.
  const Duration took = PingClock().Since(start);
  if (pr.Log) {
    if (!res.Err.empty()) {
      logf("ping to %v failed after %v: %v", pr.IP, took, res.Err);
    } else {
      logf("ping to %v completed in %v. pinger.Ping took %v seconds", pr.IP, res.LatencySeconds, took.count() / 1e9);
    }
  }
  auto [ctx, cancel] = WithTimeout(Background(), kPostPingResultTimeout);
  // Calls cancel on each way out, including the early return hidden in HV_ASSIGN_OR_RETURN.
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } on_return{cancel};
  HV_ASSIGN_OR_RETURN(std::string body, wire::Marshal(res));
  Result<httpclient::Request> req = httpclient::NewRequest(ctx, "POST", pr.URL);
  if (!req.ok()) return Errorf("http.NewRequestWithContext(%q): %w", pr.URL, req.error());
  req->header.Set("Content-Type", "application/json");
  // The size must be read before the next line moves body away.
  req->content_length = static_cast<int64_t>(body.size());
  req->body = httpclient::StringBody(std::move(body));
  if (pr.Log) logf("postPingResult: sending ping results to %v ...", pr.URL);
  const Time t0 = PingClock().Now();
  Result<httpclient::Response> r = c(std::move(*req));
  const Duration d = roundToMillisecond(PingClock().Since(t0));
  if (!r.ok()) return Errorf("postPingResult error: %w to %v (after %v)", r.error(), pr.URL, d);
  (void)r->body->Close();
  if (pr.Log) logf("postPingResult complete to %v (after %v)", pr.URL, d);
  return Error();
}

Error sleepAsRequested(const Context& ctx, const logger::Logf& logf, Duration d, qvtime::Clock& clock) {
  // Keeps the original value so that the log can show both the request and the cap.
  const Duration requested = d;
  d = std::min(d, kMaxDebugSleep);
  // Started before the line is logged, so whoever reads the line may move a
  // fake clock on.
  qvtime::Timer t = clock.NewTimer(d);
  if (requested > kMaxDebugSleep) {
    logf("sleeping for %v, capped from server-requested %v ...", kMaxDebugSleep, requested);
  } else {
    logf("sleeping for server-requested %v ...", d);
  }
  // Index 0 means the timer fired and 1 that the context ended, in which case the context's error
  // is returned.
  const int which = Select(Recv(t.C), Recv(ctx.Done()));
  t.ctl->Stop();
  if (which == 1) return ctx.Err();
  return Error();
}

// Remembers just the latest URL, so A, A, B, A gives true, false, true, true. The check and the
// update share one lock, so two threads bringing the same new URL can't both get true.
bool Direct::isUniquePingRequest(const corvcfg::PingRequest* pr) {
  if (pr == nullptr || pr->URL.empty()) return false;
  MutexLock lk(mu_);
  if (pr->URL == last_ping_url_) return false;
  last_ping_url_ = pr->URL;
  return true;
}

void Direct::answerPing(std::shared_ptr<const corvcfg::PingRequest> pr) {
  // c2n requests use the noise connection even when URLIsNoise is not set.
  const bool use_noise = pr->URLIsNoise || pr->Types == "c2n";
  PingHTTPClient client;
  if (use_noise) {
    Result<std::shared_ptr<NoiseClient>> nc = getNoiseClient();
    if (!nc.ok()) {
      logf_("failed to get noise client for ping request: %v", nc.error());
      return;
    }
    client = [nc = *nc](httpclient::Request req) { return nc->Do(std::move(req)); };
  } else {
    // Applies to the plain client only. An empty URL passes through here and is logged and dropped
    // by the job below.
    if (!pr->URL.empty() && !pingURLOnServerHost(pr->URL, server_url_)) {
      logf_("refusing ping to %q: not the coordination server", pr->URL);
      return;
    }
    client = [t = httpc_](httpclient::Request req) { return t->RoundTrip(std::move(req)); };
  }
  // The job holds copies and a shared pointer to the request instead of this, so it doesn't reach
  // back into the Direct object while it runs.
  backgroundWork().Submit([logf = logf_, client = std::move(client), pr = std::move(pr), pinger = pinger_,
                           c2n = c2n_handler_] {
    if (pr->URL.empty()) {
      logf("invalid PingRequest with no URL");
      return;
    }
    if (pr->Types.empty()) {
      answerHeadPing(logf, client, *pr);
      return;
    }
    // Matches c2n only when it stands alone; within a list such as "disco,c2n" it is logged as
    // unsupported.
    if (pr->Types == "c2n") {
      if (HookAnswerC2NPing.IsSet()) HookAnswerC2NPing.GetOrNil()(logf, c2n, client, *pr);
      return;
    }
    // "disco,ICMP" starts two pings. A trailing comma leaves an empty last type, which is logged
    // as unsupported.
    std::string_view rest = pr->Types;
    for (;;) {
      const size_t comma = rest.find(',');
      const std::string t(rest.substr(0, comma));
      if (t == "disco" || t == "QVMP" || t == "ICMP" || t == "peerapi") {
        // The type is copied into the job as a string of its own, because t is gone by the next
        // turn of the loop.
        backgroundWork().Submit([logf, client, pr, pinger, t] {
          doPingerPing(logf, client, *pr, pinger, corvcfg::PingType(t));
        });
      } else {
        logf("unsupported ping request type: %q", t);
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  });
}

Error Direct::handleDebugMessage(const Context& ctx, const corvcfg::Debug& debug) {
  if (debug.Exit) {
    // Ending the process would end the application the engine runs in.
    logf_("[unexpected] ignoring control's order to exit with status %v", *debug.Exit);
  }
  if (debug.DisableLogTail) {
    logtail::Disable();
    envknob::Setenv("QV_NO_LOGS_NO_SUPPORT", "true");
  }
  // Also false for NaN; a value beyond the range of a duration is its largest.
  if (!(debug.SleepSeconds > 0)) return Error();
  const double ns = debug.SleepSeconds * 1e9;
  // 9.2e18 lies just below the largest 64-bit integer, and converting a double beyond that range
  // is undefined. A request for 1e10 seconds therefore becomes the maximum, which sleepAsRequested
  // then caps.
  const Duration d = ns >= 9.2e18 ? Duration::max() : Duration(static_cast<int64_t>(ns));
  // A positive request shorter than a nanosecond truncates to zero and doesn't sleep.
  if (d > Duration::zero()) return sleepAsRequested(ctx, logf_, d, *clock_);
  return Error();
}

}  // namespace halvern::controlclient
