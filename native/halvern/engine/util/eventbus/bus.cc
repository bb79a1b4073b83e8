/*
 * Routes published events to subscribers through one worker. Events arrive on write_, wait in a
 * bounded queue that Pump owns and go one at a time to the subscribers of their type, so a slow
 * subscriber holds up the router and, once the queue is full, the publishers. clients_mu_ guards
 * the client set, which is disengaged once the bus is closed. topics_mu_ guards the map of
 * subscriber lists; these are replaced, not edited, so Pump can walk one without the lock.
 */
#include "qvtime/clock.h"
#include "types/logger/logger.h"
#include "util/eventbus/eventbus.h"
#include "util/eventbus/subscribe_state.h"

namespace halvern::eventbus {
namespace {

constexpr size_t kRouterQueueSize = 16;

}  // namespace

std::shared_ptr<Bus> Bus::NewWithOptions(BusOptions opts) {
  std::shared_ptr<Bus> b(new Bus(std::move(opts)));
  Bus* raw = b.get();
  // The router works on the bus through a plain pointer: Close and the
  // destructor wait for it, so the bus outlives it.
  b->router_ = Worker::Run("eventbus-router", [raw](const Context& ctx) { raw->Pump(ctx); });
  return b;
}

// env_ copies logf_, so logf_ has to be declared before env_ in the class: members are initialised
// in declaration order.
Bus::Bus(BusOptions opts)
    : logf_(opts.logf ? std::move(opts.logf) : LogFunc([](const std::string& line) { logger::StdLog(line); })),
      env_{logf_, opts.clock ? std::move(opts.clock) : std::make_shared<qvtime::StdClock>(),
           opts.slow_subscriber_interval, opts.give_up_at_close},
      clients_(std::in_place) {}

Bus::~Bus() { Close(); }

std::shared_ptr<Client> Bus::Client(std::string name) {
  std::shared_ptr<eventbus::Client> c(new eventbus::Client(std::move(name), shared_from_this()));
  MutexLock lk(clients_mu_);
  if (!clients_) {
    // Closed bus: hand back a client that is closed as well.
    MutexLock clk(c->mu_);
    c->pub_.reset();
    c->stop_.Stop();
    return c;
  }
  // The set now holds the client, which holds the bus; Close breaks this cycle by emptying the
  // set.
  clients_->insert(c);
  return c;
}

void Bus::Close() {
  // Clients hold the bus; keep it alive until they have all let go.
  std::shared_ptr<Bus> self = weak_from_this().lock();
  // The router stops before the clients are closed, so Pump is no longer handing out events while
  // they go away. In the destructor weak_from_this() has expired and self is null.
  router_->StopAndWait();
  // Declared outside the lock's scope, so these references are dropped after clients_mu_ is
  // released and before self lets go of the bus.
  std::optional<std::unordered_set<std::shared_ptr<eventbus::Client>>> closed;
  {
    MutexLock lk(clients_mu_);
    // A repeated Close, such as the destructor's after an explicit one, ends here.
    if (!clients_) return;
    for (const auto& c : *clients_) c->Close();
    closed.swap(clients_);
  }
}

Debugger Bus::Debugger() { return eventbus::Debugger(shared_from_this()); }

void Bus::ProbeLocks() {
  { MutexLock lk(topics_mu_); }
  { MutexLock lk(clients_mu_); }
}

std::shared_ptr<const Bus::StateList> Bus::Dest(EventType t) {
  // One shared empty list stands in for unknown types, so Pump can dereference the result without
  // a null check.
  static const auto* kEmpty = new std::shared_ptr<const StateList>(std::make_shared<StateList>());
  MutexLock lk(topics_mu_);
  auto it = topics_.find(t);
  return it == topics_.end() ? *kEmpty : it->second;
}

bool Bus::ShouldPublish(EventType t) {
  if (route_debug_.Active()) return true;
  MutexLock lk(topics_mu_);
  auto it = topics_.find(t);
  // Unsubscribe can leave an empty list in the map, so finding the type is not enough.
  return it != topics_.end() && !it->second->empty();
}

std::vector<std::shared_ptr<Client>> Bus::ListClients() {
  MutexLock lk(clients_mu_);
  if (!clients_) return {};
  return {clients_->begin(), clients_->end()};
}

void Bus::Subscribe(EventType t, std::shared_ptr<internal::SubscribeState> s) {
  MutexLock lk(topics_mu_);
  auto& list = topics_[t];
  // The extended copy replaces the old list, which Pump may still be walking; an event already
  // being delivered does not reach the new subscriber. For a new type, operator[] has just created
  // a null pointer.
  auto next = list ? std::make_shared<StateList>(*list) : std::make_shared<StateList>();
  next->push_back(std::move(s));
  list = std::move(next);
}

void Bus::Unsubscribe(EventType t, const internal::SubscribeState* s) {
  MutexLock lk(topics_mu_);
  auto it = topics_.find(t);
  if (it == topics_.end()) return;
  const StateList& cur = *it->second;
  for (size_t i = 0; i < cur.size(); ++i) {
    if (cur[i].get() != s) continue;
    auto next = std::make_shared<StateList>();
    next->reserve(cur.size() - 1);
    for (size_t j = 0; j < cur.size(); ++j) {
      if (j != i) next->push_back(cur[j]);
    }
    it->second = std::move(next);
    return;
  }
}

std::optional<std::vector<PublishedEvent>> Bus::SnapshotPublishQueue() {
  Chan<std::vector<PublishedEvent>> reply(0);
  // Waiting on the router's end as well keeps a caller from blocking forever on a stopped bus.
  // Once Pump takes the request, it replies before doing anything else.
  if (Select(Send(snapshot_, reply), Recv(router_->Done())) == 1) return std::nullopt;
  return reply.Recv();
}

void Bus::Pump(const Context& ctx) {
  Queue<PublishedEvent> vals(kRouterQueueSize);
  const DoneChan done = ctx.Done();
  const Chan<PublishedEvent> none;
  Chan<std::vector<PublishedEvent>> reply;
  PublishedEvent in;
  for (;;) {
    if (vals.Empty()) {
      switch (Select(Recv(snapshot_, &reply), Recv(write_, &in), Recv(done))) {
        case 0:
          reply.Send({});
          break;
        case 1:
          vals.Add(std::move(in));
          break;
        default:
          return;
      }
      continue;
    }
    // A copy: taking new events may move the queue's storage.
    const PublishedEvent cur = vals.Peek();
    const std::shared_ptr<const StateList> dests = Dest(cur.event.type);
    if (route_debug_.Active()) {
      RoutedEvent routed{cur.event, cur.from, {}};
      routed.to.reserve(dests->size());
      for (const auto& s : *dests) routed.to.push_back(s->client());
      route_debug_.Run(routed);
    }
    for (const auto& s : *dests) {
      DeliveredEvent out{cur.event, cur.from, s->client()};
      // Repeats until this subscriber takes the event or stops, meanwhile answering snapshots,
      // watching for shutdown and queueing new events. While the queue is full, the last case
      // listens on `none`, so nothing more is taken from write_.
      for (bool next = false; !next;) {
        switch (Select(internal::SendRef<DeliveredEvent>{s->write(), &out}, Recv(s->stopped()), Recv(snapshot_, &reply),
                       Recv(done), Recv(vals.Full() ? none : write_, &in))) {
          case 0:  // taken
          case 1:  // its delivery task has ended
            next = true;
            break;
          case 2:
            reply.Send(vals.Snapshot());
            break;
          case 3:
            // Shutdown abandons the event in hand and those still queued.
            return;
          default:
            vals.Add(std::move(in));
            break;
        }
      }
    }
    // Removed only after the last subscriber, so a snapshot taken during delivery still lists this
    // event.
    vals.Drop();
  }
}

}  // namespace halvern::eventbus
