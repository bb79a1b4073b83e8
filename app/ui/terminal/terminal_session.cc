// The session side of the tabs: opening, polling, writing, reconnecting,
// detaching. The tab list itself is terminal_tabs.cc.
#include "app/ui/terminal/terminal_session.h"

#include <QByteArray>
#include <algorithm>
#include <array>
#include <utility>

#include "app/ui/kit/window_title.h"
#include "app/ui/terminal/mesh_exec_guide.h"
#include "app/util/timestamp.h"

namespace velmora::terminal {
namespace {

// Indexed by the attempts already made; from the sixth attempt on the wait stays at 30 s. A
// successful open sets the count back to 0.
constexpr std::array<std::chrono::seconds, 6> kReconnectDelays = {
    std::chrono::seconds(1), std::chrono::seconds(2),  std::chrono::seconds(4),
    std::chrono::seconds(8), std::chrono::seconds(16), std::chrono::seconds(30)};

constexpr char kClearTerminal[] = "\033[0m\033[2J\033[3J\033[H";

bool Ended(const bridge::MeshExecReadResult& r) {
  return r.eof || r.status == "exited" || r.status == "terminated" || r.status == "superseded";
}

// Line ends as a typed Return sends them.
std::string ReturnsAsCr(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    // The CR of a CRLF pair is skipped and its LF becomes the CR, so "a\r\nb\nc" gives "a\rb\rc".
    if (in[i] == '\r' && i + 1 < in.size() && in[i + 1] == '\n') continue;
    out += in[i] == '\n' ? '\r' : in[i];
  }
  return out;
}

}  // namespace

// One detach of every session: the closes go out one after another, each
// given at most 3 s, and run on when the page is gone.
struct TerminalSessions::DetachRun : std::enable_shared_from_this<DetachRun> {
  // A share of its own, as the run may outlast the TerminalSessions that started it. The clock
  // below is a bare pointer and has to outlive the run.
  std::shared_ptr<MeshExecBackend> backend;
  util::UiClock* clock = nullptr;
  std::vector<int64_t> sessions;
  size_t next = 0;
  bool done = false;
  std::vector<std::function<void()>> waiters;

  void CloseNext() {
    // Also reached at once when there was nothing to close, so the waiters may run inside
    // detach().
    if (next == sessions.size()) {
      done = true;
      for (auto& w : std::exchange(waiters, {})) {
        if (w) w();
      }
      return;
    }
    auto self = shared_from_this();
    // Shared by the time limit and the close reply: whichever comes first moves on. Without it a
    // late reply would raise next a second time and skip a session.
    auto settled = std::make_shared<bool>(false);
    auto step = [self, settled] {
      if (std::exchange(*settled, true)) return;
      self->next++;
      self->CloseNext();
    };
    const util::UiClock::TimerId limit = clock->After(kCloseLimit, step);
    backend->close(sessions[next], nullptr, [step, limit, clock = clock] {
      clock->Cancel(limit);
      step();
    });
  }
};

// The gate for nearly all work on a tab. Detaching sets closing_, which makes it false for each
// tab at once.
bool TerminalSessions::isActive(const TerminalTab& tab) const {
  return !disposed_ && !closing_ && active_.get() == &tab && !tab.terminating && !tab.terminated && !tab.disposed;
}

// openSession, scheduleReconnect and detach raise generation_, so a callback that carries an older
// number knows that its attempt was replaced.
bool TerminalSessions::isCurrent(const TerminalTab& tab, uint64_t generation) const {
  return generation == generation_ && isActive(tab);
}

void TerminalSessions::openSession(const std::shared_ptr<TerminalTab>& tab) {
  if (!isActive(*tab)) return;
  // A restored tab has an empty terminal and asks for output from 0; a tab seen before asks for
  // what follows its cursor.
  const int64_t after = tab->restorePending ? 0 : tab->cursor;
  const bool expectContinuity = tab->restorePending || tab->established || tab->cursor > 0;
  // Raised before the old session is closed, so replies still under way for that session count as
  // stale.
  const uint64_t generation = ++generation_;
  cancelTimers();
  closeSession(*tab);
  tab->connecting = true;
  tab->stopped = false;
  changed();

  bridge::MeshExecOpenRequest request;
  request.host = host_;
  request.cols = tab->cols;
  request.rows = tab->rows;
  const QString name = QString::fromStdString(peer_.displayName());
  if (!name.isEmpty()) request.displayName = kit::shortWindowTitle(name, 24).toStdString();
  request.resumeToken = tab->token;
  request.after = after;
  request.restore = tab->restorePending;
  // No context: an open that completes after the page is gone still has
  // its session closed.
  std::weak_ptr<bool> alive = alive_;
  // Weak, so that a pending open does not keep the backend alive by itself.
  std::weak_ptr<MeshExecBackend> backend = backend_;
  backend_->open(std::move(request), nullptr,
                 [this, alive, backend, tab, generation, expectContinuity](bridge::MeshSessionResult r) {
                   if (!alive.expired()) return onOpened(tab, generation, expectContinuity, r);
                   if (auto b = backend.lock(); b && r.error.empty() && r.sessionID != 0) {
                     b->close(r.sessionID, nullptr, [] {});
                   }
                 });
}

void TerminalSessions::onOpened(const std::shared_ptr<TerminalTab>& tab, uint64_t generation, bool expectContinuity,
                                const bridge::MeshSessionResult& r) {
  if (!isCurrent(*tab, generation)) {
    if (!r.error.empty()) return;
    if (r.sessionID != 0) backend_->close(r.sessionID, nullptr, [] {});
    // The shell exists although nobody waits for it here. A tab that was merely left keeps its
    // saved entry for a later resume; a tab being ended has the shell terminated now, when the
    // open is known to have succeeded.
    if (!tab->terminating) {
      saveSession(*tab);
    } else {
      backend_->terminate(host_, tab->token, nullptr, [](ErrorText) {});
    }
    return;
  }
  if (!r.error.empty()) {
    // A tab that has worked before retries by itself. A failed first connection stops, shows the
    // error and waits for Return or the button.
    if (tab->established) return scheduleReconnect(tab);
    tab->connecting = false;
    tab->stopped = true;
    changed();
    show(*tab, "\033[31m! " + QString::fromStdString(r.error) + "\033[0m\r\n");
    if (isMeshExecUnreachable(r.error) && hooks_.showGuide) {
      std::weak_ptr<bool> alive = alive_;
      hooks_.showGuide([this, alive, tab, generation](bool tryAgain) {
        // The answer may come much later, when the tab was switched, closed or reopened; the
        // generation check then ignores it.
        if (!alive.expired() && tryAgain && isCurrent(*tab, generation)) openSession(tab);
      });
    }
    return;
  }
  // Clears before the replay when old text would no longer join up with it. This has to come
  // before the notice, which it would wipe, and before the cursor is set, which it puts to 0.
  if (r.reset || (expectContinuity && !r.resumed)) resetTerminal(*tab);
  if (r.replayTruncated) show(*tab, "\033[33m" + texts_->sshReplayTruncated() + "\033[0m\r\n");
  tab->restorePending = false;
  tab->cursor = r.startCursor;
  tab->established = true;
  tab->resumable = r.resumable;
  tab->reconnectAttempts = 0;
  tab->sessionId = r.sessionID;
  tab->connecting = tab->reconnecting = tab->stopped = tab->exited = false;
  changed();
  saveSession(*tab);
  // The terminal may have changed size while the open was out.
  backend_->resize(r.sessionID, tab->cols, tab->rows);
  if (hooks_.focus) hooks_.focus(*tab);
  startPolling(tab);
}

void TerminalSessions::startPolling(const std::shared_ptr<TerminalTab>& tab) {
  if (!isActive(*tab)) return;
  clock_.Cancel(std::exchange(poll_timer_, 0));
  // A periodic timer: each tick arms the next before it polls, so that a
  // poll that stops polling cancels the tick it would otherwise leave.
  auto tick = std::make_shared<std::function<void()>>();
  *tick = [this, tab, weak_tick = std::weak_ptr<std::function<void()>>(tick)] {
    auto again = weak_tick.lock();
    if (!again) return;
    poll_timer_ = clock_.After(kPollInterval, [again] { (*again)(); });
    pollOutput(tab);
  };
  poll_timer_ = clock_.After(kPollInterval, [tick] { (*tick)(); });
}

void TerminalSessions::pollOutput(const std::shared_ptr<TerminalTab>& tab) {
  // One read at a time: a tick that finds the last read still out does nothing but keep the timer
  // going.
  if (!tab->sessionId || tab->stopped || tab->pollInFlight || !isActive(*tab)) return;
  tab->pollInFlight = true;
  const uint64_t generation = generation_;
  const int64_t session = *tab->sessionId;
  const uint64_t seq = ++tab->pollSeq;
  // A read that gets no reply in time counts as a lost connection. Raising pollSeq makes the
  // reply's own check fail if it still arrives.
  const util::UiClock::TimerId limit = clock_.After(kReadLimit, [this, tab, generation, seq] {
    if (tab->pollSeq != seq || !tab->pollInFlight) return;
    tab->pollInFlight = false;
    tab->pollSeq++;  // the late reply, if any, is dropped
    if (isCurrent(*tab, generation)) scheduleReconnect(tab);
  });
  backend_->read(session, this, [this, tab, generation, session, seq, limit](bridge::MeshExecReadResult r) {
    if (tab->pollSeq != seq) return;
    clock_.Cancel(limit);
    tab->pollInFlight = false;
    if (!isCurrent(*tab, generation) || tab->sessionId != session) return;
    onRead(tab, r);
  });
}

void TerminalSessions::onRead(const std::shared_ptr<TerminalTab>& tab, const bridge::MeshExecReadResult& r) {
  if (!r.data.empty()) {
    const QByteArray bytes = QByteArray::fromBase64(QByteArray::fromStdString(r.data));
    const std::string_view view(bytes.constData(), static_cast<size_t>(bytes.size()));
    tab->cwdObserver->add(view);
    // The observer's callback has just run and may have led to the tab's disposal.
    if (tab->disposed) return;
    tab->utf8Input->add(view);
    // Only a reply with data moves the position: a failed read reports 0.
    tab->cursor = r.cursor;
  }
  // Checked after the data, so the last output of a lost or ended shell is still shown.
  if (r.status == "disconnected" || r.status == "not_found") return scheduleReconnect(tab);
  if (Ended(r)) endOfShell(*tab, r);
}

void TerminalSessions::endOfShell(TerminalTab& tab, const bridge::MeshExecReadResult& r) {
  clock_.Cancel(std::exchange(poll_timer_, 0));
  closeSession(tab);
  tab.established = false;
  // A superseded session keeps its saved entry; the other ends remove it.
  if (r.status != "superseded") removeSavedSession(tab);
  if (!r.error.empty()) show(tab, "\r\n\033[31m! " + QString::fromStdString(r.error) + "\033[0m");
  show(tab, "\r\n\033[90m--- " + texts_->sshSessionEnded() + " ---\033[0m\r\n");
  // Stopped makes Return reconnect; exited makes that reconnect start a new shell.
  tab.stopped = tab.exited = true;
  tab.connecting = tab.reconnecting = false;
  changed();
}

void TerminalSessions::onTerminalOutput(TerminalTab* raw, std::string_view bytes) {
  auto tab = shared(raw);
  if (!tab || !isActive(*tab)) return;
  if (tab->stopped) {
    // On a stopped tab a line end restarts the connection, and other typing is dropped.
    if (bytes.find_first_of("\r\n") != std::string_view::npos) reconnect();
    return;
  }
  if (!tab->sessionId) return;
  write(tab, ReturnsAsCr(bytes));
}

void TerminalSessions::write(const std::shared_ptr<TerminalTab>& tab, const std::string& bytes) {
  if (!tab->sessionId || !isActive(*tab)) return;
  const int64_t session = *tab->sessionId;
  const uint64_t generation = generation_;
  std::string base64 = QByteArray::fromStdString(bytes).toBase64().toStdString();
  backend_->write(session, std::move(base64), this, [this, tab, session, generation](ErrorText error) {
    // An error for a session that was replaced in the meantime must not disturb the new one.
    if (error && isCurrent(*tab, generation) && tab->sessionId == session) scheduleReconnect(tab);
  });
}

void TerminalSessions::scheduleReconnect(const std::shared_ptr<TerminalTab>& tab) {
  if (!isActive(*tab)) return;
  cancelTimers();
  const uint64_t generation = ++generation_;
  closeSession(*tab);
  // Attempts 0, 1 and 2 wait 1, 2 and 4 s; the clamp holds attempt 5 and later ones at 30 s.
  const auto delay = kReconnectDelays[static_cast<size_t>(std::clamp(tab->reconnectAttempts, 0, 5))];
  tab->reconnectAttempts++;
  tab->connecting = tab->reconnecting = true;
  tab->stopped = false;
  changed();
  reconnect_timer_ = clock_.After(delay, [this, tab, generation] {
    // The timer has fired, so its id is forgotten before openSession cancels the timers.
    reconnect_timer_ = 0;
    if (isCurrent(*tab, generation)) openSession(tab);
  });
}

void TerminalSessions::reconnect() {
  const std::shared_ptr<TerminalTab> tab = active_;
  if (!tab || !isActive(*tab) || !tab->stopped) return;
  // With this false, another failed open stops with its error instead of retrying on its own.
  tab->established = false;
  // An ended shell cannot be resumed, so the tab gets a new token and forgets its directory. After
  // a failed open the old token is kept.
  if (tab->exited) {
    tab->token = newResumeToken();
    tab->restorePending = false;
    tab->cwd.reset();
  }
  resetTerminal(*tab);
  openSession(tab);
}

void TerminalSessions::resetTerminal(TerminalTab& tab) {
  // The decoder is closed before the screen is cleared, so anything it still gives out for a
  // half-read character is wiped too.
  tab.utf8Input->close();
  tab.cwdObserver->reset();
  tab.terminal->write(kClearTerminal);
  tab.terminal->clearScrollback();  // the "3 J" of the sequence, which the emulator ignores
  tab.cursor = 0;
  initUtf8Decoder(tab);
}

void TerminalSessions::initUtf8Decoder(TerminalTab& tab) {
  // A bare pointer is enough because the tab owns this stream; a shared one would form a cycle.
  tab.utf8Input = std::make_unique<Utf8Stream>([this, t = &tab](const QString& text) {
    if (!disposed_ && !t->disposed) t->terminal->write(text.toUtf8().toStdString());
  });
}

void TerminalSessions::closeSession(TerminalTab& tab) {
  if (!tab.sessionId) return;
  // The id is taken out before the call, so a second closeSession finds nothing to close.
  backend_->close(*std::exchange(tab.sessionId, std::nullopt), nullptr, [] {});
}

void TerminalSessions::saveSession(const TerminalTab& tab) {
  // Saving a tab that is being ended would bring it back when the next page opens.
  if (!store_ || tab.terminating || tab.terminated) return;
  store_->touch(peer_key_, {tab.token, tab.title.toStdString(), util::Timestamp::Now()});
}

void TerminalSessions::removeSavedSession(const TerminalTab& tab) {
  if (store_) store_->remove(peer_key_, tab.token);
}

void TerminalSessions::cancelTimers() {
  // 0 means that no timer is armed; windowFocus reads it that way.
  clock_.Cancel(std::exchange(poll_timer_, 0));
  clock_.Cancel(std::exchange(reconnect_timer_, 0));
}

void TerminalSessions::show(TerminalTab& tab, const QString& text) {
  if (!disposed_ && !tab.disposed) tab.terminal->write(text.toUtf8().toStdString());
}

void TerminalSessions::changed() {
  if (!disposed_ && hooks_.changed) hooks_.changed();
}

void TerminalSessions::detach(std::function<void()> done) {
  // A later call joins the first run: it waits with the others, or is answered at once if the run
  // is over.
  if (detach_) {
    if (detach_->done) {
      if (done) done();
    } else {
      detach_->waiters.push_back(std::move(done));
    }
    return;
  }
  closing_ = true;
  generation_++;
  cancelTimers();
  detach_ = std::make_shared<DetachRun>();
  detach_->backend = backend_;
  detach_->clock = &clock_;
  for (auto& tab : tabs_) {
    // Moving the ids out leaves the tabs without a session, so none is closed twice.
    if (tab->sessionId) detach_->sessions.push_back(*std::exchange(tab->sessionId, std::nullopt));
  }
  // Added before CloseNext, which with no sessions runs the waiters straight away.
  detach_->waiters.push_back(std::move(done));
  detach_->CloseNext();
}

void TerminalSessions::windowClose(std::function<void()> closed) {
  if (closing_) return;
  closing_ = true;
  auto once = std::make_shared<std::function<void()>>(std::move(closed));
  auto finish = [once] {
    if (auto f = std::exchange(*once, nullptr)) f();
  };
  // One limit for the whole detach, though each close has its own: three silent sessions could
  // take three limits, but the window waits for one and the run goes on behind it.
  const util::UiClock::TimerId limit = clock_.After(kCloseLimit, finish);
  std::weak_ptr<bool> alive = alive_;
  detach([this, alive, limit, finish] {
    // The clock is reached through this object, which may be gone by now; finish holds what it
    // needs itself.
    if (!alive.expired()) clock_.Cancel(limit);
    finish();
  });
}

void TerminalSessions::windowFocus() {
  if (closing_ || !active_) return;
  if (hooks_.focus) hooks_.focus(*active_);
  // A running poll timer is left alone, or each activation would push the next read back.
  if (active_->sessionId && !active_->stopped && poll_timer_ == 0) startPolling(active_);
}

}  // namespace velmora::terminal
