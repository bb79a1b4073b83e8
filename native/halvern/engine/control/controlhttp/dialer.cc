// The race of one dial: the dial plan's candidates, then the plain and TLS
// attempts on the host.
#include <chrono>
#include <vector>

#include "base/sprintf.h"
#include "control/controlhttp/constants.h"
#include "control/controlhttp/controlhttp.h"
#include "envknob/envknob.h"
#include "runtime/chan.h"
#include "runtime/task.h"

namespace halvern::controlhttp {
namespace {

const std::function<bool()>& ForceNoise443Knob() {
  // Registered on the first call and never freed, so an attempt's task can read the knob at any
  // time, even during process exit.
  static const std::function<bool()>& f = *new std::function<bool()>(envknob::RegisterBool("QV_FORCE_NOISE_443"));
  return f;
}
const std::function<bool()>& DebugNoiseDialKnob() {
  static const std::function<bool()>& f = *new std::function<bool()>(envknob::RegisterBool("QV_DEBUG_NOISE_DIAL"));
  return f;
}

constexpr Duration kTLSFallbackDelay = 500 * kMillisecond;

Duration Seconds(double s) { return std::chrono::duration_cast<Duration>(std::chrono::duration<double>(s)); }

std::string HostPort(const std::string& host, const std::string& port) {
  // A colon marks an IPv6 literal, which needs brackets: "::1" and "80" give "[::1]:80".
  return host.find(':') == std::string::npos ? host + ":" + port : "[" + host + "]:" + port;
}

// The tasks of one stage of a dial: ending the stage cancels their context
// and waits for them, and each of them offers its result while watching
// that context, so none stays blocked.
struct DialTasks {
  CancelFunc cancel;
  TaskGroup group;
  ~DialTasks() {
    // Cancel must come before the wait: a task blocked in Offer, on its start delay or in a dial
    // may leave only when the context ends.
    cancel();
    group.Wait();
  }
};

struct AttemptResult {
  std::string url;
  Result<std::shared_ptr<ClientConn>> conn = Error::New("no result");
};

struct PlanResult {
  std::string where;  // the ACE host, else the address
  Result<std::shared_ptr<ClientConn>> conn = Error::New("no result");
};

// Hands r to the collector, or closes its connection once the stage ended.
template <typename T>
void Offer(const Chan<T>& results, T r, const Context& ctx) {
  // Kept before r is moved into the send; if the context wins the Select, nobody received the
  // result and this copy is what closes the connection.
  std::shared_ptr<ClientConn> conn = r.conn.ok() ? *r.conn : nullptr;
  if (Select(Send(results, std::move(r)), Recv(ctx.Done())) == 1 && conn) conn->Close();
}

}  // namespace

Result<std::shared_ptr<ClientConn>> Dialer::Dial(const Context& ctx) {
  if (Hostname.empty()) return Error::New("required Dialer.Hostname empty");
  return dial(ctx);
}

Result<std::shared_ptr<ClientConn>> Dialer::dial(const Context& ctx) {
  logPort80Failure.store(true);
  const bool have_plan = DialPlan && DialPlan->Candidates && !DialPlan->Candidates->empty();
  if (!have_plan || !envknob::boolOr("QV_USE_CONTROL_DIAL_PLAN", true)) return dialHostOpt(ctx, std::nullopt, "");

  const std::pair<Context, CancelFunc> plan = WithCancel(ctx);
  const Context& plan_ctx = plan.first;
  const std::vector<corvcfg::ControlIPCandidate> candidates = *DialPlan->Candidates;
  Chan<PlanResult> results(0);
  std::vector<Error> errs;
  {
    // Every way out of this block cancels plan_ctx and waits for the tasks. A winning connection
    // survives that, since dialURL has already detached its watcher from the context.
    DialTasks tasks{plan.second};
    for (const corvcfg::ControlIPCandidate& c : candidates) {
      const Duration delay = Seconds(c.DialStartDelaySec);
      qvtime::Timer start;
      // Armed here rather than in the task, so the delays count from about the same moment; a zero
      // or negative delay leaves start.C empty and the candidate dials at once.
      if (delay > Duration::zero()) start = clock().NewTimer(delay);
      tasks.group.Go("controlhttp-plan", [this, c, start, results, plan_ctx] {
        if (start.C && Select(Recv(start.C), Recv(plan_ctx.Done())) == 1) {
          start.ctl->Stop();
          return;
        }
        const std::string where = c.IP.IsValid() ? c.IP.String() : "dns";
        if (c.ACEHost.empty()) {
          Logf("[v2] controlhttp: waited %.2f seconds, dialing %q @ %s", c.DialStartDelaySec, Hostname, where);
        } else {
          Logf("[v2] controlhttp: waited %.2f seconds, dialing %q via ACE %s (%s)", c.DialStartDelaySec, Hostname,
               c.ACEHost, where);
        }
        qvtime::DefaultClock clk = clock();
        // The limit starts after the delay: a delay of 2 s and a timeout of 10 s end the
        // candidate's context about 12 s into the plan.
        auto [cand_ctx, cand_cancel] = WithTimeout(plan_ctx, Seconds(c.DialTimeoutSec), clk);
        std::optional<netip::Addr> ip;
        if (c.IP.IsValid()) ip = c.IP;
        PlanResult r{c.ACEHost.empty() ? c.IP.String() : c.ACEHost, dialHostOpt(cand_ctx, ip, c.ACEHost)};
        cand_cancel();
        // Offered under plan_ctx, not cand_ctx: a candidate that ran out of its own time must
        // still report, or the collector would wait for a failure that never comes.
        Offer(results, std::move(r), plan_ctx);
      });
    }
    // Each candidate reports once, so with three candidates the third failure ends the loop, while
    // the first success returns at once.
    while (errs.size() < candidates.size()) {
      PlanResult r;
      if (Select(Recv(results, &r), Recv(plan_ctx.Done())) == 1) {
        Logf("controlhttp: context aborted dialing");
        return plan_ctx.Err();
      }
      if (r.conn.ok()) {
        Logf("[v1] controlhttp: succeeded dialing %q @ %v from dial plan", Hostname, r.where);
        return r.conn;
      }
      errs.push_back(r.conn.error());
    }
  }
  Logf("controlhttp: failed dialing using DialPlan, falling back to DNS; errs=%s", Error::Join(errs).Message());
  // Uses ctx, since plan_ctx was cancelled when the block above ended.
  return dialHostOpt(ctx, std::nullopt, "");
}

bool Dialer::forceNoise443() {
  if (ForceNoise443Knob()()) return true;
  if (!HealthTracker.LastNoiseDialWasRecent()) return false;
  // The exchange lets one caller log even when several plan candidates get here at the same time.
  if (logPort80Failure.exchange(false)) Logf("controlhttp: forcing port 443 dial due to recent noise dial");
  return true;
}

Result<std::shared_ptr<ClientConn>> Dialer::dialHostOpt(const Context& ctx, std::optional<netip::Addr> addr,
                                                        const std::string& ace_host) {
  const std::pair<Context, CancelFunc> attempts = WithCancel(ctx);
  const Context& dial_ctx = attempts.first;
  const std::string plain_url =
      "http://" + HostPort(Hostname, HTTPPort.empty() ? "80" : HTTPPort) + std::string(kServePath);
  std::string tls_url;
  if (HTTPSPort != "none" && ace_host.empty()) {
    tls_url = "https://" + HostPort(Hostname, HTTPSPort.empty() ? "443" : HTTPSPort) + std::string(kServePath);
  }
  // Without a TLS URL forcing has no effect and the plain attempt still runs.
  const bool forced = forceNoise443() && !tls_url.empty();
  const std::string where = !ace_host.empty() ? ace_host : addr ? addr->String() : std::string();

  Chan<AttemptResult> results(0);
  Error http_err, https_err;
  // Filled in advance so that a TLS failure alone satisfies the both-failed test below.
  if (forced) http_err = Error::New("TLS forced: no port 80 dialed");
  qvtime::Timer tls_timer;
  bool tls_started = false;

  DialTasks tasks{attempts.second};
  auto start = [&](const std::string& url) {
    tasks.group.Go("controlhttp-try", [this, url, addr, ace_host, where, results, dial_ctx] {
      const bool debug = DebugNoiseDialKnob()();
      if (debug) Logf("trying noise dial (%v, %v) ...", url, where);
      AttemptResult r{url, dialURL(dial_ctx, url, addr, ace_host)};
      if (debug) {
        Logf("noise dial (%v, %v) = (%v, %v)", url, where, r.conn.ok() ? "conn" : "nil", r.conn.error());
      }
      Offer(results, std::move(r), dial_ctx);
    });
  };
  auto start_tls = [&] {
    // Dropping the timer keeps it from firing later and starting a second TLS attempt after a
    // plain failure already started one.
    if (tls_timer.ctl) tls_timer.ctl->Stop();
    tls_timer = {};
    tls_started = true;
    start(tls_url);
  };

  // The TLS timer is armed before the plain attempt starts, so its head
  // start counts from before the first dial.
  if (forced) {
    start_tls();
  } else {
    if (!tls_url.empty()) {
      // With the default delay, a plain attempt that fails after 120 ms starts TLS right then; one
      // still running at 500 ms is joined by TLS.
      tls_timer = clock().NewTimer(testFallbackDelay > Duration::zero() ? testFallbackDelay : kTLSFallbackDelay);
    }
    start(plain_url);
  }
  for (;;) {
    AttemptResult r;
    switch (Select(Recv(results, &r), Recv(tls_timer.C), Recv(dial_ctx.Done()))) {
      case 0:
        if (r.conn.ok()) {
          if (tls_timer.ctl) tls_timer.ctl->Stop();
          return r.conn;
        }
        if (r.url == plain_url) {
          http_err = r.conn.error();
          // The tls_started test covers a plain attempt that fails after the timer has already
          // started TLS.
          if (!tls_url.empty() && !tls_started) start_tls();
        } else {
          https_err = r.conn.error();
        }
        if (http_err && https_err) {
          return Errorf("all connection attempts failed (HTTP: %v, HTTPS: %v)", http_err, https_err);
        }
        break;
      case 1:
        tls_timer = {};
        start_tls();
        break;
      default:
        if (tls_timer.ctl) tls_timer.ctl->Stop();
        // For a plan candidate ctx carries its own time limit, so this can report one candidate's
        // timeout while the others go on.
        return Errorf("connection attempts aborted by context: %w", ctx.Err() ? ctx.Err() : dial_ctx.Err());
    }
  }
}

}  // namespace halvern::controlhttp
