// File: app/ui/devices/peer_tile.h
//
// `PeerTile`: one device of the list: its OS icon, name and status pills,
// address and traffic rate, tags, last ping and its actions (files and
// terminal buttons, and a menu built when it opens). The page keeps one
// tile per device id and hands it a `TileState`; a state equal to the one
// shown (the same record object and the same ping, rate and flags) changes
// and repaints nothing. Below 380 px the tile is compact: files and
// terminal move into the menu.
#pragma once

#include <QFrame>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/l10n/app_localizations.h"
#include "app/state/ping_state_store.h"
#include "app/ui/devices/device_parts.h"
#include "app/ui/devices/devices_deps.h"
#include "app/ui/devices/peers_model.h"

class QGraphicsOpacityEffect;
class QHBoxLayout;
class QVBoxLayout;
class QToolButton;

namespace velmora::devices {

inline constexpr int kCompactBelow = 380;

// The menu's entries, in their order.
enum class PeerAction { ssh, browseFiles, wake, ping, remoteDesktop, remoteDesktopRdp, copyIP, copyDnsName, exitNode, remove };

// The entries the menu of this device offers.
std::vector<PeerAction> menuEntries(const PeerInfo& peer, bool compact, bool isExitNode);

struct TileState {
  Peer peer;
  std::optional<state::PingResult> ping;
  bool pinging = false;
  bool exitNode = false;
  std::optional<std::string> rate;
  bool highlighted = false;
  bool operator==(const TileState&) const = default;
};

class PeerTile final : public QFrame {
  Q_OBJECT

 public:
  using Run = std::function<void(PeerAction action, const Peer& peer)>;

  // tap runs on a click of a device with an address; run takes every action.
  PeerTile(const l10n::AppLocalizations& texts, WallClock now, Run run, std::function<void(const Peer&)> tap,
           QWidget* parent = nullptr);

  // Rebuilds and repaints only when the state differs from the one shown.
  void Set(TileState state);
  const TileState& state() const { return state_; }
  bool compact() const { return compact_; }
  bool tappable() const { return !state_.peer->primaryAddress().empty(); }
  int paints() const { return paints_; }
  // The entries of the menu as it would open now.
  std::vector<PeerAction> menu() const;
  QWidget* iconBox() const { return iconBox_; }

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  void Rebuild();
  void BuildTrailing();
  void OpenMenu();

  const l10n::AppLocalizations& texts_;
  const WallClock now_;
  const Run run_;
  const std::function<void(const Peer&)> tap_;
  TileState state_;
  bool compact_ = false;
  int paints_ = 0;
  QHBoxLayout* row_;
  QWidget* iconBox_;
  QVBoxLayout* middle_;
  QHBoxLayout* trailing_;
  QToolButton* menuButton_ = nullptr;
  QGraphicsOpacityEffect* fade_;
};

}  // namespace velmora::devices
