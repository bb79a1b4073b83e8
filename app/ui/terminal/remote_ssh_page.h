// File: app/ui/terminal/remote_ssh_page.h
//
// `RemoteSshPage`: the whole content of a terminal window: a row of tabs,
// each a resumable remote shell on one peer, above the active tab's
// terminal. Saved sessions of the peer come back as tabs when the page
// opens; closing the window detaches every shell (they keep running on the
// peer and the next window resumes them), ending a tab terminates its shell.
//
//   auto* page = new RemoteSshPage(Halvern::instance(token), peer, prefs, clock,
//                                  [window] { window->close(); }, window);
//
// With a close callback the page also takes over the window's close button
// (detach first, then close) and its activation (focus and polling). GUI
// thread only.
#pragma once

#include <QWidget>
#include <functional>
#include <memory>

#include "platform/terminal/terminal_view.h"

#include "app/bridge/halvern/records.h"

class QKeyEvent;
class QLabel;
class QPushButton;
class QScrollArea;
class QToolButton;

namespace velmora::bridge {
class Halvern;
}
namespace velmora::util {
class PrefStore;
class UiClock;
}  // namespace velmora::util

namespace velmora::terminal {

class MeshExecBackend;
class TerminalSessions;
struct TerminalTab;

class RemoteSshPage final : public QWidget {
  Q_OBJECT

 public:
  // `prefs` holds the saved sessions (none: no persistence); `clock` times
  // polls and reconnects and outlives the page.
  RemoteSshPage(bridge::Halvern& halvern, bridge::PeerInfo peer, std::shared_ptr<util::PrefStore> prefs,
                util::UiClock& clock, std::function<void()> onClose, QWidget* parent = nullptr);
  RemoteSshPage(std::shared_ptr<MeshExecBackend> backend, bridge::PeerInfo peer,
                std::shared_ptr<util::PrefStore> prefs, util::UiClock& clock, std::function<void()> onClose,
                QWidget* parent = nullptr);
  ~RemoteSshPage() override;

  TerminalSessions& sessions() { return *sessions_; }
  // The active tab's terminal, or nullptr.
  halvern::terminal::TerminalView* terminalView() const { return view_; }
  QWidget* badge() const { return badge_; }
  QWidget* reconnectButton() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Rebuild();
  void RebuildTabBar();
  void ShowActiveTerminal();
  void PlaceOverlays();
  void ScrollIntoView(const TerminalTab& tab);
  bool OnKey(QKeyEvent* event);

  std::function<void()> on_close_;
  std::unique_ptr<TerminalSessions> sessions_;
  QWidget* tab_bar_ = nullptr;
  QScrollArea* tab_scroll_ = nullptr;
  QToolButton* new_button_ = nullptr;
  QWidget* body_ = nullptr;
  halvern::terminal::TerminalView* view_ = nullptr;
  std::shared_ptr<TerminalTab> view_tab_;  // keeps the shown model alive
  QWidget* badge_ = nullptr;
  QLabel* badge_text_ = nullptr;
  QPushButton* reconnect_ = nullptr;
  bool window_watched_ = false;
  bool close_allowed_ = false;
  bool prepare_started_ = false;
};

}  // namespace velmora::terminal
