/*
 * Carries events at both ends of the bus. Publishers offer events to the bus's write queue; on the
 * other side one delivery task per subscribing client, SubscribeState::Pump, queues routed events
 * and hands the head to the subscriber registered for its type. While that subscriber holds the
 * head, DeliverQueued or DeliverCallback takes over Pump's duties of accepting new events and
 * answering snapshots. Closing detaches a client's publishers and delivery state under its lock,
 * then does the waiting with no lock held. A callback that closes its own client is recognised
 * through tls_call.
 */
#include <atomic>

#include "runtime/task.h"
#include "util/eventbus/eventbus.h"
#include "util/eventbus/subscribe_state.h"

namespace halvern::eventbus {

// Default-constructed types all point here, so they compare equal to each other.
const EventType::Desc EventType::kNone{typeid(void), "void"};

Result<std::string> EventType::JSON(const void* value) const {
  // The default type has no encoder either, so it fails with "json: unsupported type: void".
  if (d_->encode == nullptr) return Errorf("json: unsupported type: %s", d_->name);
  return d_->encode(value);
}

namespace internal {
namespace {

// One callback invocation.
struct Call {
  DoneChan done{0};
  // Compared by address only, never dereferenced.
  const Client* client = nullptr;
  // Set when the callback itself closes its client, so that close does not
  // wait for the callback.
  std::atomic<bool> closing_self{false};
};

// The invocation running on this task, if it is a callback task.
thread_local Call* tls_call = nullptr;

}  // namespace

// Keeps the last two non-empty parts: "halvern::netmon::ChangeDelta" gives "netmon.ChangeDelta",
// "a::(anonymous namespace)::B" gives "a.B", and a lone "Foo" stays "Foo".
std::string EventTypeName(std::string_view name) {
  // Split at the "::" that are not inside template arguments.
  std::vector<std::string_view> parts;
  // Nesting depth of brackets; "a::Box<b::C>" splits only at the first "::" and yields
  // "a.Box<b::C>".
  int depth = 0;
  size_t begin = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '<' || c == '(') ++depth;
    if (c == '>' || c == ')') --depth;
    if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      parts.push_back(name.substr(begin, i - begin));
      begin = i + 2;
      ++i;
    }
  }
  parts.push_back(name.substr(begin));
  std::erase_if(parts, [](std::string_view p) { return p.empty() || p == "(anonymous namespace)"; });
  if (parts.empty()) return std::string(name);
  if (parts.size() == 1) return std::string(parts[0]);
  return std::string(parts[parts.size() - 2]) + "." + std::string(parts.back());
}

std::string CallerPrefix(std::string_view file, int line) {
  const size_t slash = file.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? file : file.substr(slash + 1);
  std::string dir = slash == std::string_view::npos ? std::string() : std::string(file.substr(0, slash + 1));
  // The longer root must come first: "native/" also matches inside an engine path and would leave
  // "halvern/engine/" in the prefix.
  for (std::string_view root : {std::string_view("native/halvern/engine/"), std::string_view("native/")}) {
    size_t at = dir.rfind(root);
    // A match counts only at the start of a path component, so "mynative/" is passed over and the
    // search goes on to the left.
    while (at != std::string::npos && at != 0 && dir[at - 1] != '/') {
      at = at == 0 ? std::string::npos : dir.rfind(root, at - 1);
    }
    if (at != std::string::npos) {
      dir.erase(0, at + root.size());
      break;
    }
  }
  if (!dir.empty()) dir.pop_back();  // the trailing "/"
  if (dir.empty()) return Sprintf("%s:%d: ", base, line);
  return Sprintf("%s %s:%d: ", dir, base, line);
}

// ---- SlowTimer ----

SlowTimer::SlowTimer(std::shared_ptr<qvtime::Clock> clock) : clock_(std::move(clock)) {
  // Created only to have a timer and its tick queue; the duration is irrelevant because it is
  // stopped at once.
  timer_ = clock_->NewTimer(kHour);
  Stop();
}

void SlowTimer::Arm(Duration d) {
  // The deadline is kept beside the timer because Arm does not drain ticks; Due compares against
  // it to tell an old tick from a current one.
  deadline_ = clock_->Now().Add(d);
  timer_.ctl->Reset(d);
}

void SlowTimer::Stop() {
  timer_.ctl->Stop();
  timer_.C.TryRecv(nullptr);  // a tick that fired before the stop
}

bool SlowTimer::Due() {
  // With a 5 s deadline and a stale tick after 2 s, left is 3 s: the timer is reset to 3 s and the
  // caller keeps waiting.
  const Duration left = deadline_.Sub(clock_->Now());
  if (left <= Duration::zero()) return true;
  timer_.ctl->Reset(left);
  return false;
}

// ---- SubscriberCore ----

void SubscriberCore::Close() {
  // Raised before unregistering, so a delivery blocked on this subscriber lets go first.
  stop_.Stop();
  if (unregister_) unregister_();
}

bool SubscriberCore::DeliverQueued(const Context& ctx, DeliveryQueue& q, const Chan<DeliveredEvent>& intake,
                                   const DeliverySnapshots& snapshot, chan_internal::CaseInfo deliver) {
  // A receiver already waiting takes it before any timer is needed.
  if (TrySelect(RawCase{deliver}) == 0) {
    q.Drop();
    return true;
  }
  const Time start = env_.clock->Now();
  slow_.Arm(env_.slow_interval);
  const DoneChan done = ctx.Done();
  const DoneChan closed = stop_.Done();
  Time tick;
  Chan<std::vector<DeliveredEvent>> reply;
  DeliveredEvent in;
  for (;;) {
    // The event stays at the head of q during the wait, so snapshots still show it. The case
    // numbers below follow the argument order here.
    switch (Select(RawCase{deliver}, Recv(slow_.C(), &tick), Recv(snapshot, &reply), Recv(done), Recv(intake, &in),
                   Recv(closed))) {
      case 0:  // taken
      case 5:  // the receiver closed this subscriber: nobody will take it
        q.Drop();
        slow_.Stop();
        return true;
      case 1:
        if (slow_.Due()) {
          env_.logf(Sprintf("subscriber for %s is slow (%v elapsed)", type_.Name(), env_.clock->Since(start)));
          // Re-armed while start stays put, so with a 5 s interval the reports read about 5 s,
          // then 10 s, and so on.
          slow_.Arm(env_.slow_interval);
        }
        break;
      case 2:
        reply.Send(q.Snapshot());
        break;
      case 3:
        // The event is left in q; Pump ends on false and the queue goes with it.
        slow_.Stop();
        return false;
      default:
        // Taking new events here keeps a slow receiver from blocking whoever writes to intake.
        q.Add(std::move(in));
        break;
    }
  }
}

bool SubscriberCore::DeliverCallback(const Context& ctx, DeliveryQueue& q, const Chan<DeliveredEvent>& intake,
                                     const DeliverySnapshots& snapshot, std::function<void()> fn) {
  // Shared with the call's task, which may still be running after this method has given up on it.
  auto call = std::make_shared<Call>();
  call->client = client_;
  const Time start = env_.clock->Now();
  // Armed before the call starts, so a callback that has started knows its
  // timer is running.
  slow_.Arm(env_.slow_interval);
  GoDetached("eventbus-call", [call, fn = std::move(fn)]() mutable {
    tls_call = call.get();
    fn();
    fn = nullptr;  // let go of the subscriber and the value before signalling
    tls_call = nullptr;
    call->done.Close();
  });
  const DoneChan done = ctx.Done();
  Time tick;
  Chan<std::vector<DeliveredEvent>> reply;
  DeliveredEvent in;
  for (;;) {
    // The subscriber's own stop is not among the cases: closing just the subscriber does not cut a
    // running callback short, and its event is dropped when the callback returns.
    switch (Select(Recv(slow_.C(), &tick), Recv(snapshot, &reply), Recv(done), Recv(intake, &in),
                   Recv(call->done))) {
      case 0:
        if (slow_.Due()) {
          env_.logf(Sprintf("subscriber for %s is slow (%v elapsed)", type_.Name(), env_.clock->Since(start)));
          slow_.Arm(env_.slow_interval);
        }
        break;
      case 1:
        reply.Send(q.Snapshot());
        break;
      case 2:
        // The client is closing. Its own callback asking for that is not
        // waited for: it would be waiting for itself.
        if (!call->closing_self.load()) {
          // The same timer now measures the give-up interval. A leftover slow tick is harmless
          // because Due sees the new deadline and re-arms. Snapshots and new events are not served
          // during this wait.
          slow_.Arm(env_.give_up);
          for (;;) {
            if (Select(Recv(call->done), Recv(slow_.C(), &tick)) == 0) break;
            if (slow_.Due()) {
              env_.logf(Sprintf("giving up on subscriber for %s after %v at close", type_.Name(),
                                env_.clock->Since(start)));
              break;
            }
          }
        }
        slow_.Stop();
        return false;
      case 3:
        q.Add(std::move(in));
        break;
      default:
        q.Drop();
        slow_.Stop();
        return true;
    }
  }
}

// ---- PublisherCore ----

bool PublisherCore::ShouldPublish() const { return client_->bus_->ShouldPublish(type_); }

void PublisherCore::Close() {
  // Wakes a PublishEvent blocked on the router before the client forgets the publisher.
  stop_.Stop();
  client_->DeletePublisher(this);
}

void PublisherCore::PublishEvent(Event e) {
  PublishedEvent pe{std::move(e), client_};
  // pe is moved from only if the send is chosen; if the stop wins, the event is destroyed here.
  Select(SendRef<PublishedEvent>{client_->bus_->write_, &pe}, Recv(stop_.Done()));
}

// ---- SubscribeState ----

std::shared_ptr<SubscribeState> SubscribeState::New(std::shared_ptr<Client> client) {
  std::shared_ptr<SubscribeState> s(new SubscribeState(std::move(client)));
  SubscribeState* raw = s.get();
  // Close and the destructor wait for the task, so the state outlives it.
  s->dispatcher_ = Worker::Run("eventbus-deliver", [raw](const Context& ctx) { raw->Pump(ctx); });
  return s;
}

void SubscribeState::Close() {
  // Must come before taking outputs_mu_: the task takes that lock in SubscriberFor, and waiting
  // for it with the lock held could deadlock.
  dispatcher_->StopAndWait();
  std::optional<std::unordered_map<EventType, std::shared_ptr<SubscriberCore>, EventTypeHash>> outs;
  {
    MutexLock lk(outputs_mu_);
    // Swapped out because each subscriber's Close comes back through DeleteSubscriber, which takes
    // outputs_mu_. A second Close finds nothing and returns.
    outs.swap(outputs_);
  }
  if (!outs) return;
  for (auto& [t, s] : *outs) s->Close();
}

void SubscribeState::AddSubscriber(std::shared_ptr<SubscriberCore> s) {
  const EventType t = s->subscribe_type();
  MutexLock lk(outputs_mu_);
  // The client's mu is held, and the state is only closed after it is
  // taken out of the client, so outputs is present.
  if (outputs_->contains(t)) Fatal(Sprintf("double subscription for event %s", t.Name()));
  // Both steps happen under outputs_mu_, so the map and the bus's topics cannot be seen out of
  // step by a concurrent DeleteSubscriber.
  outputs_->emplace(t, s);
  client_->bus_->Subscribe(t, shared_from_this());
}

void SubscribeState::DeleteSubscriber(EventType t) {
  MutexLock lk(outputs_mu_);
  // Absent while the state is closing; the bus must still be told to stop routing here.
  if (outputs_) outputs_->erase(t);
  client_->bus_->Unsubscribe(t, this);
}

// Returns a shared handle, so the subscriber survives its delivery even if it is removed from the
// map meanwhile.
std::shared_ptr<SubscriberCore> SubscribeState::SubscriberFor(EventType t) {
  MutexLock lk(outputs_mu_);
  if (!outputs_) return nullptr;
  auto it = outputs_->find(t);
  return it == outputs_->end() ? nullptr : it->second;
}

std::vector<EventType> SubscribeState::SubscribeTypes() {
  MutexLock lk(outputs_mu_);
  std::vector<EventType> out;
  if (!outputs_) return out;
  for (const auto& [t, s] : *outputs_) out.push_back(t);
  return out;
}

std::optional<std::vector<DeliveredEvent>> SubscribeState::SnapshotQueue() {
  Chan<std::vector<DeliveredEvent>> reply(0);
  // Once a request is accepted the task answers it straight away, so the Recv below cannot be
  // stranded. If the task has ended, the second case yields nothing instead.
  if (Select(Send(snapshot_, reply), Recv(dispatcher_->Done())) == 1) return std::nullopt;
  return reply.Recv();
}

void SubscribeState::Pump(const Context& ctx) {
  DeliveryQueue q(0);
  const DoneChan done = ctx.Done();
  Chan<std::vector<DeliveredEvent>> reply;
  DeliveredEvent in;
  for (;;) {
    if (q.Empty()) {
      switch (Select(Recv(snapshot_, &reply), Recv(done), Recv(write_, &in))) {
        case 0:
          // An empty list means an idle queue, as opposed to the nullopt of an ended task.
          reply.Send({});
          break;
        case 1:
          return;
        default:
          q.Add(std::move(in));
          break;
      }
      continue;
    }
    std::shared_ptr<SubscriberCore> s = SubscriberFor(q.Peek().event.type);
    if (!s) {  // closed after the event was routed
      q.Drop();
      continue;
    }
    // Dispatch must have dropped the head when it returns true; otherwise the same event would be
    // delivered again.
    if (!s->Dispatch(ctx, q, write_, snapshot_)) return;
  }
}

}  // namespace internal

// ---- Client ----

Client::~Client() { Close(); }

void Client::Close() {
  std::optional<std::unordered_set<std::shared_ptr<internal::PublisherCore>>> pub;
  std::shared_ptr<internal::SubscribeState> sub;
  {
    MutexLock lk(mu_);
    // An absent pub_ is what marks the client closed, so from here on new publishers and
    // subscribers are refused.
    pub.swap(pub_);
    sub.swap(sub_);
  }
  // Must precede sub->Close(), which ends the delivery task's context; the task then reads the
  // flag to decide whether to wait. A callback of client A closing client B does not match, so B's
  // callback is still waited for.
  if (internal::tls_call != nullptr && internal::tls_call->client == this) {
    internal::tls_call->closing_self.store(true);
  }
  if (sub) sub->Close();
  if (pub) {
    // Runs without mu_, since each Close calls DeletePublisher, which takes it.
    for (const auto& p : *pub) p->Close();
  }
  stop_.Stop();
}

Monitor Client::Monitor(std::function<void(const std::shared_ptr<Client>&)> f) {
  DoneChan done(0);
  // The task owns the client and f, so it may outlive whoever started it.
  GoDetached("eventbus-monitor", [self = shared_from_this(), f = std::move(f), done]() mutable {
    f(self);
    // f and the client are released before done is raised, so after Wait the task holds neither.
    f = nullptr;
    self.reset();
    done.Close();
  });
  return eventbus::Monitor(shared_from_this(), done);
}

void Client::AddPublisher(std::shared_ptr<internal::PublisherCore> p) {
  MutexLock lk(mu_);
  if (ClosedLocked()) Fatal("cannot Publish on a closed client");
  pub_->insert(std::move(p));
}

void Client::DeletePublisher(const internal::PublisherCore* p) {
  MutexLock lk(mu_);
  // Already absent when the call comes from Client::Close.
  if (!pub_) return;
  std::erase_if(*pub_, [p](const auto& e) { return e.get() == p; });
}

void Client::AddSubscriber(std::shared_ptr<internal::SubscriberCore> s, std::string_view closed_message,
                           const char* file, int line) {
  MutexLock lk(mu_);
  if (ClosedLocked()) Fatal(closed_message);
  std::shared_ptr<internal::SubscribeState> state = SubscribeStateLocked();
  const internal::DeliveryEnv& env = bus_->env_;
  // All fields must be set before state->AddSubscriber below, which makes the subscriber visible
  // to the delivery task.
  s->client_ = this;
  s->env_ = env;
  if (file != nullptr && *file != '\0') {
    s->env_.logf = [logf = env.logf, prefix = internal::CallerPrefix(file, line)](const std::string& msg) {
      logf(prefix + msg);
    };
  }
  s->slow_ = internal::SlowTimer(env.clock);
  const EventType t = s->subscribe_type();
  // Weak because the state's map owns the subscriber; a strong handle would form a cycle.
  std::weak_ptr<internal::SubscribeState> weak = state;
  s->unregister_ = [weak, t] {
    if (auto st = weak.lock()) st->DeleteSubscriber(t);
  };
  state->AddSubscriber(std::move(s));
}

std::shared_ptr<internal::SubscribeState> Client::SubscribeStateLocked() {
  // Created on first subscription, so a client that only publishes has no delivery task. Callers
  // check ClosedLocked first, as a state made after Close would not be shut down by it.
  if (!sub_) sub_ = internal::SubscribeState::New(shared_from_this());
  return sub_;
}

std::shared_ptr<internal::SubscribeState> Client::PeekSubscribeState() {
  MutexLock lk(mu_);
  return sub_;
}

std::vector<EventType> Client::PublishTypes() {
  MutexLock lk(mu_);
  std::vector<EventType> out;
  if (!pub_) return out;
  // One entry per publisher: two publishers of the same type list it twice.
  for (const auto& p : *pub_) out.push_back(p->publish_type());
  return out;
}

std::vector<EventType> Client::SubscribeTypes() {
  std::shared_ptr<internal::SubscribeState> s = PeekSubscribeState();
  if (!s) return {};
  return s->SubscribeTypes();
}

std::optional<std::vector<DeliveredEvent>> Client::SnapshotSubscribeQueue() {
  // The handle is taken under mu_ and used after its release, since the request may wait for the
  // delivery task.
  std::shared_ptr<internal::SubscribeState> s = PeekSubscribeState();
  if (!s) return std::nullopt;
  return s->SnapshotQueue();
}

// ---- Monitor ----

void Monitor::Close() {
  if (!cli_) return;
  cli_->Close();
  // Must not be called from the monitored function itself, which would then wait for its own
  // return.
  done_.Recv();
}

void Monitor::Wait() {
  if (done_) done_.Recv();
}

DoneChan Monitor::Done() const { return done_ ? done_ : ClosedChan(); }

}  // namespace halvern::eventbus
