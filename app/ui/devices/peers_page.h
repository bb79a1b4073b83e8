// File: app/ui/devices/peers_page.h
//
// `PeersPage`: the devices page. A header with counts and a refresh button
// (also F5), a search field, the exit-node banner, this device's row and
// the online and (collapsible) offline groups of tiles; an error panel in
// place of the list when a refresh failed with nothing to show. Layouts by
// window width W and available width A: wide (W or A >= 780) splits list
// (max(0.42 A, 310)) and an embedded detail page; medium (W >= 520) shows
// the list or one embedded detail page; narrow shows the list and pushes
// detail pages. Detail pages are keyed by device id ("self-detail" for
// this device) and kept while the key stays. Tiles are kept per id and
// repainted only when their record object or their ping, rate or flags
// change. Data and freshness: `PeersFeed`.
#pragma once

#include <QWidget>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/ui/devices/devices_deps.h"
#include "app/ui/devices/peer_tile.h"
#include "app/ui/devices/peers_feed.h"

class QFrame;
class QLabel;
class QLineEdit;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace velmora::devices {

class GroupHeader;
class PeerDetailPage;
class SelfDetailPage;

enum class PeersLayout { narrow, medium, wide };

class PeersPage final : public QWidget {
  Q_OBJECT

 public:
  static constexpr int kWideFrom = 780;
  static constexpr int kMediumFrom = 520;
  static constexpr int kListMinWidth = 310;

  // searchFocus (may be null) fires when the user asks to search devices.
  PeersPage(DevicesContext context, util::ChangeNotifier* searchFocus, QWidget* parent = nullptr);
  ~PeersPage() override;

  PeersFeed& feed() { return *feed_; }
  PeersLayout layoutMode() const { return mode_; }
  QLineEdit* searchField() const { return search_; }
  QLabel* subtitle() const { return subtitle_; }
  // The tile of that id while it is shown, else null.
  PeerTile* tile(const std::string& id) const;
  std::vector<PeerTile*> visibleTiles() const;
  QWidget* errorPanel() const { return errorPanel_; }
  QWidget* onlineDot() const { return onlineDot_; }
  QWidget* selfRow() const { return selfRow_; }
  // The embedded detail page, if one shows.
  QWidget* detail() const { return detail_; }
  std::optional<std::string> effectiveSelectedId() const;

  void select(const std::string& id);
  void selectSelf();
  void clearSelection();
  void setOfflineExpanded(bool on);
  // What a tile's action does.
  void run(PeerAction action, const Peer& peer);
  util::Pending<util::Unit> deletePeer(const Peer& peer);
  util::Pending<util::Unit> selectExitNode(const Peer& peer);  // null clears

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void BuildListPane();
  void Render();
  void RenderHeader(int online, int offline);
  void RenderList(const PeerList& online, const PeerList& offline);
  void RenderDetail();
  void RenderError();
  void Tap(const Peer& peer);
  void OpenDetails(const Peer& peer);
  void OpenSelfDetail();
  bool Running() const;
  bool Selectable() const { return mode_ != PeersLayout::narrow; }

  DevicesContext c_;
  util::ChangeNotifier* searchFocus_;
  PeersFeed* feed_;
  PeersLayout mode_ = PeersLayout::narrow;
  std::optional<std::string> selectedId_;
  bool selfSelected_ = false;
  bool offlineExpanded_ = false;
  std::string query_;

  QWidget* listPane_;
  QLabel* subtitle_;
  QPushButton* refresh_;
  QLineEdit* search_;
  QWidget* exitBanner_;
  QLabel* exitText_;
  QScrollArea* scroll_;
  QVBoxLayout* listColumn_;
  QWidget* selfRow_ = nullptr;
  QWidget* onlineDot_ = nullptr;
  std::map<std::string, PeerTile*> tiles_;
  std::vector<QWidget*> listOrder_;
  GroupHeader* onlineHeader_;
  GroupHeader* offlineHeader_;
  QWidget* noMatch_;
  QFrame* divider_;
  QWidget* detail_ = nullptr;
  std::string detailKey_;
  QWidget* errorPanel_ = nullptr;
  std::string errorKey_;
  util::ChangeNotifier::ListenerId feedListener_ = 0, pingListener_ = 0, prefsListener_ = 0, connectionListener_ = 0,
                                   searchListener_ = 0;
};

}  // namespace velmora::devices
