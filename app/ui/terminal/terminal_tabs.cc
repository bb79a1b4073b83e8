// The tab list of a terminal window: restoring, adding, switching and
// ending tabs. Their sessions are terminal_session.cc.
#include "app/ui/terminal/terminal_session.h"

#include <QByteArray>
#include <QRandomGenerator>
#include <algorithm>
#include <utility>

namespace velmora::terminal {
namespace {

std::string HostOf(const bridge::PeerInfo& peer) {
  if (!peer.fqdn.empty()) return peer.fqdn;
  if (!peer.ipv4.empty()) return peer.ipv4;
  return peer.ipv6;
}

}  // namespace

TerminalSessions::TerminalSessions(std::shared_ptr<MeshExecBackend> backend, bridge::PeerInfo peer,
                                   std::shared_ptr<util::PrefStore> prefs, util::UiClock& clock,
                                   std::shared_ptr<const l10n::AppLocalizations> texts, TerminalSessionsHooks hooks)
    : backend_(std::move(backend)),
      peer_(std::move(peer)),
      host_(HostOf(peer_)),
      peer_key_(peer_.id.empty() ? host_ : peer_.id),
      prefs_(std::move(prefs)),
      clock_(clock),
      texts_(std::move(texts)),
      hooks_(std::move(hooks)) {}

TerminalSessions::~TerminalSessions() {
  closing_ = true;
  detach();
  disposed_ = true;
  for (auto& tab : tabs_) disposeTab(*tab);
}

std::string TerminalSessions::newResumeToken() {
  QByteArray bytes(32, Qt::Uninitialized);
  for (char& b : bytes) b = static_cast<char>(QRandomGenerator::system()->bounded(256));
  return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals).toStdString();
}

void TerminalSessions::prepare() {
  if (prepared_ || closing_) return;
  prepared_ = true;
  std::vector<state::TerminalSessionRecord> records;
  if (prefs_) {
    store_ = state::TerminalSessionStore::load(prefs_);
    if (store_) records = store_->sessionsForPeer(peer_key_);
  }
  if (disposed_ || closing_) return;
  const QString name = QString::fromStdString(peer_.displayName());
  for (const auto& record : records) {
    QString title = QString::fromStdString(record.title);
    if (title == name) title.clear();
    tabs_.push_back(createTab(record.token, title, true));
  }
  if (tabs_.empty()) tabs_.push_back(createTab("", "", false));
  active_ = tabs_.front();
  preparing_ = false;
  changed();
  openSession(active_);
}

std::shared_ptr<TerminalTab> TerminalSessions::createTab(std::string token, QString title, bool restorePending) {
  auto tab = std::make_shared<TerminalTab>();
  tab->token = token.empty() ? newResumeToken() : std::move(token);
  tab->title = title.isEmpty() ? newTabTitle() : std::move(title);
  tab->restorePending = restorePending;
  tab->terminal = std::make_unique<halvern::terminal::TerminalModel>(tab->cols, tab->rows);
  initUtf8Decoder(*tab);
  tab->cwdObserver = std::make_unique<TerminalCwdObserver>([this, t = tab.get()](const QString& dir) {
    if (disposed_ || t->disposed || t->cwd == dir) return;
    t->cwd = dir;
    changed();
  });
  TerminalTab* raw = tab.get();
  tab->terminal->onOutput = [this, raw](std::string_view bytes) { onTerminalOutput(raw, bytes); };
  tab->terminal->onResize = [this, raw](int cols, int rows) {
    raw->cols = cols;
    raw->rows = rows;
    if (raw->sessionId && isActive(*raw)) backend_->resize(*raw->sessionId, cols, rows);
  };
  return tab;
}

QString TerminalSessions::newTabTitle() {
  for (int n = next_tab_number_;; ++n) {
    const QString title = texts_->sshTerminalTab(n);
    const bool taken = std::any_of(tabs_.begin(), tabs_.end(), [&](const auto& t) { return t->title == title; });
    if (taken) continue;
    next_tab_number_ = n + 1;
    return title;
  }
}

std::shared_ptr<TerminalTab> TerminalSessions::shared(TerminalTab* tab) const {
  auto it = std::find_if(tabs_.begin(), tabs_.end(), [tab](const auto& t) { return t.get() == tab; });
  return it == tabs_.end() ? nullptr : *it;
}

bool TerminalSessions::canLeaveCurrentSession() {
  const TerminalTab* a = active_.get();
  if (a && a->connecting && !a->established) {
    if (hooks_.notice) hooks_.notice(texts_->sshWaitForConnection());
    return false;
  }
  if (a && a->sessionId && !a->resumable) {
    if (hooks_.notice) hooks_.notice(texts_->sshPersistentSessionRequired());
    return false;
  }
  return true;
}

void TerminalSessions::deactivateActiveTab() {
  generation_++;
  cancelTimers();
  if (active_) closeSession(*active_);
}

void TerminalSessions::newTerminal() {
  if (preparing_ || closing_) return;
  if (tabs_.size() >= kMaxTerminalTabs) {
    if (hooks_.notice) hooks_.notice(texts_->sshTerminalLimit());
    return;
  }
  if (!canLeaveCurrentSession()) return;
  deactivateActiveTab();
  auto tab = createTab("", "", false);
  tabs_.push_back(tab);
  active_ = tab;
  changed();
  if (hooks_.scrollIntoView) hooks_.scrollIntoView(*tab);
  openSession(tab);
}

void TerminalSessions::switchTab(TerminalTab* raw) {
  auto tab = shared(raw);
  if (!tab || tab == active_ || tab->terminating || tab->terminated || tab->disposed || closing_) return;
  if (!canLeaveCurrentSession()) return;
  deactivateActiveTab();
  active_ = tab;
  changed();
  if (hooks_.scrollIntoView) hooks_.scrollIntoView(*tab);
  if (!tab->stopped) {
    openSession(tab);
  } else if (hooks_.focus) {
    hooks_.focus(*tab);
  }
}

void TerminalSessions::endTab(TerminalTab* raw) {
  auto tab = shared(raw);
  if (!tab || tab->terminating || tab->terminated || tab->disposed) return;
  const bool wasActive = tab == active_;
  tab->terminating = true;
  if (wasActive) {
    generation_++;
    cancelTimers();
  }
  auto settled = std::make_shared<bool>(false);
  std::weak_ptr<bool> alive = alive_;
  auto finish = [this, alive, tab, wasActive, settled](ErrorText error) {
    if (alive.expired() || std::exchange(*settled, true)) return;
    onTerminated(tab, wasActive, error);
  };
  const util::UiClock::TimerId limit =
      clock_.After(kTerminateLimit, [finish] { finish(std::string("timed out ending the session")); });
  backend_->terminate(host_, tab->token, this, [this, alive, finish, limit](ErrorText error) {
    if (!alive.expired()) clock_.Cancel(limit);
    finish(std::move(error));
  });
}

void TerminalSessions::onTerminated(const std::shared_ptr<TerminalTab>& tab, bool wasActive,
                                    const ErrorText& error) {
  if (error) {
    tab->terminating = false;
    show(*tab, "\r\n\033[31m! " + QString::fromStdString(*error) + "\033[0m\r\n");
    if (wasActive && isActive(*tab)) {
      if (tab->sessionId) {
        startPolling(tab);
      } else if (!tab->stopped) {
        openSession(tab);
      }
    }
    return;
  }
  closeSession(*tab);
  tab->terminated = true;
  removeSavedSession(*tab);
  if (disposed_ || tab->disposed) return;
  auto it = std::find(tabs_.begin(), tabs_.end(), tab);
  if (it == tabs_.end()) return;
  std::shared_ptr<TerminalTab> chosen;
  if (wasActive && tabs_.size() > 1) chosen = std::next(it) != tabs_.end() ? *std::next(it) : *std::prev(it);
  tabs_.erase(it);
  if (wasActive) active_ = chosen;
  changed();
  disposeTab(*tab);
  if (chosen) {
    if (hooks_.scrollIntoView) hooks_.scrollIntoView(*chosen);
    if (!chosen->stopped) {
      openSession(chosen);
    } else if (hooks_.focus) {
      hooks_.focus(*chosen);
    }
  }
  if (tabs_.empty() && hooks_.onClose) hooks_.onClose();
}

void TerminalSessions::disposeTab(TerminalTab& tab) {
  if (std::exchange(tab.disposed, true)) return;
  tab.terminal->onOutput = nullptr;
  tab.terminal->onResize = nullptr;
  tab.utf8Input->close();
}

bool TerminalSessions::showsBadge() const {
  return active_ && active_->connecting && (!active_->established || active_->reconnecting);
}

bool TerminalSessions::showsReconnect() const { return active_ && active_->stopped && !active_->connecting; }

}  // namespace velmora::terminal
