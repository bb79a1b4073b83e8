// Shutdown: takes the backend and what it owns down, once.
#include <chrono>
#include <thread>

#include "ipn/ipnauth/actor.h"
#include "ipn/ipnlocal/cert_hooks.h"
#include "ipn/ipnlocal/local_backend.h"
#include "runtime/chan.h"

namespace halvern::ipnlocal {

namespace {
// How long shutdown waits for tracked tasks before it reports them.
constexpr auto kTrackedTasksWait = std::chrono::seconds(8);
// How long an ephemeral node tries to log out on shutdown.
constexpr Duration kEphemeralLogoutTimeout = 5 * kSecond;
}  // namespace

void LocalBackend::Shutdown() {
  checkNotReentered("Shutdown");
  std::call_once(shutdownOnce_, [this] {
    const localapi::DeadlockCheckDone check = CheckDeadlocks();
    // Queues and bus clients: no new work reaches the backend.
    appc_.Shutdown();
    (void)peerWGStateQueue_.ShutdownAndWait(Background());
    if (eventClient_) eventClient_->Close();
    if (em_) em_->close();

    // Refuse later starts; note what is shut down without mu_.
    std::shared_ptr<controlclient::Client> cc;
    const bool ephemeral = (loginFlags_ & controlclient::LoginEphemeral) != 0;
    {
      MutexLock l(mu_);
      shutdownCalled_ = true;
      policyOverrides_.StopReconnectTimer();
    }
    // No SSH server is made from here on.
    const std::shared_ptr<SSHServer> ssh = sshServer_.Close();
    if (ephemeral) logoutEphemeralOnShutdown();
    {
      MutexLock l(mu_);
      cc = cc_;
      closePeerAPIListenersLocked();
      closeServeListenersLocked();
      if (const auto sink = debugSink_.Swap(nullptr)) {
        e_->InstallCaptureHook(nullptr);
        if (Error err = sink->Close()) logf_("closing debug capture: %v", err);
      }
    }
    if (const auto ac = appc_.Current()) ac->Close();

    if (auto [hook, ok] = HookShutdownCertRefreshLoop.GetOk(); ok) hook(*this);
    if (ssh) ssh->Shutdown();
    webClient_->Shutdown();

    // The policy watch, then the control client, which may call back.
    if (unregisterSysPolicyWatch_) unregisterSysPolicyWatch_();
    if (cc) cc->Shutdown();

    // The lifetime context, the node backend, the extension host.
    const Error cause = Error::New("shutting down");
    if (ctxCancel_) ctxCancel_(cause);
    if (auto nb = currentNodeAtomic_.Load()) nb->shutdown(cause);
    ExtensionHost::Shutdown(extHost_.get());

    // The engine.
    if (e_) {
      e_->Close();
      e_->Done().Recv();
    }

    // Tracked tasks hold the backend only weakly and end on their own.
    const auto deadline = std::chrono::steady_clock::now() + kTrackedTasksWait;
    while (goTracker_.RunningTasks() > 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (const int64_t n = goTracker_.RunningTasks(); n > 0) {
      logf_("[unexpected] %d tracked tasks still running after shutdown", n);
    }
  });
}

void LocalBackend::logoutEphemeralOnShutdown() {
  // The backend acts for itself; Self lives for the whole process.
  const std::shared_ptr<const ipnauth::Actor> self(std::shared_ptr<const ipnauth::Actor>(), &ipnauth::Self());
  auto [ctx, cancel] = WithTimeout(ctx_, kEphemeralLogoutTimeout);
  const auto start = std::chrono::steady_clock::now();
  const Error err = Logout(ctx, self);
  cancel();
  const Duration took = std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (err) {
    logf_("failed to log out ephemeral node on shutdown after %v: %v", took, err);
  } else {
    logf_("logged out ephemeral node on shutdown");
  }
}

void LocalBackend::abandonConstruction() {
  if (em_) em_->close();
  const Error cause = Error::New("shutting down");
  if (ctxCancel_) ctxCancel_(cause);
  if (auto nb = currentNodeAtomic_.Load()) nb->shutdown(cause);
  ExtensionHost::Shutdown(extHost_.get());
  appc_.Shutdown();
  (void)peerWGStateQueue_.ShutdownAndWait(Background());
}

}  // namespace halvern::ipnlocal
