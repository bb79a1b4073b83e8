/*
 * Builds, caches and refreshes the merged policy of a scope. PolicyFor looks in a small cache,
 * then in the list of live policies, and otherwise builds a policy that opens its sources and
 * loads once before anyone sees it. From then on one task per source turns change notices into
 * requests, and a single reload task gathers them, answers explicit reloads and swaps in the new
 * snapshot. Closing close_ ends these tasks; the reload task then releases the sources and takes
 * the policy out of the registry.
 */
#include "util/syspolicy/rsop/rsop.h"

#include <algorithm>
#include <array>

#include "runtime/task.h"
#include "util/syspolicy/internal/internal.h"
#include "util/syspolicy/internal/loggerx/loggerx.h"

namespace halvern::rsop {
namespace {

struct Registry {
  Mutex policyMu;
  std::vector<std::shared_ptr<source::Source>> sources HV_GUARDED_BY(policyMu);
  std::vector<std::shared_ptr<Policy>> policies HV_GUARDED_BY(policyMu);
  std::shared_ptr<qvtime::Clock> clock HV_GUARDED_BY(policyMu) = std::make_shared<qvtime::StdClock>();

  // The policy last returned for each scope kind, in front of `policies`.
  Mutex lruMu;
  std::array<std::shared_ptr<Policy>, 3> lru HV_GUARDED_BY(lruMu);
};

Registry& TheRegistry() {
  // Allocated once and not freed, so detached tasks can still use it while statics are destroyed
  // at exit.
  static Registry* r = new Registry;
  return *r;
}

// One cache slot per scope kind: User(a) and User(b) both map to slot 2 and displace each other,
// so a hit must also compare the full scope.
size_t Slot(const setting::PolicyScope& scope) {
  return static_cast<size_t>(std::clamp<int8_t>(scope.Kind().value(), 0, 2));
}

// The policy whose change callbacks run on this task.
thread_local const Policy* callback_policy = nullptr;

}  // namespace

const Error& ErrPolicyClosed() {
  static const Error& e = *new Error(Error::New("effective policy closed"));
  return e;
}

Result<std::shared_ptr<Policy>> PolicyFor(const setting::PolicyScope& scope) {
  HV_RETURN_IF_ERROR(internal::Init().Do());
  Registry& reg = TheRegistry();
  const size_t slot = Slot(scope);
  {
    MutexLock lk(reg.lruMu);
    const std::shared_ptr<Policy>& cached = reg.lru[slot];
    // The slot may still hold a policy that has begun to close, because FinalClose clears it
    // later; such a policy is passed over.
    if (cached && cached->Scope() == scope && !cached->Closing()) return cached;
  }
  std::shared_ptr<Policy> p;
  {
    // Held from the search to the push_back, so two callers asking for the same scope cannot both
    // build a policy.
    MutexLock lk(reg.policyMu);
    for (const auto& live : reg.policies) {
      if (live->Scope() == scope && !live->Closing()) {
        p = live;
        break;
      }
    }
    if (!p) {
      std::vector<std::shared_ptr<source::Source>> sources;
      for (const auto& s : reg.sources) {
        if (setting::Contains(s->Scope(), scope)) sources.push_back(s);
      }
      HV_ASSIGN_OR_RETURN(p, Policy::New(scope, sources, reg.clock));
      reg.policies.push_back(p);
    }
  }
  MutexLock lk(reg.lruMu);
  reg.lru[slot] = p;
  return p;
}

Result<std::shared_ptr<Policy>> Policy::New(const setting::PolicyScope& scope,
                                            const std::vector<std::shared_ptr<source::Source>>& sources,
                                            std::shared_ptr<qvtime::Clock> clock) {
  source::ReadableSources readable;
  for (const auto& src : sources) {
    Result<std::shared_ptr<source::Reader>> reader = src->GetReader();
    if (!reader.ok()) {
      // Sessions opened in earlier rounds have no owner but this list yet, so each failure closes
      // them before returning.
      source::CloseAll(readable);
      return Errorf("failed to get a store reader: %w", reader.error());
    }
    Result<std::shared_ptr<source::ReadingSession>> session = (*reader)->OpenSession();
    if (!session.ok()) {
      source::CloseAll(readable);
      return Errorf("failed to open a reading session: %w", session.error());
    }
    readable.push_back({src, std::move(*session)});
  }
  source::StableSort(readable);

  // The constructor is private, which rules out make_shared.
  std::shared_ptr<Policy> p(new Policy(scope, std::move(readable), std::move(clock)));
  // effective_ is still null here, so this first load calls no callbacks, and a policy that New
  // returns always has a snapshot.
  if (Result<setting::SnapshotPtr> first = p->ReloadNow(/*force=*/false); !first.ok()) {
    // PolicyFor holds policyMu now, and FinalClose needs it. No reload task has started yet, so
    // Close leaves FinalClose to a separate task, which can wait for that mutex.
    p->Close();
    return first.error();
  }
  p->StartIfNeeded();
  return p;
}

setting::SnapshotPtr Policy::Get() const {
  MutexLock lk(effective_mu_);
  return effective_;
}

std::function<void()> Policy::RegisterChangeCallback(policyclient::ChangeCallback cb) {
  const uint64_t handle = callbacks_.Register(std::move(cb));
  // Holds the policy weakly, so an unused remover does not keep it alive, and calling it after the
  // policy is gone does nothing.
  return [weak = weak_from_this(), handle] {
    if (auto p = weak.lock()) p->callbacks_.Unregister(handle);
  };
}

// Folds the sources into an empty snapshot in their sorted order; with no sources that empty
// snapshot is the result. The first failing source ends the read, so a partial merge is not
// returned.
Result<setting::SnapshotPtr> Policy::ReadAndMerge(bool force) {
  setting::SnapshotPtr merged = setting::Snapshot::New({}, scope_);
  for (const source::ReadableSource& s : sources_) {
    setting::SnapshotPtr snap;
    if (force) {
      HV_ASSIGN_OR_RETURN(snap, s.session->ReadSettings());
    } else {
      snap = s.session->GetReader()->GetSettings();
    }
    merged = setting::MergeSnapshots(merged, snap);
  }
  return merged;
}

// Holds mu_ from the read to the swap, so concurrent reloads publish in the order they read. A
// failed read returns before the swap and leaves the current snapshot in place. Get takes just
// effective_mu_ and so does not wait for slow sources.
Result<setting::SnapshotPtr> Policy::ReloadNow(bool force) {
  setting::SnapshotPtr fresh, old;
  {
    MutexLock lk(mu_);
    HV_ASSIGN_OR_RETURN(fresh, ReadAndMerge(force));
    MutexLock elk(effective_mu_);
    old = std::exchange(effective_, fresh);
  }
  // No policy lock is held here, so callbacks may read or reload.
  if (old && !setting::EqualItems(old.get(), fresh.get())) {
    callbacks_.Invoke(PolicyChange(fresh, old), [this] { callback_policy = this; });
  }
  return fresh;
}

// Starts the tasks at most once and returns whether they have been started; this stays true after
// closing begins. Each task owns a reference to the policy, which therefore lives until close_
// ends them.
bool Policy::StartIfNeeded() {
  MutexLock lk(mu_);
  if (sources_.empty() || watcher_started_ || closing_) return watcher_started_;
  watcher_started_ = true;
  GoDetached("policy-reload", [self = shared_from_this()] { self->RunReloads(); });
  for (const source::ReadableSource& s : sources_) {
    GoDetached("policy-source-watch", [self = shared_from_this(), s] { self->Watch(s); });
  }
  return true;
}

Result<setting::SnapshotPtr> Policy::Reload(bool force) {
  // False means that no task would take a request, so the current snapshot is the answer.
  if (!StartIfNeeded()) return Get();
  // The reload task is waiting for this callback: serve the request here.
  if (callback_policy == this) return ReloadNow(force);
  // Room for one answer lets the reload task reply without waiting, even when the caller has
  // already left because of close_.
  Chan<Response> resp(1);
  if (Select(Send(reload_, Request{force, resp}), Recv(close_)) == 1) return ErrPolicyClosed();
  Response r;
  if (Select(Recv(resp, &r), Recv(close_)) == 1) return ErrPolicyClosed();
  if (r.err) return r.err;
  return r.policy;
}

void Policy::RunReloads() {
  bool pending_force = false;
  qvtime::Timer min_delay, max_delay;  // absent when not armed
  auto disarm = [](qvtime::Timer& t) {
    // Emptying the timer also clears ctl, by which the loop tells the first notice of a burst from
    // later ones.
    if (t.ctl) t.ctl->Stop();
    t = qvtime::Timer();
  };
  auto serve = [&](const Chan<Response>& resp) {
    // This reload covers the notices gathered so far, so their timers are dropped first and cannot
    // cause a second read.
    disarm(min_delay);
    disarm(max_delay);
    Result<setting::SnapshotPtr> r = ReloadNow(pending_force);
    if (!r.ok()) loggerx::Printf()("%v policy reload failed: %v\n", scope_.String(), r.error());
    if (resp) (void)resp.TrySend(r.ok() ? Response{*r, Error()} : Response{nullptr, r.error()});
    pending_force = false;
  };
  for (;;) {
    Request req;
    switch (Select(Recv(close_), Recv(reload_, &req), Recv(min_delay.C), Recv(max_delay.C))) {
      case 0:
        disarm(min_delay);
        disarm(max_delay);
        FinalClose();
        return;
      case 1:
        pending_force = pending_force || req.force;
        if (req.resp) {
          serve(req.resp);
        } else {
          // The first notice of a burst is served after the short delay;
          // later ones push the long deadline out.
          if (!max_delay.ctl) min_delay = clock_->NewTimer(kPolicyReloadMinDelay);
          disarm(max_delay);
          max_delay = clock_->NewTimer(kPolicyReloadMaxDelay);
        }
        // Counted after the timers are set or the request is served, so a test that sees the count
        // may move its clock.
        requests_taken_.fetch_add(1);
        break;
      default: serve(Chan<Response>()); break;
    }
  }
}

void Policy::Watch(source::ReadableSource src) {
  for (;;) {
    Unit u;
    bool ok = true;
    if (Select(Recv(close_), Recv(src.session->PolicyChanged(), &u, &ok)) == 0) return;
    // reload_ holds one request. When it is full the notice can be dropped, because the request
    // already waiting will read the sources later than this change.
    if (ok) {
      (void)reload_.TrySend(Request{});
      continue;
    }
    // The reader closed: a policy still built on it is stale.
    bool still_used = false;
    {
      MutexLock lk(mu_);
      still_used = std::any_of(sources_.begin(), sources_.end(),
                               [&](const source::ReadableSource& s) { return s.session == src.session; });
    }
    // Close locks mu_ itself, so the check above has to release it first.
    if (still_used) Close();
    return;
  }
}

void Policy::Close() {
  bool started = false;
  {
    MutexLock lk(mu_);
    if (closing_) return;
    closing_ = true;
    // Read under the same lock that sets closing_. StartIfNeeded checks closing_ under it too, so
    // no task can start afterwards and exactly one party runs FinalClose.
    started = watcher_started_;
  }
  close_.Close();
  // The reload task finishes the close as it ends; without one, a task of
  // its own does.
  if (!started) GoDetached("policy-close", [self = shared_from_this()] { self->FinalClose(); });
}

void Policy::FinalClose() {
  {
    MutexLock lk(mu_);
    source::CloseAll(sources_);
  }
  callbacks_.Close();
  // Done fires before the registry is updated; until then PolicyFor skips this policy through
  // Closing().
  done_.Close();
  Registry& reg = TheRegistry();
  {
    MutexLock lk(reg.policyMu);
    // The calling task holds its own reference, so dropping the registry's does not destroy the
    // policy here.
    std::erase_if(reg.policies, [this](const std::shared_ptr<Policy>& p) { return p.get() == this; });
  }
  MutexLock lk(reg.lruMu);
  // The slot may already belong to a newer policy or another scope of this kind, which must stay.
  if (reg.lru[Slot(scope_)].get() == this) reg.lru[Slot(scope_)].reset();
}

std::function<void()> RegisterSourceForTest(std::shared_ptr<source::Source> src) {
  Registry& reg = TheRegistry();
  MutexLock lk(reg.policyMu);
  reg.sources.push_back(src);
  return [src] {
    Registry& reg = TheRegistry();
    MutexLock lk(reg.policyMu);
    std::erase(reg.sources, src);
  };
}

void SetClockForTest(std::shared_ptr<qvtime::Clock> clock) {
  Registry& reg = TheRegistry();
  MutexLock lk(reg.policyMu);
  reg.clock = std::move(clock);
}

}  // namespace halvern::rsop
