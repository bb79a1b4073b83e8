// File: app/ui/devices/peer_detail_page.h
//
// `PeerDetailPage`: one other device in full: header, ping, identifiers,
// routing with the exit-node switch, status (last seen, key expiry, relay
// or share, OS), owner, tags and traffic, with its actions (share, remote
// desktop, files, terminal, wake). Pushed over the list it refreshes its
// own record every 3 s (on the UI clock) while the tunnel runs, merging
// the engine's entry with the account's; embedded in the devices page it
// takes what the page passes (`setInputs`). A shared device whose share
// has ended turns the page into a placeholder and stops its poll.
#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "app/ui/devices/devices_deps.h"
#include "app/ui/devices/peers_model.h"

class QVBoxLayout;
class QScrollArea;

namespace velmora::devices {

// The owner line: the sharer's e-mail, the owner's name ("Guest" for
// "guest"), else from a "u<digits>-<name>" user name; empty when unknown.
QString displayOwnerFor(const PeerInfo& peer, const l10n::AppLocalizations& texts);
// "<d>d", else "<h>h", else "<m>m" (each truncated).
QString formatRemaining(std::chrono::seconds left);

class PeerDetailPage final : public QWidget {
  Q_OBJECT

 public:
  static constexpr std::chrono::milliseconds kPollInterval{3000};
  static constexpr int kTrafficSideBySide = 340;

  PeerDetailPage(const DevicesContext& context, Peer peer, std::string exitNodeId, bool embedded,
                 std::function<void()> onBack = {}, QWidget* parent = nullptr);
  ~PeerDetailPage() override;

  // What the devices page passes again on a rebuild.
  void setInputs(Peer peer, std::string exitNodeId);
  util::Pending<util::Unit> refresh();

  const PeerInfo& peer() const { return *peer_; }
  bool shareEnded() const { return shareEnded_; }
  bool exitBusy() const { return exitBusy_; }
  bool currentExit() const { return !exitNodeId_.empty() && exitNodeId_ == peer_->id; }
  bool polling() const { return pollTimer_ != 0; }
  bool trafficSideBySide() const { return trafficSideBySide_; }
  util::Pending<util::Unit> toggleExitNode();
  util::Pending<util::Unit> ping();
  // Shows the peer's .rdp file, exporting it first when there is none.
  util::Pending<util::Unit> revealRdpFile();
  bool revealingRdp() const { return revealingRdp_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Render();
  QWidget* Header();
  QWidget* Actions();
  QWidget* Body();
  QWidget* PingCard();
  QWidget* RoutingCard();
  QWidget* StatusCard();
  QWidget* TrafficRow();
  QWidget* RdpRow();
  void OnControllerChanged();
  void OnStatusForPoll();
  void ArmPoll();
  void StopPoll();

  DevicesContext c_;
  Peer peer_;
  std::string exitNodeId_;
  const bool embedded_;
  const std::function<void()> onBack_;
  bool wasRunning_;
  bool shareEnded_ = false;
  bool exitBusy_ = false;
  bool revealingRdp_ = false;
  bool trafficSideBySide_ = true;
  util::UiClock::TimerId pollTimer_ = 0;
  util::ChangeNotifier::ListenerId connectionListener_ = 0, pingListener_ = 0;
  QVBoxLayout* column_;
  QWidget* content_ = nullptr;
};

}  // namespace velmora::devices
