// File: util/eventbus/eventbus.h
//
// The engine's in-process, typed publish/subscribe bus.
//
//   auto bus = Bus::New();
//   auto cli = bus->Client("netmon");
//   auto pub = Publish<ChangeDelta>(cli);
//   auto sub = Subscribe<ChangeDelta>(other_client);
//   pub->Publish(delta);
//   ChangeDelta d;
//   if (Select(Recv(sub->Events(), &d), Recv(other_client->Done())) == 0) ...
//
// Routing. An event's type is the decayed C++ type of the published value:
// `Publish<Foo>`, `Subscribe<const Foo&>` and `SubscribeFunc<Foo>` all meet
// on Foo. A subscriber of a type receives every event of that type published
// on its bus after it subscribed. Raw pointers are not event types.
//
// Ordering. One router task per bus takes published events one at a time
// from the publishers; that is the bus's one order, and every client receives
// its events in it, whatever their types. Each event is offered to its
// destination clients one after the other in the order they subscribed, and
// the next event only once every destination took it (or stopped). Each
// subscribing client has a delivery task with an unbounded queue, so a slow
// subscriber grows its own queue rather than holding the router.
//
// Back-pressure. `Publish` returns once the router has taken the event. The
// router keeps up to 16 events waiting while it is held up by a destination;
// beyond that, publishers wait.
//
// Subscribers. A client's events reach its subscribers one at a time: a
// receiver that does not read, or a callback that does not return, holds back
// the client's events of every type. One still holding an event after the
// slow-subscriber interval (5 s by default) is reported every interval. At
// close, a running callback is waited for up to the give-up interval (25 s by
// default), then abandoned on its own task. A callback may close its own
// client; that close does not wait for the callback.
//
// Lifetimes. Buses and clients are shared handles. Whoever creates a bus
// must `Close` it; `Close` stops the router, discards waiting events and
// closes every client, which raises their `Done` and their subscribers'
// `Done` and makes every later `Publish` return at once.
//
// Locks, in the order they may be taken: the bus's clientsMu, a client's mu,
// a subscription state's outputsMu, the bus's topicsMu. None is held while a
// callback runs or while a value waits to be received.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/check.h"
#include "base/result.h"
#include "base/mutex.h"
#include "base/sprintf.h"
#include "base/thread_annotations.h"
#include "base/time.h"
#include "qvtime/clock.h"
#include "runtime/chan.h"
#include "runtime/context.h"
#include "types/wire/json.h"
#include "util/eventbus/hook.h"
#include "util/eventbus/queue.h"
#include "util/eventbus/worker.h"

namespace halvern::eventbus {

class Bus;
class Client;
class Debugger;
template <typename T>
class Subscriber;

// Receives one finished log line (without a trailing newline).
using LogFunc = std::function<void(const std::string&)>;

namespace internal {
// "pkg.Name" from a C++ type's name: the innermost namespace and the name.
std::string EventTypeName(std::string_view cxx_name);

// Event types with a JSON form: wire records and views (their WireEncode
// found by argument-dependent lookup) and types that write their own JSON.
template <typename T>
concept WireEncodable = requires(wire::Writer& w, const T& v) { WireEncode(w, v); };
template <typename T>
concept SelfEncoding = requires(const T& v) {
  { v.MarshalJSON() } -> std::convertible_to<Result<std::string>>;
};

using EncodeFunc = Result<std::string> (*)(const void* value);

template <typename T>
Result<std::string> EncodeEvent(const void* value) {
  const T& v = *static_cast<const T*>(value);
  if constexpr (SelfEncoding<T>) {
    return v.MarshalJSON();
  } else {
    wire::Writer w;
    WireEncode(w, v);
    if (!w.ok()) return w.error();
    return w.Take();
  }
}

template <typename T>
constexpr EncodeFunc EncoderOf() {
  if constexpr (SelfEncoding<T> || WireEncodable<T>) {
    return &EncodeEvent<T>;
  } else {
    return nullptr;
  }
}
}  // namespace internal

// The identity of an event type, with its text form ("netmon.ChangeDelta";
// a type's `kTypeName` is used when it declares one).
class EventType {
 public:
  EventType() = default;  // the type of no event

  template <typename T>
  static EventType Of() {
    using U = std::remove_cvref_t<T>;
    static const Desc d{typeid(U), internal::EventTypeName(TypeName<U>()), internal::EncoderOf<U>()};
    return EventType(&d);
  }

  std::type_index id() const { return d_->id; }
  const std::string& Name() const { return d_->name; }
  std::string String() const { return d_->name; }
  // The JSON text of value, an event of this type; types without a JSON
  // form fail with "json: unsupported type: <name>".
  Result<std::string> JSON(const void* value) const;

  friend bool operator==(const EventType& a, const EventType& b) { return a.d_->id == b.d_->id; }

 private:
  struct Desc {
    std::type_index id;
    std::string name;
    internal::EncodeFunc encode = nullptr;
  };
  static const Desc kNone;
  explicit EventType(const Desc* d) : d_(d) {}
  const Desc* d_ = &kNone;
};

struct EventTypeHash {
  size_t operator()(const EventType& t) const { return t.id().hash_code(); }
};

// A published value with its type. The value is shared, read-only, by every
// stage and destination.
struct Event {
  EventType type;
  std::shared_ptr<const void> value;

  // The value; T must be the event's type.
  template <typename T>
  const T& As() const {
    HV_DCHECK(type == EventType::Of<T>(), "event of another type");
    return *static_cast<const T*>(value.get());
  }
  Result<std::string> JSON() const { return type.JSON(value.get()); }
};

struct PublishedEvent {
  Event event;
  std::shared_ptr<Client> from;
};

struct DeliveredEvent {
  Event event;
  std::shared_ptr<Client> from;
  std::shared_ptr<Client> to;
};

// What route watchers see: an event with its receivers in delivery order.
struct RoutedEvent {
  Event event;
  std::shared_ptr<Client> from;
  std::vector<std::shared_ptr<Client>> to;
};

// Shapes of the debugging routes' answers; their JSON keys are the
// capitalised field names (Count, Type, From, To, Event; Name, Publisher,
// Subscribers; Topics).
struct DebugEvent {
  int64_t count = 0;
  std::string type;
  std::string from;
  std::vector<std::string> to;
  Event event;
};

struct DebugTopic {
  std::string name;
  std::string publisher;
  std::vector<std::string> subscribers;
};

struct DebugTopics {
  std::vector<DebugTopic> topics;
};

struct BusOptions {
  // Where the bus logs; absent: standard error.
  LogFunc logf;
  // Clock for the slow-subscriber timers; absent: the system clock.
  std::shared_ptr<qvtime::Clock> clock;
  // A subscriber holding one event this long is reported, and again after
  // each further interval.
  Duration slow_subscriber_interval = 5 * kSecond;
  // At close, how long a running callback is still waited for.
  Duration give_up_at_close = 25 * kSecond;
};

namespace internal {

class SubscribeState;

// A send case that moves *v into the queue only when chosen, so a value
// offered many times is built once.
template <typename T>
struct SendRef {
  const Chan<T>& ch;
  T* v;
  chan_internal::CaseInfo Info() { return {ch.core(), v, true, nullptr}; }
};

// A case built elsewhere, for Select.
struct RawCase {
  chan_internal::CaseInfo c;
  chan_internal::CaseInfo Info() { return c; }
};

using DeliveryQueue = Queue<DeliveredEvent>;
using DeliverySnapshots = Chan<Chan<std::vector<DeliveredEvent>>>;

// What every subscriber needs to deliver; fixed when it is registered.
struct DeliveryEnv {
  LogFunc logf;
  std::shared_ptr<qvtime::Clock> clock;
  Duration slow_interval{0};
  Duration give_up{0};
};

// The timer that reports a subscriber holding an event too long. One per
// subscriber, reused for every event.
class SlowTimer {
 public:
  SlowTimer() = default;
  explicit SlowTimer(std::shared_ptr<qvtime::Clock> clock);
  void Arm(Duration d);
  void Stop();
  // The tick queue; after a tick call Due().
  const Chan<Time>& C() const { return timer_.C; }
  // Whether the tick just received is for the current deadline; a stale
  // tick re-arms the timer for what is left and answers false.
  bool Due();

 private:
  std::shared_ptr<qvtime::Clock> clock_;
  qvtime::Timer timer_;
  Time deadline_;
};

// The part shared by queue subscribers, callback subscribers and route
// watchers.
class SubscriberCore : public std::enable_shared_from_this<SubscriberCore> {
 public:
  explicit SubscriberCore(EventType t) : type_(t) {}
  virtual ~SubscriberCore() = default;
  SubscriberCore(const SubscriberCore&) = delete;
  SubscriberCore& operator=(const SubscriberCore&) = delete;

  // Raised by Close or by the close of the client.
  DoneChan Done() { return stop_.Done(); }
  // Stops the subscriber and removes it from its client and the bus; events
  // of its type still waiting for it are dropped. Idempotent.
  void Close();

  EventType subscribe_type() const { return type_; }

  // Delivers the oldest event of q, which is of this subscriber's type,
  // taking new events from intake and answering snapshots meanwhile. Drops
  // it and returns true when done; returns false when ctx ended.
  virtual bool Dispatch(const Context& ctx, DeliveryQueue& q, const Chan<DeliveredEvent>& intake,
                        const DeliverySnapshots& snapshot) = 0;

 protected:
  // Waits until `deliver` (a send case holding the value) is taken.
  bool DeliverQueued(const Context& ctx, DeliveryQueue& q, const Chan<DeliveredEvent>& intake,
                     const DeliverySnapshots& snapshot, chan_internal::CaseInfo deliver);
  // Runs `call` on a task of its own and waits for it to return.
  bool DeliverCallback(const Context& ctx, DeliveryQueue& q, const Chan<DeliveredEvent>& intake,
                       const DeliverySnapshots& snapshot, std::function<void()> call);

 private:
  friend class halvern::eventbus::Client;
  friend class halvern::eventbus::Debugger;
  template <typename T>
  friend class halvern::eventbus::Subscriber;

  const EventType type_;
  StopFlag stop_;
  // Set once, before the subscriber is shared with other tasks.
  std::function<void()> unregister_;
  const Client* client_ = nullptr;  // identity only; absent for watchers
  DeliveryEnv env_;
  SlowTimer slow_;
};

// The part of a Publisher that does not depend on the event type.
class PublisherCore {
 public:
  PublisherCore(std::shared_ptr<Client> client, EventType t) : client_(std::move(client)), type_(t) {}
  virtual ~PublisherCore() = default;
  PublisherCore(const PublisherCore&) = delete;
  PublisherCore& operator=(const PublisherCore&) = delete;

  // Whether anyone would receive an event of this type now (a subscriber or
  // a route watcher).
  bool ShouldPublish() const;
  // Later Publish calls return at once and drop their event. Idempotent.
  void Close();
  EventType publish_type() const { return type_; }

 protected:
  bool Stopped() { return stop_.Stopped(); }
  // Waits until the router takes e or the publisher is closed.
  void PublishEvent(Event e);

 private:
  friend class halvern::eventbus::Client;
  const std::shared_ptr<Client> client_;
  const EventType type_;
  StopFlag stop_;
};

}  // namespace internal

// Publishes events of type T. Made by Publish<T>(client).
template <typename T>
class Publisher final : public internal::PublisherCore {
 public:
  explicit Publisher(std::shared_ptr<Client> client) : PublisherCore(std::move(client), EventType::Of<T>()) {}

  // Hands v to the router; returns once the router has taken it. Dropped
  // when the publisher or its client is closed.
  void Publish(T v) {
    if (Stopped()) return;
    PublishEvent(Event{EventType::Of<T>(), std::make_shared<const T>(std::move(v))});
  }
};

// Receives events of type T on a queue. Made by Subscribe<T>(client).
template <typename T>
class Subscriber final : public internal::SubscriberCore {
 public:
  explicit Subscriber(size_t slots = 0) : SubscriberCore(EventType::Of<T>()), read_(slots) {}

  // The queue events arrive on. It is never closed: wait for the first of it
  // and Done (this subscriber's or the client's).
  const Chan<T>& Events() const { return read_; }

  bool Dispatch(const Context& ctx, internal::DeliveryQueue& q, const Chan<DeliveredEvent>& intake,
                const internal::DeliverySnapshots& snapshot) override {
    T v = q.Peek().event.template As<T>();
    return DeliverQueued(ctx, q, intake, snapshot, chan_internal::CaseInfo{read_.core(), &v, true, nullptr});
  }

 private:
  friend class Debugger;
  Chan<T> read_;
};

// Calls a function for each event of type T. Made by SubscribeFunc<T>.
template <typename T>
class SubscriberFunc final : public internal::SubscriberCore {
 public:
  explicit SubscriberFunc(std::function<void(const T&)> f) : SubscriberCore(EventType::Of<T>()), f_(std::move(f)) {}

  bool Dispatch(const Context& ctx, internal::DeliveryQueue& q, const Chan<DeliveredEvent>& intake,
                const internal::DeliverySnapshots& snapshot) override {
    // The call owns what it touches: it may outlive the client when it is
    // abandoned at close.
    auto self = std::static_pointer_cast<SubscriberFunc>(shared_from_this());
    std::shared_ptr<const void> value = q.Peek().event.value;
    return DeliverCallback(ctx, q, intake, snapshot, [self = std::move(self), value = std::move(value)] {
      self->f_(*static_cast<const T*>(value.get()));
    });
  }

 private:
  const std::function<void(const T&)> f_;
};

// The bus. Made by New or NewWithOptions; shared by every part that takes a
// client of it.
class Bus : public std::enable_shared_from_this<Bus> {
 public:
  static std::shared_ptr<Bus> New() { return NewWithOptions({}); }
  static std::shared_ptr<Bus> NewWithOptions(BusOptions opts);
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // A new client named `name` (names need not be unique). On a closed bus
  // the client comes back already closed.
  std::shared_ptr<eventbus::Client> Client(std::string name) HV_EXCLUDES(clients_mu_);

  // Stops the router, discarding the events waiting in it, then closes every
  // client. Idempotent. May take as long as a client's close (see Client).
  void Close() HV_EXCLUDES(clients_mu_);

  eventbus::Debugger Debugger();

  // Takes and releases topicsMu, then clientsMu; blocks while either is held.
  void ProbeLocks() HV_EXCLUDES(topics_mu_, clients_mu_);

 private:
  friend class eventbus::Client;
  friend class eventbus::Debugger;
  friend class internal::PublisherCore;
  friend class internal::SubscribeState;
  using StateList = std::vector<std::shared_ptr<internal::SubscribeState>>;

  explicit Bus(BusOptions opts);
  void Pump(const Context& ctx);

  const LogFunc& logger() const { return logf_; }
  // The subscription states of t, in subscription order. A list is never
  // changed once stored, so it may be walked without the lock.
  std::shared_ptr<const StateList> Dest(EventType t) HV_EXCLUDES(topics_mu_);
  bool ShouldPublish(EventType t) HV_EXCLUDES(topics_mu_);
  std::vector<std::shared_ptr<eventbus::Client>> ListClients() HV_EXCLUDES(clients_mu_);
  void Subscribe(EventType t, std::shared_ptr<internal::SubscribeState> s) HV_EXCLUDES(topics_mu_);
  void Unsubscribe(EventType t, const internal::SubscribeState* s) HV_EXCLUDES(topics_mu_);
  // The router's waiting events; nothing once the router has ended.
  std::optional<std::vector<PublishedEvent>> SnapshotPublishQueue();

  const LogFunc logf_;
  const internal::DeliveryEnv env_;
  std::unique_ptr<Worker> router_;
  const Chan<PublishedEvent> write_{0};
  const Chan<Chan<std::vector<PublishedEvent>>> snapshot_{0};
  Hook<RoutedEvent> route_debug_;

  Mutex topics_mu_;
  std::unordered_map<EventType, std::shared_ptr<const StateList>, EventTypeHash> topics_ HV_GUARDED_BY(topics_mu_);

  Mutex clients_mu_;
  // Absent once the bus is closed.
  std::optional<std::unordered_set<std::shared_ptr<eventbus::Client>>> clients_ HV_GUARDED_BY(clients_mu_);
};

// Ties a watcher task to a client's life. The zero Monitor is inert.
class Monitor {
 public:
  Monitor() = default;
  // Closes the client, then waits for the function to return.
  void Close();
  // Waits for the function to return.
  void Wait();
  // Raised when the function has returned (already raised for the zero
  // Monitor).
  DoneChan Done() const;

 private:
  friend class Client;
  Monitor(std::shared_ptr<Client> cli, DoneChan done) : cli_(std::move(cli)), done_(std::move(done)) {}
  std::shared_ptr<Client> cli_;
  DoneChan done_;
};

// One engine part's connection to the bus. Made by Bus::Client.
class Client : public std::enable_shared_from_this<Client> {
 public:
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const std::string& Name() const { return name_; }
  // Raised when Close has finished.
  DoneChan Done() { return stop_.Done(); }

  // Closes the client's subscribers (waiting for its delivery task, and for
  // a running callback up to the give-up interval) and publishers, then
  // raises Done. Idempotent. Called from one of this client's own callbacks,
  // it does not wait for that callback.
  void Close() HV_EXCLUDES(mu_);

  // Starts a task running f(this client); see Monitor.
  eventbus::Monitor Monitor(std::function<void(const std::shared_ptr<Client>&)> f);

  // Used by Publish, Subscribe and SubscribeFunc.
  void AddPublisher(std::shared_ptr<internal::PublisherCore> p) HV_EXCLUDES(mu_);
  void AddSubscriber(std::shared_ptr<internal::SubscriberCore> s, std::string_view closed_message,
                     const char* file, int line) HV_EXCLUDES(mu_);

 private:
  friend class Bus;
  friend class eventbus::Debugger;
  friend class internal::PublisherCore;
  friend class internal::SubscribeState;

  Client(std::string name, std::shared_ptr<Bus> bus) : name_(std::move(name)), bus_(std::move(bus)) {}

  bool ClosedLocked() const HV_REQUIRES(mu_) { return !pub_.has_value(); }
  void DeletePublisher(const internal::PublisherCore* p) HV_EXCLUDES(mu_);
  std::shared_ptr<internal::SubscribeState> SubscribeStateLocked() HV_REQUIRES(mu_);
  std::shared_ptr<internal::SubscribeState> PeekSubscribeState() HV_EXCLUDES(mu_);
  std::vector<EventType> PublishTypes() HV_EXCLUDES(mu_);
  std::vector<EventType> SubscribeTypes() HV_EXCLUDES(mu_);
  std::optional<std::vector<DeliveredEvent>> SnapshotSubscribeQueue() HV_EXCLUDES(mu_);

  const std::string name_;
  const std::shared_ptr<Bus> bus_;
  Mutex mu_;
  // Live publishers; absent once closed.
  std::optional<std::unordered_set<std::shared_ptr<internal::PublisherCore>>> pub_ HV_GUARDED_BY(mu_){std::in_place};
  std::shared_ptr<internal::SubscribeState> sub_ HV_GUARDED_BY(mu_);
  StopFlag stop_;
};

// Read-only views of a bus for debugging. Made by Bus::Debugger.
class Debugger {
 public:
  // Every client ever created on the bus, closed ones included, by name;
  // none once the bus is closed.
  std::vector<std::shared_ptr<Client>> Clients();
  // The events waiting in the router, the one being delivered first; nothing
  // once the router has ended.
  std::optional<std::vector<PublishedEvent>> PublishQueue();
  // The events waiting in the client's delivery queue, the one being
  // delivered first; nothing when it never subscribed or is closed.
  std::optional<std::vector<DeliveredEvent>> SubscribeQueue(const std::shared_ptr<Client>& c);
  // Types of the client's live publishers, in no particular order.
  std::vector<EventType> PublishTypes(const std::shared_ptr<Client>& c);
  // Types the client subscribes to, in no particular order.
  std::vector<EventType> SubscribeTypes(const std::shared_ptr<Client>& c);
  // Receives every routed event (up to 100 unread ones) until closed. A
  // watcher that stops reading holds the whole bus once 100 are unread;
  // close it when done.
  std::shared_ptr<Subscriber<RoutedEvent>> WatchBus();

 private:
  friend class Bus;
  explicit Debugger(std::shared_ptr<Bus> bus) : bus_(std::move(bus)) {}
  void CheckClient(const std::shared_ptr<Client>& c) const;
  std::shared_ptr<Bus> bus_;
};

// A publisher of T on c. Aborts when c is closed.
template <typename T>
std::shared_ptr<Publisher<std::remove_cvref_t<T>>> Publish(const std::shared_ptr<Client>& c) {
  using U = std::remove_cvref_t<T>;
  static_assert(!std::is_pointer_v<U>, "publish values, not pointers");
  auto p = std::make_shared<Publisher<U>>(c);
  c->AddPublisher(p);
  return p;
}

// A queue subscriber of T on c. Aborts when c is closed or already
// subscribes to T. Log lines about it carry the caller's package, file and
// line.
template <typename T>
std::shared_ptr<Subscriber<std::remove_cvref_t<T>>> Subscribe(const std::shared_ptr<Client>& c,
                                                              const char* file = __builtin_FILE(),
                                                              int line = __builtin_LINE()) {
  using U = std::remove_cvref_t<T>;
  static_assert(!std::is_pointer_v<U>, "subscribe to values, not pointers");
  auto s = std::make_shared<Subscriber<U>>();
  c->AddSubscriber(s, "cannot Subscribe on a closed client", file, line);
  return s;
}

// A callback subscriber of T on c: f runs for each event, on a task of its
// own, never two of the client's callbacks at once. Aborts like Subscribe.
template <typename T>
std::shared_ptr<SubscriberFunc<std::remove_cvref_t<T>>> SubscribeFunc(
    const std::shared_ptr<Client>& c, std::function<void(const std::remove_cvref_t<T>&)> f,
    const char* file = __builtin_FILE(), int line = __builtin_LINE()) {
  using U = std::remove_cvref_t<T>;
  static_assert(!std::is_pointer_v<U>, "subscribe to values, not pointers");
  auto s = std::make_shared<SubscriberFunc<U>>(std::move(f));
  c->AddSubscriber(s, "cannot SubscribeFunc on a closed client", file, line);
  return s;
}

namespace internal {
// The log prefix for a subscriber made at file:line: the package path (the
// file's directory below the engine root), the file's base name and line.
std::string CallerPrefix(std::string_view file, int line);
}  // namespace internal

}  // namespace halvern::eventbus
