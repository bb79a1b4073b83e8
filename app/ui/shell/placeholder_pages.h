// File: app/ui/shell/placeholder_pages.h
//
// The home page's pages in their first, plain form, until their own
// screens replace them: the device list shows the
// peers the engine knows and the account's own devices (name, address,
// online, shared) with a search field that the home page's search signal
// focuses; the others show their title.
#pragma once

#include <QLineEdit>
#include <QListWidget>
#include <QWidget>

#include <functional>
#include <vector>

#include "app/bridge/halvern/records.h"
#include "app/services/api_client.h"
#include "app/state/tunnel_control.h"
#include "app/ui/kit/badges.h"
#include "app/ui/kit/icons.h"

namespace velmora::shell {

// A change-notifying counter owned by the home page.
class SearchFocusSignal final : public util::ChangeNotifier {
 public:
  int value() const { return value_; }
  void Bump() {
    value_++;
    NotifyListeners();
  }

 private:
  int value_ = 0;
};

QColor StateColor(bridge::TunnelState state);

class PeersPage final : public QWidget {
  Q_OBJECT

 public:
  // api may be null (no account nodes are listed then).
  PeersPage(state::TunnelControl& controller, services::ApiClient* api, SearchFocusSignal& search,
            QWidget* parent = nullptr);
  ~PeersPage() override;

  QLineEdit* searchField() const { return search_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void FetchNodes();
  void Refill();

  state::TunnelControl& controller_;
  services::ApiClient* api_;
  SearchFocusSignal& signal_;
  util::ChangeNotifier::ListenerId controller_listener_, signal_listener_;
  std::vector<bridge::PeerInfo> nodes_;
  QLineEdit* search_;
  QListWidget* list_;
};

// The title of a page not built yet, in the page's header style.
QWidget* NewTitledPlaceholder(kit::Icon icon, const QString& title, QWidget* parent = nullptr);

}  // namespace velmora::shell
