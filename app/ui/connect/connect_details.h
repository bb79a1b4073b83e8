// File: app/ui/connect/connect_details.h
//
// Helpers of the status card that other screens share: the uptime text,
// the urgency of a node key's expiry, and the device-name dialog.
#pragma once

#include <QDateTime>
#include <QString>
#include <QWidget>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/halvern/records.h"

#include "app/l10n/app_localizations.h"
#include "app/state/app_prefs.h"
#include "app/util/pending.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace velmora::connect {

// One detail: its label and value, monospace or not, and whether a tap
// copies the value.
struct DetailRow {
  QString label;
  QString value;
  bool monospace = false;
  bool copies = false;
};

// The rows a running connection shows, in order, each only when it has a
// value.
std::vector<DetailRow> DetailRowsOf(const bridge::TunnelStatus& status, const bridge::SelfStatus& self,
                                    const std::optional<std::string>& exitNodeName,
                                    const l10n::AppLocalizations& texts);

// "Show connection details": a toggle line that opens the rows; dimmed and
// inert when there is nothing to show. It comes back collapsed whenever
// the card builds it anew.
class DetailsPanel final : public QWidget {
  Q_OBJECT

 public:
  DetailsPanel(const l10n::AppLocalizations& texts, QWidget* parent = nullptr);
  void Set(std::vector<DetailRow> rows);
  QPushButton* toggle() const { return toggle_; }
  bool expanded() const { return expanded_; }

 private:
  void Render();

  const l10n::AppLocalizations& texts_;
  std::vector<DetailRow> rows_;
  bool expanded_ = false;
  QPushButton* toggle_;
  QWidget* box_;
  QVBoxLayout* boxLayout_;
};

// "just now" under a minute, else minutes, hours and minutes, or days and
// hours.
QString uptimeLabel(std::chrono::seconds uptime, const l10n::AppLocalizations& texts);

enum class KeyExpiryUrgency { none, soon, urgent, expired };

// None for the zero time (year 1 or earlier: a key that never expires);
// expired in the past; urgent under 24 whole hours; soon under 7 whole days.
KeyExpiryUrgency keyExpiryUrgency(const QDateTime& expiry, const QDateTime& now = QDateTime::currentDateTimeUtc());

// The dialog that renames this device: the custom name, else the default.
// Save stores the sanitised name, "Reset to default" (offered only while a
// custom name is set) removes it; both then say "Device name saved" while
// `context` is still shown. Completes once the preference is written.
util::Pending<util::Unit> showDeviceNameEditorDialog(QWidget* context, state::AppPrefs& prefs,
                                                     const l10n::AppLocalizations& texts);

}  // namespace velmora::connect
