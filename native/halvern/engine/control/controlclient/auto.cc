/*
 * Runs the control client as three tasks: one logs in, one keeps the map poll going and one sends
 * updates. They share the login state, the goal and two contexts under mu_. Login, Logout,
 * SetPaused and restartMap cancel contexts to wake the tasks, which then read the shared state
 * afresh at the top of their loops. Statuses and netmap changes reach the observer through one
 * queue. Shutdown ends the tasks for good.
 */
#include "control/controlclient/auto.h"

#include <algorithm>

#include "base/check.h"
#include "base/sprintf.h"
#include "control/controlclient/register.h"
#include "control/controlclient/settings.h"
#include "types/persist/persist.h"

namespace halvern::controlclient {
namespace {

constexpr Duration kMaxBackoff = 30 * kSecond;
// Caps the wait a rate-limit error asks for: one hour becomes five minutes.
constexpr Duration kMaxRetryAfter = 5 * kMinute;
constexpr Duration kObserverHandOff = 2 * kSecond;

// Update generations of every client in the process.
std::atomic<int64_t> atomicGen{0};

void ReplaceAll(std::string& s, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  // The search resumes behind the inserted text, so replacing "5m" with "15m" ends instead of
  // matching its own output.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// err with its rate-limit error's wait replaced by `wait`; a wrapping
// error's text names the new wait where it named the old one.
Error WithRetryAfter(const Error& err, const rateLimitError& rle, Duration wait) {
  Error capped = MakeError<rateLimitError>(rle.msg, wait);
  if (err.impl() == &rle) return capped;
  std::string text = err.Message();
  // The full inner message is replaced first; the second pass catches a wrapper that names only
  // the duration.
  ReplaceAll(text, rle.Message(), capped.Message());
  ReplaceAll(text, Sprintf("%v", rle.retryAfter), Sprintf("%v", wait));
  return Error::Wrap(std::move(text), capped);
}

}  // namespace

const Error& ErrClientClosed() {
  static const Error& e = *new Error(Error::New("client closed"));
  return e;
}

Result<std::shared_ptr<Auto>> newNoStart(const Options& opts) {
  Options o = opts;
  // The client reads the knobs the Direct's map sessions set.
  if (!o.ControlKnobs) o.ControlKnobs = std::make_shared<controlknobs::Knobs>();
  HV_ASSIGN_OR_RETURN(std::shared_ptr<Direct> direct, NewDirect(o));
  std::shared_ptr<Auto> c(new Auto());
  c->direct_ = std::move(direct);
  c->clock_ = o.Clock ? o.Clock : std::make_shared<qvtime::StdClock>();
  c->logf_ = o.Logf ? o.Logf : logger::Discard;
  c->direct_logf_ = o.Logf ? o.Logf : logger::FromLines(logger::StdLog);
  c->health_ = o.HealthTracker;
  c->knobs_ = o.ControlKnobs;
  c->update_ch_ = Chan<Unit>(1);
  c->auth_done_ = DoneChan(0);
  c->map_done_ = DoneChan(0);
  c->update_done_ = DoneChan(0);
  c->observer_ = o.Observer;
  c->observer_queue_ = std::make_shared<execqueue::ExecQueue>();
  c->shutdown_fn_ = o.Shutdown;
  Auto& a = *c;
  MutexLock lk(a.mu_);
  std::tie(a.auth_ctx_, a.auth_cancel_) = WithCancel(Background());
  std::tie(a.map_ctx_, a.map_cancel_) = WithCancel(Background());
  return c;
}

Result<std::shared_ptr<Auto>> New(const Options& opts) {
  HV_ASSIGN_OR_RETURN(std::shared_ptr<Auto> c, newNoStart(opts));
  // Pausing comes before start, so the tasks already block in their first waitUnpause.
  if (opts.StartPaused) c->SetPaused(true);
  if (!opts.SkipStartForTests) c->start();
  return c;
}

Auto::~Auto() {
  // The last reference may go with a delivery job, on the queue's own
  // worker, which cannot wait for itself: a shared worker lets go of the queue.
  if (observer_queue_ && queue_thread_.load() == std::this_thread::get_id()) {
    backgroundWork().Submit([q = std::move(observer_queue_)] { q->Shutdown(); });
  }
}

void Auto::start() {
  MutexLock lk(mu_);
  // A second set of tasks would close the same done channels again.
  if (started_ || closed_) return;
  started_ = true;
  // Each task holds a reference, so a started client stays alive until its routines have returned.
  std::shared_ptr<Auto> self = shared_from_this();
  auth_task_ = Go("authRoutine", [self] { self->authRoutine(); });
  map_task_ = Go("mapRoutine", [self] { self->mapRoutine(); });
  update_task_ = Go("updateRoutine", [self] { self->updateRoutine(); });
}

// Returns true when the routine may run and false once the client is closed, which ends the
// routine's loop.
bool Auto::waitUnpause(const char* routine_log_name) {
  Chan<bool> mailbox;
  {
    MutexLock lk(mu_);
    if (!paused_ || closed_) return !closed_;
    mailbox = Chan<bool>(1);
    // Registered under the same lock as the paused_ check, so an unpause cannot slip in between
    // and be missed. The one-slot mailbox keeps the answer even if it comes before Recv.
    unpause_waiters_.push_back(mailbox);
  }
  logf_("%s: awaiting unpause", routine_log_name);
  return mailbox.Recv();
}

void Auto::SetPaused(bool paused) {
  MutexLock lk(mu_);
  if (paused == paused_ || closed_) return;
  logf_("setPaused(%v)", paused);
  paused_ = paused;
  if (paused) {
    // Interrupts running calls. The replacement contexts are made now, so the routines find
    // uncancelled ones when they resume.
    cancelMapCtxLocked();
    cancelAuthCtxLocked();
    return;
  }
  for (const Chan<bool>& w : unpause_waiters_) w.TrySend(true);
  unpause_waiters_.clear();
}

void Auto::cancelAuthCtxLocked() {
  if (auth_cancel_) auth_cancel_();
  // Once closed_ is set the cancelled context stays in place, so a routine that picks it up does
  // not block on it. Shutdown therefore sets closed_ before it cancels.
  if (!closed_) std::tie(auth_ctx_, auth_cancel_) = WithCancel(Background());
}

void Auto::cancelMapCtxLocked() {
  if (map_cancel_) map_cancel_();
  if (!closed_) std::tie(map_ctx_, map_cancel_) = WithCancel(Background());
}

void Auto::updateControl() {
  // Drawn before the lock, so callers may record out of order: if one draws 7 and another records
  // 8 first, the 7 is dropped and the caller with 8 does the waking.
  const int64_t gen = atomicGen.fetch_add(1) + 1;
  {
    MutexLock lk(mu_);
    // A later generation is recorded already.
    if (gen < last_update_gen_) return;
    last_update_gen_ = gen;
  }
  // Does not block when a wake-up is already pending. One is enough, since updateRoutine reads the
  // latest generation itself.
  TrySelect(Send(update_ch_, Unit{}));
}

int64_t Auto::lastUpdateGenForTest() {
  MutexLock lk(mu_);
  return last_update_gen_;
}

void Auto::setLoggedInForTest(bool logged_in) {
  MutexLock lk(mu_);
  logged_in_ = logged_in;
}

void Auto::restartMap() {
  bool synced = false;
  {
    MutexLock lk(mu_);
    // Ends a running poll, or wakes mapRoutine if it is waiting for a login.
    cancelMapCtxLocked();
    synced = in_map_poll_;
  }
  logf_("[v1] restartMap: synced=%v", synced);
  updateControl();
}

void Auto::waitRetryAfter(const Context& ctx, const char* routine_log_name, Error err) {
  const rateLimitError* rle = As<rateLimitError>(err);
  if (rle == nullptr) return;
  const Duration wait = std::min(rle->retryAfter, kMaxRetryAfter);
  if (wait != rle->retryAfter) err = WithRetryAfter(err, *rle, wait);
  logf_("%s: %s", routine_log_name, err.Message());
  qvtime::Timer t = clock_->NewTimer(wait);
  // A cancelled context cuts the wait short, so pausing or shutting down need not sit out the full
  // delay.
  Select(Recv(t.C), Recv(ctx.Done()));
  t.ctl->Stop();
}

void Auto::authRoutine() {
  backoff::Backoff bo("authRoutine", logf_, kMaxBackoff);
  while (waitUnpause("authRoutine")) {
    Context ctx;
    std::shared_ptr<LoginGoal> goal;
    LoginGoal want;
    {
      MutexLock lk(mu_);
      // Context and goal are read under one lock, so a Login that replaces this goal later also
      // cancels this context.
      ctx = auth_ctx_;
      goal = login_goal_;
      if (goal) {
        want = *goal;
        logf_("[v1] authRoutine: loggedIn=%v; wantLoggedIn=%v", logged_in_, true);
      } else {
        logf_("[v1] authRoutine: loggedIn=%v; goal=nil paused=%v", logged_in_, paused_);
      }
    }
    if (!goal) {
      health_.SetAuthRoutineInError(Error());
      // Without a goal there is nothing to do until Login, Logout, a pause or Shutdown cancels the
      // context.
      ctx.Done().Recv();
      logf_("[v1] authRoutine: context done.");
      continue;
    }

    // An empty url starts a login attempt; a set one waits on the URL that an earlier round
    // received.
    const char* call = want.url.empty() ? "TryLogin" : "WaitLoginURL";
    Result<std::string> url =
        want.url.empty() ? direct_->TryLogin(ctx, want.flags) : direct_->WaitLoginURL(ctx, want.url);
    if (!url.ok()) {
      const Error err = url.error();
      health_.SetAuthRoutineInError(err);
      logf_("[v1] %s: %v", call, err);
      // After a cancellation the error only reflects the interrupted call, so the observer is not
      // told.
      if (!ctx.IsDone()) sendStatus("authRoutine-report", err, "", nullptr);
      if (As<rateLimitError>(err)) {
        waitRetryAfter(ctx, "authRoutine", err);
      } else {
        bo.BackOff(ctx, err);
      }
      continue;
    }

    if (!url->empty()) {
      {
        MutexLock lk(mu_);
        // The goal may have been replaced during the call, and a newer one must not be
        // overwritten. The stored URL makes the next round use WaitLoginURL.
        if (login_goal_ == goal) login_goal_ = std::make_shared<LoginGoal>(LoginGoal{.url = *url});
      }
      sendStatus("authRoutine-url", Error(), *url, nullptr);
      // The same URL again means no progress, and without a delay the loop would spin. A first
      // answer "U" to TryLogin resets the backoff; "U" again from WaitLoginURL backs off.
      if (*url == want.url) {
        const Error err = Error::New("login URL not changing");
        logf_("[v1] %s: %v", call, err);
        bo.BackOff(ctx, err);
      } else {
        bo.Reset();
      }
      continue;
    }

    health_.SetAuthRoutineInError(Error());
    bool ours = false;
    {
      MutexLock lk(mu_);
      // Compares pointers, not contents: a Login or Logout during the call has changed
      // login_goal_, and this success then no longer counts.
      ours = login_goal_ == goal;
      if (ours) {
        login_goal_.reset();
        logged_in_ = true;
      }
    }
    if (ours) {
      sendStatus("authRoutine-success", Error(), "", nullptr);
      // mapRoutine sleeps on the map context while logged out; cancelling it lets the routine see
      // logged_in_ and start polling.
      restartMap();
    }
    bo.Reset();
  }
  logf_("authRoutine: exiting");
  auth_done_.Close();
}

void Auto::mapRoutine() {
  backoff::Backoff bo("mapRoutine", logf_, kMaxBackoff);
  while (waitUnpause("mapRoutine")) {
    Context ctx;
    bool logged_in = false;
    {
      MutexLock lk(mu_);
      logged_in = logged_in_;
      ctx = map_ctx_;
      logf_("[v1] mapRoutine: loggedIn=%v", logged_in);
      if (!logged_in) in_map_poll_ = false;
    }
    if (!logged_in) {
      ctx.Done().Recv();
      logf_("[v1] mapRoutine: context done.");
      continue;
    }
    // Cancelled since it was read: whoever cancelled it has changed the login.
    if (ctx.IsDone()) continue;

    health_.SetOutOfPollNetMap();
    // The state gets a pointer to bo so that a netmap arriving during the poll can reset the
    // backoff; bo outlives it, being declared outside the loop.
    mapRoutineState mrs(shared_from_this(), &bo);
    const Error err = direct_->PollNetMap(ctx, mrs);
    health_.SetOutOfPollNetMap();

    bool paused = false;
    {
      MutexLock lk(mu_);
      // From here deliverWithin2s turns changes down until a new poll brings a full netmap.
      in_map_poll_ = false;
      paused = paused_;
    }
    const bool rate_limited = As<rateLimitError>(err) != nullptr;
    // A pause is an expected end: it clears the backoff and reports nothing.
    if (paused) {
      bo.Reset();
      logf_("mapRoutine: paused");
    } else {
      if (!rate_limited) bo.BackOff(ctx, err);
      logf_("[v1] %s: %v", "PollNetMap", err);
      // A poll that ended without an error has nothing to report.
      if (err && !ctx.IsDone()) sendStatus("mapRoutine1", Errorf("PollNetMap: %w", err), "", nullptr);
    }
    if (rate_limited) waitRetryAfter(ctx, "mapRoutine", err);
  }
  logf_("mapRoutine: exiting");
  map_done_.Close();
}

void Auto::updateRoutine() {
  backoff::Backoff bo("updateRoutine", logf_, kMaxBackoff);
  // Starts below the first generation, which is 1, so the first recorded request gets sent.
  int64_t last_told_gen = 0;
  while (waitUnpause("updateRoutine")) {
    Context ctx;
    int64_t gen = 0;
    bool logged_in = false;
    {
      MutexLock lk(mu_);
      // Updates share the poll's context, so whatever cancels the poll also aborts a running
      // update or wakes this routine.
      ctx = map_ctx_;
      gen = last_update_gen_;
      logged_in = logged_in_;
    }
    // Nothing new to tell, or nobody logged in. Either event only leads to another look at the
    // state, so a needless wake-up does no harm.
    if (gen <= 0 || gen == last_told_gen || !logged_in) {
      Select(Recv(update_ch_), Recv(ctx.Done()));
      continue;
    }

    const Time t0 = clock_->Now();
    const Error err = direct_->SendUpdate(ctx);
    const Duration took =
        std::chrono::round<std::chrono::milliseconds>(clock_->Since(t0));
    if (err) {
      if (!ctx.IsDone()) direct_logf_("lite map update error after %v: %v", took, err);
      if (As<rateLimitError>(err)) {
        waitRetryAfter(ctx, "updateRoutine", err);
      } else {
        bo.BackOff(ctx, err);
      }
      continue;
    }
    bo.Reset();
    direct_logf_("[v1] successful lite map update in %v", took);
    // Records the generation read before the send. If 9 arrives while 8 is being sent, 8 is stored
    // and the next round sends again. A failed send skips this line, so it is retried.
    last_told_gen = gen;
  }
  logf_("updateRoutine: exiting");
  update_done_.Close();
}

void Auto::sendStatus(const std::string& who, Error err, const std::string& url,
                      std::shared_ptr<const netmap::NetworkMap> nm) {
  bool logged_in = false, in_map_poll = false, has_goal = false;
  {
    MutexLock lk(mu_);
    if (closed_) return;
    logged_in = logged_in_;
    in_map_poll = in_map_poll_;
    has_goal = login_goal_ != nullptr;
  }
  logf_("[v1] sendStatus: %s: loggedIn=%v inMapPoll=%v", who, logged_in, in_map_poll);
  persist::PersistView p;
  // A netmap is passed on only while logged in and polling; otherwise it is dropped and the status
  // carries no persist data.
  if (nm && logged_in && in_map_poll) {
    p = direct_->GetPersist();
  } else {
    nm = nullptr;
  }
  auto st = std::make_shared<const Status>(Status{.Err = std::move(err),
                                                  .URL = url,
                                                  .LoggedIn = logged_in && !has_goal,
                                                  .InMapPoll = in_map_poll,
                                                  .NetMap = std::move(nm),
                                                  .Persist = std::move(p)});
  if (!observer_) return;
  {
    // Stored before the job is queued, so jobs still waiting ahead of it can see that a newer
    // status exists.
    MutexLock lk(last_status_mu_);
    last_status_ = st;
  }
  metrics().AutoStatusQueued->Add(1);
  observer_queue_->Add([self = shared_from_this(), obs = observer_, st] {
    Auto& a = *self;
    // Lets Shutdown and the destructor notice that they run inside a delivery, where waiting for
    // the queue would block forever.
    a.queue_thread_.store(std::this_thread::get_id());
    {
      MutexLock lk(a.mu_);
      if (a.closed_) return;
    }
    std::shared_ptr<const Status> latest;
    {
      MutexLock lk(a.last_status_mu_);
      latest = a.last_status_;
    }
    if (canSkipStatus(st.get(), latest.get())) {
      // Counts what could be skipped even when the knob forbids it; the second counter covers only
      // real skips.
      metrics().AutoStatusQueueSkippable->Add(1);
      if (!a.knobs_->DisableSkipStatusQueue.load()) {
        metrics().AutoStatusQueueSkipped->Add(1);
        return;
      }
    }
    obs->SetControlClientStatus(a, *st);
    MutexLock lk(a.last_status_mu_);
    // Drops the stored reference, and with it the netmap, unless a newer status has taken its
    // place.
    if (a.last_status_ == st) a.last_status_ = nullptr;
  });
}

// Decides whether s is made redundant by latest. With netmap statuses A and B queued and nothing
// else different, A's job finds B as the latest and is skipped, while B equals the latest and is
// delivered. Errors and login URLs are not skipped, since the observer would otherwise miss them.
bool Auto::canSkipStatus(const Status* s, const Status* latest) {
  if (s == nullptr || latest == nullptr || s == latest) return false;
  if (s->Err || !s->URL.empty()) return false;
  if (!persist::Equals(s->Persist.get(), latest->Persist.get())) return false;
  if (s->LoggedIn != latest->LoggedIn || s->InMapPoll != latest->InMapPoll || s->URL != latest->URL) return false;
  return s->NetMap != nullptr && latest->NetMap != nullptr;
}

// Returns true only if f ran in time and itself returned true. After a timeout the queued job may
// still run, so false does not prove that nothing was applied, and f must own its data.
bool Auto::deliverWithin2s(std::function<bool(Observer&)> f) {
  Context map_ctx;
  {
    MutexLock lk(mu_);
    if (!logged_in_ || !in_map_poll_) return false;
    map_ctx = map_ctx_;
  }
  // Derived from the poll's context, so the wait also ends when the poll is cancelled.
  auto [ctx, cancel] = WithTimeout(map_ctx, kObserverHandOff);
  // The slot lets a late job leave its answer without blocking after the caller has gone.
  Chan<bool> result(1);
  observer_queue_->Add([self = shared_from_this(), obs = observer_, f = std::move(f), result] {
    self->queue_thread_.store(std::this_thread::get_id());
    result.TrySend(f(*obs));
  });
  bool applied = false;
  const bool answered = Select(Recv(result, &applied), Recv(ctx.Done())) == 0;
  cancel();
  return answered && applied;
}

void mapRoutineState::UpdateFullNetmap(std::shared_ptr<const netmap::NetworkMap> nm) {
  Auto& a = *c;
  bool logged_in = false;
  {
    MutexLock lk(a.mu_);
    // Must be set before sendStatus, which would otherwise discard the netmap.
    a.in_map_poll_ = true;
    logged_in = a.logged_in_;
    a.logf_("[v1] mapRoutine: netmap received: loggedIn=%v inMapPoll=true", logged_in);
  }
  // A netmap shows that the poll works, so earlier failures no longer lengthen the next delay.
  bo->Reset();
  if (logged_in) c->sendStatus("mapRoutine-got-netmap", Error(), "", std::move(nm));
}

bool mapRoutineState::UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& muts) {
  // Support for deltas is optional for an observer; false tells the caller that the change was not
  // applied this way.
  if (dynamic_cast<NetmapDeltaUpdater*>(c->observer_.get()) == nullptr) return false;
  return c->deliverWithin2s(
      [muts](Observer& o) { return dynamic_cast<NetmapDeltaUpdater&>(o).UpdateNetmapDelta(muts); });
}

bool mapRoutineState::UpdatePacketFilter(views::Slice<corvcfg::FilterRule> rules,
                                         const std::vector<filtertype::Match>& matches) {
  if (dynamic_cast<PacketFilterUpdater*>(c->observer_.get()) == nullptr) return false;
  // Captures copies, because the job can outlive this call after a timeout.
  return c->deliverWithin2s([rules, matches](Observer& o) {
    return dynamic_cast<PacketFilterUpdater&>(o).UpdatePacketFilter(rules, matches);
  });
}

bool mapRoutineState::UpdateUserProfiles(const std::map<corvcfg::UserID, corvcfg::UserProfileView>& profiles) {
  if (dynamic_cast<UserProfileUpdater*>(c->observer_.get()) == nullptr) return false;
  return c->deliverWithin2s(
      [profiles](Observer& o) { return dynamic_cast<UserProfileUpdater&>(o).UpdateUserProfiles(profiles); });
}

Error Auto::Logout(const Context& ctx) {
  logf_("client.Logout()");
  {
    MutexLock lk(mu_);
    login_goal_.reset();
    if (closed_) return ErrClientClosed();
    // No poll may start while the Direct forgets the identity: it would go
    // out with a zero key. The running one ends afterwards, so that its end
    // does not race the logout request on the same connection.
    logged_in_ = false;
  }
  // The Direct forgets the node's identity whatever the server said, so the
  // client is logged out either way.
  const Error err = direct_->TryLogout(ctx);
  {
    MutexLock lk(mu_);
    // Cleared again because a Login made during the request may have succeeded and set it.
    logged_in_ = false;
    cancelAuthCtxLocked();
    cancelMapCtxLocked();
  }
  if (err) return err;
  sendStatus("authRoutine-wantout", Error(), "", nullptr);
  return Error();
}

void Auto::Login(LoginFlags flags) {
  logf_("client.Login(%v)", flags);
  if (direct_->panicOnUse()) Fatal("tainted client");
  MutexLock lk(mu_);
  if (closed_) return;
  // A goal that waits on a URL is replaced by a new object, so authRoutine's pointer comparison
  // recognises its old result as stale.
  if (!login_goal_ || !login_goal_->url.empty()) {
    login_goal_ = std::make_shared<LoginGoal>(LoginGoal{.flags = flags});
    cancelMapCtxLocked();
    cancelAuthCtxLocked();
    return;
  }
  // The running attempt keeps going; the flags count from the next one.
  login_goal_->flags = flags;
  cancelMapCtxLocked();
}

void Auto::Shutdown() {
  Task auth_task, map_task, update_task;
  bool started = false;
  {
    MutexLock lk(mu_);
    if (closed_) return;
    logf_("client.Shutdown ...");
    closed_ = true;
    observer_queue_->Shutdown();
    cancelAuthCtxLocked();
    cancelMapCtxLocked();
    // The false makes waitUnpause return false, so paused routines leave their loops.
    for (const Chan<bool>& w : unpause_waiters_) w.TrySend(false);
    unpause_waiters_.clear();
    started = started_;
    // The handles are taken under the lock but joined without it, because the routines still need
    // mu_ on their way out.
    auth_task = std::move(auth_task_);
    map_task = std::move(map_task_);
    update_task = std::move(update_task_);
  }
  if (shutdown_fn_) shutdown_fn_();
  // Never started: there is nothing to wait for.
  if (started) {
    auth_done_.Recv();
    map_done_.Recv();
    update_done_.Recv();
    auth_task.Join();
    map_task.Join();
    update_task.Join();
  }
  // A status being delivered may still be inside the observer; once Shutdown
  // returns, the owner may go. The observer itself cannot wait for itself.
  if (queue_thread_.load() != std::this_thread::get_id()) (void)observer_queue_->ShutdownAndWait(Background());
  // Closed last, after the joined routines have stopped using it.
  if (Error err = direct_->Close()) logf_("closing the direct client: %v", err);
  logf_("Client.Shutdown done.");
}

// True when logged out with no login under way, or with one that waits on a URL.
bool Auto::AuthCantContinue() {
  MutexLock lk(mu_);
  return !logged_in_ && (!login_goal_ || !login_goal_->url.empty());
}

int64_t Auto::ClientID() { return direct_->controlClientID(); }

void Auto::SetHostinfo(const corvcfg::Hostinfo& hi) {
  if (direct_->SetHostinfo(hi)) updateControl();
}

void Auto::SetNetInfo(const corvcfg::NetInfo& ni) {
  if (direct_->SetNetInfo(ni)) updateControl();
}

void Auto::SetQKAHead(const std::string& head) {
  if (direct_->SetQKAHead(head)) updateControl();
}

void Auto::SetIPForwardingBroken(bool broken) {
  if (direct_->SetIPForwardingBroken(broken)) updateControl();
}

void Auto::UpdateEndpoints(const std::vector<corvcfg::Endpoint>& endpoints) {
  if (direct_->SetEndpoints(endpoints)) updateControl();
}

void Auto::SetDiscoPublicKey(const key::DiscoPublic& key) {
  // Gives no result to test, so each call asks for an update.
  direct_->SetDiscoPublicKey(key);
  updateControl();
}

}  // namespace halvern::controlclient
