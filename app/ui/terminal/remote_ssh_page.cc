#include "app/ui/terminal/remote_ssh_page.h"

#include <QCloseEvent>
#include <QEasingCurve>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPen>
#include <QPointer>
#include <QPropertyAnimation>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <algorithm>

#include "app/bridge/halvern/halvern.h"
#include "app/l10n/app_localizations_delegate.h"
#include "app/l10n/locale_support.h"
#include "app/ui/kit/icons.h"
#include "app/ui/terminal/mesh_exec_backend.h"
#include "app/ui/terminal/mesh_exec_guide.h"
#include "app/ui/terminal/terminal_session.h"
#include "app/ui/terminal/terminal_tab_chip.h"

namespace velmora::terminal {
namespace {

constexpr int kTabBarHeight = 34;
constexpr QRgb kPageBackground = 0xff16191d;
constexpr QRgb kBarBackground = 0xff0f1215;
constexpr QRgb kRingGreen = 0xff3fb950;

// The window's texts; English until the window has its own.
std::shared_ptr<const l10n::AppLocalizations> TextsFor(const QWidget* widget) {
  if (const l10n::AppLocalizations* texts = widget ? l10n::AppLocalizations::of(widget) : nullptr) {
    // The window's scope outlives its pages.
    return std::shared_ptr<const l10n::AppLocalizations>(texts, [](const l10n::AppLocalizations*) {});
  }
  auto english = l10n::lookupAppLocalizations(*l10n::ParseLocaleTag("en"));
  return english.ok() ? std::shared_ptr<const l10n::AppLocalizations>(std::move(*english)) : nullptr;
}

// The 11×11 ring of the connecting badge.
class ProgressRing final : public QWidget {
 public:
  ProgressRing() { setFixedSize(11, 11); }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(kRingGreen), 1.6, Qt::SolidLine, Qt::RoundCap));
    p.drawArc(QRectF(1, 1, 9, 9), 90 * 16, -270 * 16);
  }
};

}  // namespace

RemoteSshPage::RemoteSshPage(bridge::Halvern& halvern, bridge::PeerInfo peer, std::shared_ptr<util::PrefStore> prefs,
                             util::UiClock& clock, std::function<void()> onClose, QWidget* parent)
    : RemoteSshPage(std::make_shared<HalvernMeshExecBackend>(halvern), std::move(peer), std::move(prefs), clock,
                    std::move(onClose), parent) {}

RemoteSshPage::RemoteSshPage(std::shared_ptr<MeshExecBackend> backend, bridge::PeerInfo peer,
                             std::shared_ptr<util::PrefStore> prefs, util::UiClock& clock,
                             std::function<void()> onClose, QWidget* parent)
    : QWidget(parent), on_close_(std::move(onClose)) {
  setObjectName("remote-ssh-page");
  setAutoFillBackground(true);
  QPalette palette = this->palette();
  palette.setColor(QPalette::Window, QColor(kPageBackground));
  setPalette(palette);

  TerminalSessionsHooks hooks;
  hooks.changed = [this] { Rebuild(); };
  hooks.notice = [this](const QString& text) { kit::showInfoSnackBar(this, text); };
  hooks.showGuide = [this](std::function<void(bool)> done) {
    showMeshExecSetupGuide(this, sessions_->peer(), std::move(done));
  };
  hooks.focus = [this](TerminalTab& tab) {
    if (view_ && view_tab_.get() == &tab) view_->setFocus();
  };
  hooks.scrollIntoView = [this](TerminalTab& tab) { ScrollIntoView(tab); };
  if (on_close_) hooks.onClose = [this] { on_close_(); };
  sessions_ = std::make_unique<TerminalSessions>(std::move(backend), std::move(peer), std::move(prefs), clock,
                                                 TextsFor(parent), std::move(hooks));

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  tab_bar_ = new QWidget;
  tab_bar_->setFixedHeight(kTabBarHeight);
  tab_bar_->setAutoFillBackground(true);
  QPalette bar = tab_bar_->palette();
  bar.setColor(QPalette::Window, QColor(kBarBackground));
  tab_bar_->setPalette(bar);
  auto* bar_row = new QHBoxLayout(tab_bar_);
  bar_row->setContentsMargins(0, 0, 0, 0);
  bar_row->setSpacing(0);
  tab_scroll_ = new QScrollArea;
  tab_scroll_->setFrameShape(QFrame::NoFrame);
  tab_scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  tab_scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  tab_scroll_->setWidgetResizable(false);
  tab_scroll_->setStyleSheet("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }");
  bar_row->addWidget(tab_scroll_, 1);
  new_button_ = new QToolButton;
  new_button_->setObjectName("terminal-new");
  new_button_->setFixedSize(kTabBarHeight, kTabBarHeight);
  new_button_->setAutoRaise(true);
  new_button_->setIcon(QIcon(kit::IconPixmap(kit::Icon::kAdd, QColor(0xffc9d1d9), 18)));
  connect(new_button_, &QToolButton::clicked, this, [this] { sessions_->newTerminal(); });
  bar_row->addWidget(new_button_);
  column->addWidget(tab_bar_);
  body_ = new QWidget;
  auto* body_layout = new QVBoxLayout(body_);
  body_layout->setContentsMargins(0, 0, 0, 0);
  column->addWidget(body_, 1);

  badge_ = new QFrame(this);
  badge_->setObjectName("terminal-badge");
  badge_->setStyleSheet("#terminal-badge { background: rgba(0, 0, 0, 150); border-radius: 8px; }");
  auto* badge_row = new QHBoxLayout(badge_);
  badge_row->setContentsMargins(8, 4, 10, 4);
  badge_row->setSpacing(6);
  badge_row->addWidget(new ProgressRing);
  badge_text_ = new QLabel;
  badge_text_->setStyleSheet("color: #e6edf3; font-size: 12px;");
  badge_row->addWidget(badge_text_);
  badge_->hide();
  reconnect_ = new QPushButton(this);
  reconnect_->setObjectName("terminal-reconnect");
  reconnect_->setIcon(QIcon(kit::IconPixmap(kit::Icon::kRefresh, QColor(0xff16191d), 18)));
  reconnect_->setProperty(kit::kKindProperty, "filled");
  reconnect_->hide();
  connect(reconnect_, &QPushButton::clicked, this, [this] { sessions_->reconnect(); });
  Rebuild();
}

RemoteSshPage::~RemoteSshPage() {
  if (window_watched_) window()->removeEventFilter(this);
  // The view goes before the model it paints; the sessions then detach.
  delete std::exchange(view_, nullptr);
  view_tab_.reset();
  sessions_.reset();
}

QWidget* RemoteSshPage::reconnectButton() const { return reconnect_; }

void RemoteSshPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  if (on_close_ && !window_watched_ && window() != this) {
    window()->installEventFilter(this);
    window_watched_ = true;
  }
  if (std::exchange(prepare_started_, true)) return;
  sessions_->setTexts(TextsFor(this));
  // After the first frame, as the window is shown.
  QTimer::singleShot(0, this, [this] { sessions_->prepare(); });
}

bool RemoteSshPage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window() && on_close_) {
    if (event->type() == QEvent::Close && !close_allowed_) {
      event->ignore();
      // The close runs later: Qt ignores a close asked for while the
      // window still handles the one before.
      sessions_->windowClose([page = QPointer<RemoteSshPage>(this)] {
        QTimer::singleShot(0, page, [page] {
          page->close_allowed_ = true;
          page->window()->close();
        });
      });
      return true;
    }
    if (event->type() == QEvent::WindowActivate) sessions_->windowFocus();
  }
  return QWidget::eventFilter(watched, event);
}

void RemoteSshPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  PlaceOverlays();
}

void RemoteSshPage::Rebuild() {
  if (!sessions_) return;
  RebuildTabBar();
  ShowActiveTerminal();
  TerminalTab* active = sessions_->activeTab();
  const l10n::AppLocalizations* texts = l10n::AppLocalizations::of(this);
  badge_->setVisible(sessions_->showsBadge());
  if (active && texts) badge_text_->setText(active->reconnecting ? texts->sshReconnecting() : texts->sshConnecting());
  reconnect_->setVisible(sessions_->showsReconnect());
  if (texts) reconnect_->setText(texts->sshActionReconnect());
  PlaceOverlays();
  if (badge_->isVisible()) badge_->raise();
  if (reconnect_->isVisible()) reconnect_->raise();
}

void RemoteSshPage::RebuildTabBar() {
  const l10n::AppLocalizations* texts = l10n::AppLocalizations::of(this);
  tab_bar_->setVisible(!sessions_->tabs().empty());
  new_button_->setEnabled(!sessions_->preparing());
  if (texts) new_button_->setToolTip(texts->sshNewTerminal());
  const int scrolled = tab_scroll_->horizontalScrollBar()->value();
  auto* row_widget = new QWidget;
  row_widget->setAutoFillBackground(false);
  auto* row = new QHBoxLayout(row_widget);
  row->setContentsMargins(0, 0, 0, 1);
  row->setSpacing(0);
  const QString end_tooltip = texts ? texts->sshEndSession() : QString();
  for (const auto& tab : sessions_->tabs()) {
    auto* chip = new TerminalTabChip(*tab, tab.get() == sessions_->activeTab(), end_tooltip);
    TerminalTab* raw = tab.get();
    // Later, both: the chip goes away with the bar that the change rebuilds.
    chip->onTap = [this, raw] { QTimer::singleShot(0, this, [this, raw] { sessions_->switchTab(raw); }); };
    chip->onEnd = [this, raw] { QTimer::singleShot(0, this, [this, raw] { sessions_->endTab(raw); }); };
    row->addWidget(chip);
  }
  row_widget->setFixedSize(static_cast<int>(sessions_->tabs().size()) * kChipWidth, kChipHeight + 1);
  delete tab_scroll_->takeWidget();
  tab_scroll_->setWidget(row_widget);
  tab_scroll_->horizontalScrollBar()->setValue(scrolled);
}

void RemoteSshPage::ShowActiveTerminal() {
  TerminalTab* active = sessions_->activeTab();
  if (active == view_tab_.get()) return;
  delete std::exchange(view_, nullptr);
  view_tab_.reset();
  if (!active) return;
  for (const auto& tab : sessions_->tabs()) {
    if (tab.get() == active) view_tab_ = tab;
  }
  view_ = new halvern::terminal::TerminalView(active->terminal.get(), body_);
  view_->setObjectName(active->title);
  view_->setKeyHandler([this](QKeyEvent* e) { return OnKey(e); });
  body_->layout()->addWidget(view_);
  view_->show();
}

void RemoteSshPage::PlaceOverlays() {
  // Over the terminal's top-right corner, clear of the tab bar.
  const int top = tab_bar_->isVisible() ? kTabBarHeight : 0;
  badge_->adjustSize();
  badge_->move(width() - badge_->width() - 8, top + 6);
  reconnect_->adjustSize();
  reconnect_->move((width() - reconnect_->width()) / 2, height() - reconnect_->height() - 16);
}

void RemoteSshPage::ScrollIntoView(const TerminalTab& tab) {
  QTimer::singleShot(0, this, [this, title = tab.title] {
    const auto& tabs = sessions_->tabs();
    auto it = std::find_if(tabs.begin(), tabs.end(), [&](const auto& t) { return t->title == title; });
    if (it == tabs.end()) return;
    QScrollBar* bar = tab_scroll_->horizontalScrollBar();
    const int index = static_cast<int>(it - tabs.begin());
    const int target = std::clamp(index * kChipWidth - tab_scroll_->viewport()->width() / 2, 0, bar->maximum());
    auto* slide = new QPropertyAnimation(bar, "value", bar);
    slide->setDuration(160);
    slide->setEasingCurve(QEasingCurve::OutCubic);
    slide->setEndValue(target);
    slide->start(QAbstractAnimation::DeleteWhenStopped);
  });
}

bool RemoteSshPage::OnKey(QKeyEvent* event) {
  const Qt::KeyboardModifiers mods = event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier);
  // Ctrl+W belongs to the shell; Ctrl+Shift+W closes the window.
  if (event->key() == Qt::Key_W && mods == (Qt::ControlModifier | Qt::ShiftModifier)) {
    if (on_close_) on_close_();
    return true;
  }
  TerminalTab* active = sessions_->activeTab();
  if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && active && active->stopped) {
    sessions_->reconnect();
    return true;
  }
  return false;
}

}  // namespace velmora::terminal
