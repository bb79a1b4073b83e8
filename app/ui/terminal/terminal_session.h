// File: app/ui/terminal/terminal_session.h
//
// `TerminalSessions`: the tabs of one terminal window and their remote
// shells, without the widgets. Only the active tab holds a session: it
// polls its output every 50 ms (one read at a time, abandoned after 5 s),
// reconnects after a drop (1, 2, 4, 8, 16, then every 30 s) and resumes
// from the output position it reached. Tabs come back from the saved
// sessions of the peer; closing the window detaches every session and
// leaves the shells running, ending a tab terminates its shell.
//
// Every asynchronous step remembers the generation it started in and does
// nothing once another step has begun (a switch, a reconnect, an open, a
// detach). GUI thread only; timers on the given clock.
#pragma once

#include <QObject>
#include <QString>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/halvern/records.h"
#include "app/l10n/app_localizations.h"
#include "app/state/terminal_session_store.h"
#include "app/ui/terminal/mesh_exec_backend.h"
#include "app/ui/terminal/terminal_tab.h"
#include "app/util/pref_store.h"
#include "app/util/ui_clock.h"

namespace velmora::terminal {

inline constexpr size_t kMaxTerminalTabs = 16;
inline constexpr std::chrono::milliseconds kPollInterval{50};
inline constexpr std::chrono::milliseconds kReadLimit{5000};
inline constexpr std::chrono::milliseconds kTerminateLimit{18000};
inline constexpr std::chrono::milliseconds kCloseLimit{3000};

// What the window does for the sessions.
struct TerminalSessionsHooks {
  std::function<void()> changed;                  // tabs or their state changed: rebuild
  std::function<void(const QString&)> notice;     // a refused tab action
  std::function<void(std::function<void(bool tryAgain)>)> showGuide;  // the remote-commands guide
  std::function<void(TerminalTab&)> focus;        // keyboard focus to the tab's terminal
  std::function<void(TerminalTab&)> scrollIntoView;
  std::function<void()> onClose;                  // closes the window; may be empty
};

class TerminalSessions final : public QObject {
  Q_OBJECT

 public:
  TerminalSessions(std::shared_ptr<MeshExecBackend> backend, bridge::PeerInfo peer,
                   std::shared_ptr<util::PrefStore> prefs, util::UiClock& clock,
                   std::shared_ptr<const l10n::AppLocalizations> texts, TerminalSessionsHooks hooks);
  ~TerminalSessions() override;

  // The window's language, once it has one; before `prepare`.
  void setTexts(std::shared_ptr<const l10n::AppLocalizations> texts) {
    if (texts) texts_ = std::move(texts);
  }
  // Restores the saved tabs (or makes one) and opens the first; once.
  void prepare();
  void newTerminal();
  void switchTab(TerminalTab* tab);
  void endTab(TerminalTab* tab);
  // The Reconnect button: the active tab, when stopped, opens again (a new
  // shell after the old one ended).
  void reconnect();
  // What the user typed or the emulator answered, on the tab's terminal.
  void onTerminalOutput(TerminalTab* tab, std::string_view bytes);
  // The window was closed: detach everything (at most 3 s), then `closed`.
  void windowClose(std::function<void()> closed);
  // The window gained focus.
  void windowFocus();
  // Detaches every session once; `done` runs when all closes are through.
  void detach(std::function<void()> done = {});

  const std::vector<std::shared_ptr<TerminalTab>>& tabs() const { return tabs_; }
  TerminalTab* activeTab() const { return active_.get(); }
  bool preparing() const { return preparing_; }
  bool closing() const { return closing_; }
  uint64_t generation() const { return generation_; }
  bool polling() const { return poll_timer_ != 0; }
  const std::string& host() const { return host_; }
  const std::string& peerKey() const { return peer_key_; }
  const bridge::PeerInfo& peer() const { return peer_; }

  // The badge over the terminal: the active tab connects for the first time
  // or reconnects.
  bool showsBadge() const;
  bool showsReconnect() const;

  // 32 random bytes, URL-safe Base64 without padding: 43 characters.
  static std::string newResumeToken();

 private:
  struct DetachRun;

  std::shared_ptr<TerminalTab> createTab(std::string token, QString title, bool restorePending);
  QString newTabTitle();
  bool canLeaveCurrentSession();
  void deactivateActiveTab();
  void disposeTab(TerminalTab& tab);
  std::shared_ptr<TerminalTab> shared(TerminalTab* tab) const;
  bool isActive(const TerminalTab& tab) const;
  bool isCurrent(const TerminalTab& tab, uint64_t generation) const;

  void openSession(const std::shared_ptr<TerminalTab>& tab);
  void onOpened(const std::shared_ptr<TerminalTab>& tab, uint64_t generation, bool expectContinuity,
                const bridge::MeshSessionResult& result);
  void startPolling(const std::shared_ptr<TerminalTab>& tab);
  void pollOutput(const std::shared_ptr<TerminalTab>& tab);
  void onRead(const std::shared_ptr<TerminalTab>& tab, const bridge::MeshExecReadResult& result);
  void endOfShell(TerminalTab& tab, const bridge::MeshExecReadResult& result);
  void write(const std::shared_ptr<TerminalTab>& tab, const std::string& bytes);
  void scheduleReconnect(const std::shared_ptr<TerminalTab>& tab);
  void onTerminated(const std::shared_ptr<TerminalTab>& tab, bool wasActive, const ErrorText& error);
  void resetTerminal(TerminalTab& tab);
  void initUtf8Decoder(TerminalTab& tab);
  void closeSession(TerminalTab& tab);
  void saveSession(const TerminalTab& tab);
  void removeSavedSession(const TerminalTab& tab);
  void cancelTimers();
  void show(TerminalTab& tab, const QString& text);
  void changed();

  std::shared_ptr<MeshExecBackend> backend_;
  const bridge::PeerInfo peer_;
  const std::string host_;
  const std::string peer_key_;
  std::shared_ptr<util::PrefStore> prefs_;
  util::UiClock& clock_;
  std::shared_ptr<const l10n::AppLocalizations> texts_;
  TerminalSessionsHooks hooks_;

  std::vector<std::shared_ptr<TerminalTab>> tabs_;
  std::shared_ptr<TerminalTab> active_;
  std::unique_ptr<state::TerminalSessionStore> store_;
  util::UiClock::TimerId poll_timer_ = 0;
  util::UiClock::TimerId reconnect_timer_ = 0;
  uint64_t generation_ = 0;
  std::shared_ptr<DetachRun> detach_;
  bool prepared_ = false;
  bool preparing_ = true;
  bool closing_ = false;
  bool disposed_ = false;
  int next_tab_number_ = 1;
  // Lets completions that outlive the page (opens) see that it is gone.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace velmora::terminal
