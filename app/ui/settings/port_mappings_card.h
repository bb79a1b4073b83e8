// File: app/ui/settings/port_mappings_card.h
//
// `PortMappingsCard` ("Port mappings"): every forward the app keeps (the
// custom mappings added here and the Remote Desktop forwards), each with
// its local address, target and status; adding a mapping
// (`PortMappingDialog`), reopening a forward, removing one and removing
// all that the connection gave up on. A removed forward is closed in the
// engine before its entry goes, so that its local listener does not stay
// open to every program on this machine until the tunnel stops. GUI thread
// only.
#pragma once

#include <QDialog>
#include <QLineEdit>
#include <QWidget>

#include <optional>
#include <vector>

#include "app/ui/settings/feature_deps.h"
#include "app/ui/settings/forward_entries.h"
#include "app/ui/settings/setting_rows.h"

class QLabel;

namespace velmora::settings {

class PortMappingDialog final : public QDialog {
  Q_OBJECT

 public:
  // The new mapping, or none when cancelled.
  static util::Pending<std::optional<state::PortMapping>> Ask(QWidget* parent, const l10n::AppLocalizations& texts);

  QLineEdit* field(int index) const { return fields_[index]; }  // label, host, peer port, local port
  // The error shown under the field, empty for none.
  QString errorOf(int index) const;
  // OK: checks the fields and closes with the mapping when all are valid.
  void submit();

 private:
  PortMappingDialog(QWidget* parent, const l10n::AppLocalizations& texts);

  const l10n::AppLocalizations& t_;
  QLineEdit* fields_[4];
  QLabel* errors_[4];
  std::optional<state::PortMapping> accepted_;
};

class PortMappingsCard final : public QWidget {
  Q_OBJECT

 public:
  explicit PortMappingsCard(FeatureDeps deps, QWidget* parent = nullptr);
  ~PortMappingsCard() override;

  std::vector<ForwardEntry> entries() const;
  util::Pending<util::Unit> showAddDialog();
  util::Pending<std::optional<std::string>> reactivate(const ForwardEntry& entry);
  util::Pending<util::Unit> confirmRemove(const ForwardEntry& entry);
  util::Pending<util::Unit> cleanUpStale();

 private:
  std::optional<state::ForwardMeta> MetaOf(const ForwardEntry& e) const;
  // Closes the forward, then removes the entry and its record.
  util::Pending<util::Unit> Remove(const ForwardEntry& e);
  QWidget* Row(const ForwardEntry& e);
  void Render();

  FeatureDeps d_;
  std::vector<std::string> reactivating_;  // keys whose reopen runs
  util::ChangeNotifier::ListenerId prefsListener_, connectionListener_, forwardsListener_;
  ContentHolder* holder_;
};

}  // namespace velmora::settings
