// File: app/ui/devices/device_share_dialog.h
//
// `DeviceShareDialog`: gives a person, by e-mail, access to one of the
// account's devices for 24 hours, 7 days or without end, and lists and
// revokes the device's existing shares (only this device's: the service
// answers all of the account's). It stays open after a share is made.
// Busy flags keep its actions apart: while one share is revoked, the
// other revoke buttons, Close and Share are disabled.
#pragma once

#include <QDialog>

#include <optional>
#include <string>
#include <vector>

#include "app/ui/devices/devices_deps.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace velmora::devices {

// Not itself shared with the user, and with a numeric service node id.
bool canShareDevice(const bridge::PeerInfo& peer);

// The e-mail check: empty after trimming, or not text@text.text.
enum class EmailProblem { none, missing, invalid };
EmailProblem checkShareEmail(const QString& text);

// Opens the dialog for an accepted device (else completes at once);
// completes when it closes.
util::Pending<util::Unit> showDeviceShareDialog(QWidget* context, const DevicesContext& c,
                                                const bridge::PeerInfo& peer);

class DeviceShareDialog final : public QDialog {
  Q_OBJECT

 public:
  DeviceShareDialog(const DevicesContext& c, bridge::PeerInfo peer, QWidget* parent = nullptr);

  util::Pending<util::Unit> loadShares();
  util::Pending<util::Unit> createShare();
  util::Pending<util::Unit> revokeShare(int64_t shareId);

  const std::vector<services::NodeShare>& shares() const { return shares_; }
  QLineEdit* emailField() const { return email_; }
  QComboBox* durationBox() const { return duration_; }
  QPushButton* shareButton() const { return share_; }
  QPushButton* closeButton() const { return close_; }
  // The revoke button of each row, in row order.
  std::vector<QPushButton*> revokeButtons() const;
  // The status and expiry line of a row.
  QString subtitleOf(const services::NodeShare& share) const;
  const std::optional<QString>& errorText() const { return error_; }
  const std::optional<QString>& notice() const { return notice_; }
  const std::optional<QString>& emailProblem() const { return emailProblem_; }

 private:
  void Render();

  DevicesContext c_;
  const bridge::PeerInfo peer_;
  std::vector<services::NodeShare> shares_;
  bool loading_ = true;
  bool submitting_ = false;
  std::optional<int64_t> revokingId_;
  std::optional<QString> error_, notice_, emailProblem_;
  QLineEdit* email_;
  QComboBox* duration_;
  QLabel* problem_;
  QLabel* status_;
  QVBoxLayout* rows_;
  QPushButton* refresh_;
  QPushButton* close_;
  QPushButton* share_;
};

}  // namespace velmora::devices
