// File: util/eventbus/subscribe_state.h (package-internal)
//
// A subscribing client's delivery side: the hand-off queue the router offers
// its events on, the delivery task with its unbounded queue, and the map from
// event type to the client's one subscriber of that type.
#pragma once

#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "util/eventbus/eventbus.h"

namespace halvern::eventbus::internal {

class SubscribeState : public std::enable_shared_from_this<SubscribeState> {
 public:
  // Starts the delivery task.
  static std::shared_ptr<SubscribeState> New(std::shared_ptr<Client> client);
  SubscribeState(const SubscribeState&) = delete;
  SubscribeState& operator=(const SubscribeState&) = delete;

  // Stops the delivery task and waits for it, then closes every subscriber.
  void Close() HV_EXCLUDES(outputs_mu_);

  // Aborts on a second subscriber of one type; registers it with the bus.
  void AddSubscriber(std::shared_ptr<SubscriberCore> s) HV_EXCLUDES(outputs_mu_);
  void DeleteSubscriber(EventType t) HV_EXCLUDES(outputs_mu_);
  std::vector<EventType> SubscribeTypes() HV_EXCLUDES(outputs_mu_);
  std::optional<std::vector<DeliveredEvent>> SnapshotQueue();

  // For the router.
  const Chan<DeliveredEvent>& write() const { return write_; }
  const DoneChan& stopped() const { return dispatcher_->Done(); }
  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  explicit SubscribeState(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  void Pump(const Context& ctx);
  std::shared_ptr<SubscriberCore> SubscriberFor(EventType t) HV_EXCLUDES(outputs_mu_);

  const std::shared_ptr<Client> client_;
  const Chan<DeliveredEvent> write_{0};
  const DeliverySnapshots snapshot_{0};
  std::unique_ptr<Worker> dispatcher_;
  Mutex outputs_mu_;
  // Absent once closed.
  std::optional<std::unordered_map<EventType, std::shared_ptr<SubscriberCore>, EventTypeHash>> outputs_
      HV_GUARDED_BY(outputs_mu_){std::in_place};
};

}  // namespace halvern::eventbus::internal
