// File: app/ui/devices/self_detail_page.h
//
// `SelfDetailPage`: this device as the corvnet sees it: name, online pill,
// addresses and DNS name, routing and (while the local proxy runs) proxy
// summaries, with two actions: share this device (found in the account by
// IPv4, else by node id; one lookup at a time) and edit its host name.
// Pushed or embedded like the peer detail page.
#pragma once

#include <QWidget>

#include <functional>

#include "app/ui/devices/devices_deps.h"

class QVBoxLayout;

namespace velmora::devices {

class SelfDetailPage final : public QWidget {
  Q_OBJECT

 public:
  SelfDetailPage(const DevicesContext& context, bridge::TunnelStatus status, bool embedded,
                 std::function<void()> onBack = {}, QWidget* parent = nullptr);
  ~SelfDetailPage() override;

  void setStatus(bridge::TunnelStatus status);
  // The DNS name shown, empty for none.
  QString fqdn() const;
  bool sharing() const { return sharing_; }
  util::Pending<util::Unit> shareCurrentDevice();

 private:
  void Render();
  QWidget* HeaderBar();
  QWidget* Body();

  DevicesContext c_;
  bridge::TunnelStatus status_;
  const bool embedded_;
  const std::function<void()> onBack_;
  bool sharing_ = false;
  util::ChangeNotifier::ListenerId listener_ = 0;
  QVBoxLayout* column_;
  QWidget* content_ = nullptr;
};

}  // namespace velmora::devices
