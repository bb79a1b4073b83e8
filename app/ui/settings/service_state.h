// File: app/ui/settings/service_state.h
//
// `ServiceState<Status>`: what a service card of the features page knows of
// its engine service and how it follows the connection. It reads the
// service's status when made and whenever the tunnel starts or stops
// running or the features are handed to the engine after a connect; it is
// "live" once both hold. Switch calls run through Apply: the card is busy
// meanwhile, the reply's status is kept and an error inside it shown as a
// snack bar, a thrown failure is held as the card's error text. Each change
// draws the card again. GUI thread only; calls are guarded on the card.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <optional>
#include <utility>

#include "app/bridge/halvern/halvern.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/settings/feature_connection.h"

namespace velmora::settings {

template <typename Status>
class ServiceState {
 public:
  using Call = std::function<void(QObject*, bridge::Done<Status>)>;

  // `read` asks the engine for the status; `render` draws the card, first
  // right away.
  ServiceState(QWidget* card, FeatureConnection& connection, Call read, std::function<void()> render)
      : card_(card),
        connection_(connection),
        applied_(connection.featuresApplied()),
        running_(TunnelRunning(connection)),
        read_(std::move(read)),
        render_(std::move(render)) {
    listener_ = connection_.AddListener([this] {
      const bool applied = connection_.featuresApplied();
      const bool running = TunnelRunning(connection_);
      if (applied == applied_ && running == running_) return;
      applied_ = applied;
      running_ = running;
      Refresh();
    });
    render_();
    Refresh();
  }
  ~ServiceState() { connection_.RemoveListener(listener_); }
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;

  // The engine's state is shown from here on; before, the stored choice.
  bool live() const { return running_ && applied_; }
  const std::optional<Status>& status() const { return status_; }
  bool busy() const { return busy_; }
  const std::optional<QString>& error() const { return error_; }

  // After the choice is stored: while the tunnel runs, switches the engine
  // through `call`; otherwise only draws the stored choice.
  util::Pending<util::Unit> AfterStoring(const util::Pending<util::Unit>& stored, Call call) {
    return stored.Then(card_, [this, call = std::move(call)](const halvern::Result<util::Unit>&) {
      if (!TunnelRunning(connection_)) {
        render_();
        return util::Pending<util::Unit>::Ready(util::Unit());
      }
      return Apply(call);
    });
  }

 private:
  void Refresh() {
    if (!TunnelRunning(connection_)) {
      status_.reset();
      render_();
      return;
    }
    util::Pending<Status>::Of(card_, read_).Then(card_, [this](const halvern::Result<Status>& s) {
      if (s.ok()) {
        status_ = *s;
        error_.reset();
      } else {
        error_ = QString::fromStdString(s.error().Message());
      }
      render_();
    });
  }

  util::Pending<util::Unit> Apply(const Call& call) {
    busy_ = true;
    error_.reset();
    render_();
    return util::Pending<Status>::Of(card_, call).Then(card_, [this](const halvern::Result<Status>& s) {
      if (s.ok()) {
        status_ = *s;
        if (!s->error.empty()) kit::showInfoSnackBar(card_, QString::fromStdString(s->error));
      } else {
        error_ = QString::fromStdString(s.error().Message());
      }
      busy_ = false;
      render_();
    });
  }

  QWidget* const card_;
  FeatureConnection& connection_;
  bool applied_;
  bool running_;
  const Call read_;
  const std::function<void()> render_;
  std::optional<Status> status_;
  bool busy_ = false;
  std::optional<QString> error_;
  util::ChangeNotifier::ListenerId listener_;
};

}  // namespace velmora::settings
