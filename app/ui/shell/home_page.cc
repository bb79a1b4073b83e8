/*
 * Joins the sidebar, the bottom bar, a stack of five pages and an overlay into one screen, held
 * together by one index and one overlay flag. The pages are built on the first show and again on a
 * change of language; until then they are null. Notifications from the connection pass through a
 * throttle to Rebuild, which recounts the badge. Rebuilds, choices, resizes and palette changes
 * all end in ApplyLayout, which measures the width, shows one of the two navigations and hands
 * both the current index and badges.
 */
#include "app/ui/shell/home_page.h"

#include <QApplication>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPropertyAnimation>
#include <QResizeEvent>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

#include "app/l10n/app_localizations.h"
#include "app/ui/account/account_menu.h"
#include "app/ui/kit/app_style.h"
#include "app/ui/kit/find_scope.h"
#include "app/ui/kit/page_stack.h"
#include "app/ui/shell/shell_texts.h"
#include "app/util/hostnames.h"

namespace velmora::shell {
namespace {

constexpr std::chrono::milliseconds kRebuildInterval{500};
constexpr int kOverlayFadeMs = 180;

bool Connected(const state::TunnelControl& c) { return c.status().state == bridge::TunnelState::running; }

}  // namespace

// The dependencies hold references, so the controller and the clock must outlive the page; the
// destructor still calls the controller. The throttle is the last member and so the first
// destroyed, before anything its callback uses.
HomePage::HomePage(HomeDeps deps, QWidget* parent)
    : QWidget(parent), d_(deps), throttle_(d_.clock, kRebuildInterval, [this] { Rebuild(); }) {
  setObjectName(QStringLiteral("homePage"));
  setFocusPolicy(Qt::ClickFocus);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(0);
  sidebar_ = new HomeSidebar([this](int i) { selectFromSidebar(i); });
  row->addWidget(sidebar_);

  auto* column = new QVBoxLayout;
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  content_ = new QWidget;
  content_->setObjectName(QStringLiteral("homeContent"));
  // No layout manages the stack inside the content: PlaceContent sets its geometry by hand, so
  // that the overlay can lie over exactly the same area.
  stack_ = new QStackedWidget(content_);
  // The pages follow the content's own size: the sidebar showing, or a
  // resize while hidden, changes it after this page's own resize.
  content_->installEventFilter(this);
  column->addWidget(content_, 1);
  navBar_ = new HomeNavBar([this](int i) { selectFromBar(i); });
  column->addWidget(navBar_);
  row->addLayout(column, 1);

  const auto bind = [this](QKeySequence keys, void (HomePage::*action)()) {
    auto* s = new QShortcut(keys, this);
    s->setContext(Qt::WidgetWithChildrenShortcut);
    connect(s, &QShortcut::activated, this, action);
  };
  bind(QKeySequence(Qt::CTRL | Qt::Key_Comma), &HomePage::openSettings);
  bind(QKeySequence(Qt::CTRL | Qt::Key_F), &HomePage::focusPeerSearch);
  bind(QKeySequence(Qt::Key_Escape), &HomePage::escapeBack);

  listener_ = d_.controller.AddListener([this] { throttle_.Poke(); });
  // Runs before any page exists, to give both navigations their first state; the steps that touch
  // the overlay page check for null.
  Rebuild();
}

HomePage::~HomePage() {
  // Removed first, so no notification can reach the throttle while the pages are being deleted.
  d_.controller.RemoveListener(listener_);
  // The device list listens to the search signal, a member: the pages go
  // before the members do.
  for (QWidget* p : pages_) delete p;
  delete overlayPage_;
  // A page the event loop has already deleted reads as null here, and deleting null does nothing.
  for (const QPointer<QWidget>& p : retired_) delete p.data();
}

void HomePage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // The first page stands for all five: null means none has been built. Later shows therefore
  // neither build again nor repeat the first-frame call.
  if (pages_[0] == nullptr) {
    BuildPages();
    // The zero timer waits for the event loop, and with this page as its context it is dropped if
    // the page goes first.
    if (d_.afterFirstFrame) QTimer::singleShot(0, this, [this] { d_.afterFirstFrame(this); });
  }
  // The shortcuts need the focus inside the page; a window that opens
  // with no focus at all gives it here.
  if (QApplication::focusWidget() == nullptr) setFocus(Qt::OtherFocusReason);
}

// The order must match the navigation's indices. connectPage is called without a check and so must
// be set; the other pages have a fallback.
void HomePage::BuildPages() {
  const l10n::AppLocalizations& t = TextsOf(this);
  pages_[0] = d_.connectPage(*this);
  pages_[0]->setParent(this);
  pages_[1] = d_.devicesPage ? d_.devicesPage(*this) : new PeersPage(d_.controller, d_.api, search_, this);
  pages_[1]->setParent(this);
  pages_[2] = d_.messagesPage ? d_.messagesPage(*this)
                              : NewTitledPlaceholder(kit::Icon::kChatBubble, labelOf(HomeNavDest::files, t), this);
  pages_[2]->setParent(this);
  pages_[3] = d_.featuresPage ? d_.featuresPage(*this)
                              : NewTitledPlaceholder(kit::Icon::kGridView, labelOf(HomeNavDest::features, t));
  pages_[3]->setParent(this);
  pages_[4] = d_.settingsPage ? d_.settingsPage(*this)
                              : NewTitledPlaceholder(kit::Icon::kSettings, labelOf(HomeNavDest::settings, t));
  pages_[4]->setParent(this);
  for (QWidget* p : pages_) stack_->addWidget(p);
  // Brings the chosen page back after a rebuild for a new language.
  stack_->setCurrentIndex(index_);
  // Records the running state the overlay page is made for, which RefreshOverlayPage later
  // compares with the current one.
  overlayConnected_ = Connected(d_.controller);
  overlayPage_ = NewPublicAccess([this] { closeOverlay(); });
  overlayPage_->setParent(content_);
  PlaceContent();
  overlayPage_->setVisible(overlay_ && wide_);
  PlaceAccountButton();
}

void HomePage::PlaceAccountButton() {
  if (d_.auth == nullptr) return;
  QLabel* name = NewSidebarDeviceName();
  auto* button = new ui::AccountMenuButton(
      {*d_.auth, TextsOf(this), [] { return QString::fromStdString(util::defaultDeviceName()); }}, true, name);
  button->setObjectName(QStringLiteral("sidebar.accountButton"));
  // The sidebar gets the name label as well as the button, because it hides the label when
  // collapsed.
  sidebar_->setAccountButton(button, name);
}

void HomePage::relabel() {
  // With nothing built yet there is nothing to replace; the first show will use the language of
  // that moment.
  if (pages_[0] == nullptr) return;
  for (QWidget*& p : pages_) {
    // Removing pages shifts the stack's own current index, which does no harm because index_ is
    // kept here and never read back from the stack.
    stack_->removeWidget(p);
    Retire(p);
    p = nullptr;
  }
  Retire(overlayPage_);
  overlayPage_ = nullptr;
  BuildPages();
  Rebuild();
}

void HomePage::Retire(QWidget* page) {
  // Drops the entries of pages already deleted, so the list does not grow with each replacement.
  std::erase_if(retired_, [](const QPointer<QWidget>& p) { return p.isNull(); });
  page->hide();
  page->deleteLater();
  retired_.emplace_back(page);
}

void HomePage::Rebuild() {
  rebuilds_++;
  // With 7 waiting and 4 seen the badge is 3; when more are seen than waiting it is 0, not
  // negative.
  const int64_t unseen = std::max<int64_t>(0, d_.controller.incomingWaiting() - d_.controller.incomingSeen());
  badges_.clear();
  // The key 2 is the messages destination. The cap keeps the 64-bit count within an int.
  if (unseen > 0) badges_[2] = static_cast<int>(std::min<int64_t>(unseen, 1 << 30));
  // Comes before ApplyLayout, which then shows and raises the page that is current.
  RefreshOverlayPage();
  ApplyLayout();
}

// The caller places the returned page: as a child of the content for the overlay, or on the page
// stack. An empty onBack marks the pushed form.
QWidget* HomePage::NewPublicAccess(std::function<void()> onBack) {
  if (d_.publicAccessPage) {
    return d_.publicAccessPage(*this, std::move(onBack), Connected(d_.controller), [this] { goToConnect(); });
  }
  const l10n::AppLocalizations& t = TextsOf(this);
  QWidget* page = NewTitledPlaceholder(kit::Icon::kLink, t.explorePublicAccessTitle());
  page->setAutoFillBackground(true);
  return page;
}

void HomePage::RefreshOverlayPage() {
  if (overlayPage_ == nullptr || overlayConnected_ == Connected(d_.controller)) return;
  overlayConnected_ = Connected(d_.controller);
  const bool visible = overlayPage_->isVisible();
  Retire(overlayPage_);
  overlayPage_ = NewPublicAccess([this] { closeOverlay(); });
  overlayPage_->setParent(content_);
  // A new child gets no geometry from a layout here, so it takes the stack's at once.
  overlayPage_->setGeometry(stack_->geometry());
  overlayPage_->setVisible(visible);
}

void HomePage::ApplyLayout() {
  // Decided first, since the visibility of each part and the content's left edge depend on it.
  wide_ = IsWideLayout(width());
  sidebar_->setVisible(wide_);
  navBar_->setVisible(!wide_);
  // The hidden navigation is updated too, so it is already right when a resize brings it into
  // view.
  sidebar_->update(index_, width(), badges_);
  navBar_->update(index_, badges_);
  const kit::ThemeRoles& roles = kit::CurrentRoles();
  // The selector names the content alone, so its border and background are not drawn on the
  // widgets inside it.
  content_->setStyleSheet(wide_ ? QStringLiteral("#homeContent { border-left: 1px solid %1; background: %2; }")
                                      .arg(QColor::fromRgba(roles.outlineVariant).name(),
                                           QColor::fromRgba(roles.surfaceContainerLowest).name())
                                : QString());
  PlaceContent();
  if (overlayPage_ != nullptr) {
    overlayPage_->setVisible(overlay_ && wide_);
    overlayPage_->raise();
  }
}

void HomePage::PlaceContent() {
  // In the wide layout one pixel is left free on the left for the content's border.
  stack_->setGeometry(content_->rect().adjusted(wide_ ? 1 : 0, 0, 0, 0));
  if (overlayPage_ != nullptr) overlayPage_->setGeometry(stack_->geometry());
}

void HomePage::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // The content's frame carries the theme's colours in its style sheet: a
  // switch of theme while a page is shown draws it anew.
  if (event->type() == QEvent::PaletteChange) ApplyLayout();
}

bool HomePage::eventFilter(QObject* watched, QEvent* event) {
  if (watched == content_ && event->type() == QEvent::Resize) PlaceContent();
  return QWidget::eventFilter(watched, event);
}

void HomePage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  ApplyLayout();
}

bool HomePage::WindowIsWide() const { return IsWideLayout(window()->width()); }

// Runs in full even for the page already chosen, because that choice must still close an overlay
// lying over it.
void HomePage::selectFromSidebar(int index) {
  index_ = index;
  stack_->setCurrentIndex(index);
  if (overlay_) ShowOverlay(false);
  ApplyLayout();
}

void HomePage::selectFromBar(int index) {
  if (index == index_) return;
  index_ = index;
  stack_->setCurrentIndex(index);
  ApplyLayout();
}

void HomePage::ShowOverlay(bool show) {
  // Stored even when there is no page yet; BuildPages reads it and shows the overlay then.
  overlay_ = show;
  if (overlayPage_ == nullptr) return;
  // May replace the overlay page, so it has to run before the effect and the animation are
  // attached to it.
  RefreshOverlayPage();
  auto* effect = new QGraphicsOpacityEffect(overlayPage_);
  overlayPage_->setGraphicsEffect(effect);
  auto* fade = new QPropertyAnimation(effect, "opacity", overlayPage_);
  fade->setDuration(kOverlayFadeMs);
  fade->setStartValue(show ? 0.0 : 1.0);
  fade->setEndValue(show ? 1.0 : 0.0);
  fade->setEasingCurve(show ? QEasingCurve::OutCubic : QEasingCurve::InCubic);
  // The page is the context, so the handler goes with it. It reads overlay_ when the fade ends, so
  // the latest request decides the visibility if the overlay was switched in between.
  connect(fade, &QPropertyAnimation::finished, overlayPage_, [page = overlayPage_, this] {
    page->setGraphicsEffect(nullptr);
    page->setVisible(overlay_ && wide_);
  });
  // Opening has to make the page visible before the fade. On closing, this function leaves it
  // visible until the handler above hides it.
  if (show) ApplyLayout();
  fade->start(QAbstractAnimation::DeleteWhenStopped);
}

void HomePage::openPublicAccess() {
  if (WindowIsWide()) {
    ShowOverlay(true);
    return;
  }
  if (auto* stack = kit::FindScope<kit::PageStack>(this)) {
    stack->Push(NewPublicAccess({}));
  }
}

// The wide layout goes through the sidebar's choice because that closes the overlay as well.
void HomePage::goToConnect() {
  if (WindowIsWide()) {
    selectFromSidebar(0);
    return;
  }
  if (auto* stack = kit::FindScope<kit::PageStack>(this)) stack->Pop();
}

void HomePage::closeOverlay() {
  // Without the check, Escape with no overlay open would start a fade on a hidden page.
  if (overlay_) ShowOverlay(false);
}

void HomePage::openSettings() { selectFromSidebar(4); }

void HomePage::focusPeerSearch() {
  // The page is switched before the signal, so the devices page is already the current one when
  // its search is asked to take the focus.
  selectFromSidebar(1);
  search_.Bump();
}

void HomePage::escapeBack() { closeOverlay(); }

}  // namespace velmora::shell
