#include <algorithm>

#include "util/eventbus/eventbus.h"
#include "util/eventbus/subscribe_state.h"

namespace halvern::eventbus {

std::vector<std::shared_ptr<Client>> Debugger::Clients() {
  std::vector<std::shared_ptr<Client>> out = bus_->ListClients();
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->Name() < b->Name(); });
  return out;
}

std::optional<std::vector<PublishedEvent>> Debugger::PublishQueue() { return bus_->SnapshotPublishQueue(); }

std::optional<std::vector<DeliveredEvent>> Debugger::SubscribeQueue(const std::shared_ptr<Client>& c) {
  CheckClient(c);
  return c->SnapshotSubscribeQueue();
}

std::vector<EventType> Debugger::PublishTypes(const std::shared_ptr<Client>& c) {
  CheckClient(c);
  return c->PublishTypes();
}

std::vector<EventType> Debugger::SubscribeTypes(const std::shared_ptr<Client>& c) {
  CheckClient(c);
  return c->SubscribeTypes();
}

std::shared_ptr<Subscriber<RoutedEvent>> Debugger::WatchBus() {
  auto w = std::make_shared<Subscriber<RoutedEvent>>(100);
  // The action runs on the router with the hook's lock held; stopping the
  // watcher releases an action waiting on a full queue before the remover
  // takes that lock.
  std::function<void()> remove =
      bus_->route_debug_.Add([read = w->read_, stopped = w->stop_.Done()](const RoutedEvent& e) {
        Select(Send(read, e), Recv(stopped));
      });
  w->unregister_ = [bus = bus_, remove = std::move(remove)] { remove(); };
  return w;
}

void Debugger::CheckClient(const std::shared_ptr<Client>& c) const {
  if (c->bus_ != bus_) Fatal("SubscribeQueue given client belonging to wrong bus");
}

}  // namespace halvern::eventbus
