#include "app/ui/settings/public_access_page.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

#include <utility>

#include "app/ui/kit/app_style.h"
#include "app/ui/kit/card_section.h"
#include "app/ui/kit/confirm_dialog.h"
#include "app/ui/kit/find_scope.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/page_header.h"
#include "app/ui/kit/page_stack.h"
#include "app/ui/kit/progress_ring.h"
#include "app/ui/kit/text_theme.h"
#include "app/ui/settings/settings_rules.h"

namespace velmora::settings {
namespace {

using halvern::Result;
using services::PublicAccessError;
using services::PublicAccessException;
using services::PublicTunnel;
using util::Pending;
using util::Unit;

QWidget* Card(QWidget* child) { return new kit::CardSection({std::nullopt, std::nullopt, nullptr, child, QMargins()}); }

QString AccessErrorText(const l10n::AppLocalizations& t, PublicAccessError e) {
  switch (e) {
    case PublicAccessError::tunnelLimitReached:
      return t.publicAccessErrorTunnelLimitReached(static_cast<int>(services::PublicAccessService::kMaxTunnels));
    case PublicAccessError::listenerFailed:
      return t.publicAccessErrorListenerFailed();
    case PublicAccessError::velmoraOffline:
      break;
  }
  return t.publicAccessErrorIpUnavailable();
}

}  // namespace

ServiceTunnels::ServiceTunnels(services::PublicAccessService& service) : s_(service) {
  listener_ = s_.AddListener([this] { NotifyListeners(); });
}

ServiceTunnels::~ServiceTunnels() { s_.RemoveListener(listener_); }

PublicAccessPage::PublicAccessPage(PublicAccessPageDeps deps, std::function<void()> onBack, bool connected,
                                   std::function<void()> onGoToConnect, QWidget* parent)
    : QWidget(parent), d_(std::move(deps)), onBack_(std::move(onBack)), connected_(connected),
      onGoToConnect_(std::move(onGoToConnect)), list_(new ContentHolder) {
  setObjectName("publicAccessPage");
  setAutoFillBackground(true);
  const l10n::AppLocalizations& t = d_.texts;
  const kit::TextTheme text = kit::AppTextTheme();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  QPushButton* back = kit::NewIconButton(kit::Icon::kArrowBack, 22);
  back->setObjectName("publicAccessBack");
  connect(back, &QPushButton::clicked, this, [this] {
    if (onBack_) return onBack_();
    if (auto* stack = kit::FindScope<kit::PageStack>(this)) stack->Pop();
  });
  column->addWidget(new kit::PageHeader({t.explorePublicAccessTitle(), std::nullopt, {}, back, std::nullopt}));

  auto* body = new QWidget;
  auto* cards = new QVBoxLayout(body);
  cards->setContentsMargins(16, 16, 16, 16);
  cards->setSpacing(0);
  // The introduction.
  auto* intro = new QWidget;
  auto* introColumn = new QVBoxLayout(intro);
  introColumn->setContentsMargins(16, 16, 16, 16);
  introColumn->setSpacing(6);
  QLabel* introTitle = kit::NewTextLabel(t.publicAccessIntroTitle(), *text.titleMedium, kit::kOnSurface);
  introTitle->setWordWrap(true);
  introColumn->addWidget(introTitle);
  QLabel* introBody = kit::NewTextLabel(t.publicAccessIntroBody(), *text.bodyMedium, kit::kOnSurfaceVariant);
  introBody->setWordWrap(true);
  introColumn->addWidget(introBody);
  QFont italic = *text.bodySmall;
  italic.setItalic(true);
  QLabel* note = kit::NewTextLabel(t.publicAccessIntroNote(), italic, kit::kOnSurfaceVariant);
  note->setWordWrap(true);
  introColumn->addWidget(note);
  cards->addWidget(Card(intro));
  if (!connected_) {
    cards->addSpacing(12);
    auto* banner = new QWidget;
    banner->setObjectName("publicAccess.banner");
    auto* row = new QHBoxLayout(banner);
    row->setContentsMargins(16, 8, 8, 8);
    auto* cloud = new QLabel;
    cloud->setPixmap(kit::IconPixmap(kit::Icon::kCloudOff, QColor::fromRgba(kGrey), 20));
    row->addWidget(cloud);
    QLabel* says = kit::NewTextLabel(t.publicAccessNotConnectedTitle(), *text.bodyMedium, kit::kOnSurface);
    says->setWordWrap(true);
    row->addWidget(says, 1);
    auto* go = new QPushButton(t.publicAccessNotConnectedAction());
    go->setObjectName("publicAccessGoToConnect");
    go->setProperty(kit::kKindProperty, "text");
    connect(go, &QPushButton::clicked, this, [this] {
      if (onGoToConnect_) onGoToConnect_();
    });
    row->addWidget(go);
    cards->addWidget(Card(banner));
  }
  cards->addSpacing(16);
  cards->addWidget(list_);
  cards->addSpacing(16);

  // The add form.
  auto* form = new QWidget;
  auto* formColumn = new QVBoxLayout(form);
  formColumn->setContentsMargins(16, 16, 16, 16);
  formColumn->setSpacing(8);
  formColumn->addWidget(kit::NewTextLabel(t.publicAccessAddTitle(), *text.titleMedium, kit::kOnSurface));
  QFont limitFont = *text.bodySmall;
  limitFont.setPixelSize(13);
  limit_ = kit::NewTextLabel(
      t.publicAccessErrorTunnelLimitReached(static_cast<int>(services::PublicAccessService::kMaxTunnels)), limitFont,
      kit::kErrorColor);
  limit_->setObjectName("publicAccess.limit");
  static_cast<QLabel*>(limit_)->setWordWrap(true);
  formColumn->addWidget(limit_);
  auto field = [&](const QString& label, const QString& hint, const QString& helper, const char* name) {
    formColumn->addWidget(kit::NewTextLabel(label, *text.labelMedium, kit::kOnSurfaceVariant));
    auto* f = new QLineEdit;
    f->setObjectName(name);
    f->setPlaceholderText(hint);
    formColumn->addWidget(f);
    QLabel* h = kit::NewTextLabel(helper, *text.bodySmall, kit::kOnSurfaceVariant);
    h->setWordWrap(true);
    formColumn->addWidget(h);
    return f;
  };
  subdomain_ = field(t.publicAccessAddSubdomainLabel(), t.publicAccessAddSubdomainHint(),
                     t.publicAccessAddSubdomainHelper(), "publicAccess.subdomain");
  port_ = field(t.publicAccessAddPortLabel(), t.publicAccessAddPortHint(), t.publicAccessAddPortHelper(),
                "publicAccess.port");
  port_->setInputMethodHints(Qt::ImhDigitsOnly);
  auto* actions = new QHBoxLayout;
  actions->addStretch(1);
  spinner_ = new kit::ProgressRing(16);
  spinner_->setObjectName("publicAccess.creating");
  actions->addWidget(spinner_, 0, Qt::AlignVCenter);
  create_ = new QPushButton(kit::MakeIcon(kit::Icon::kAdd, QColor::fromRgba(kit::CurrentRoles().onPrimary), 18),
                            t.filesButtonCreate());
  create_->setObjectName("publicAccess.create");
  create_->setProperty(kit::kKindProperty, "filled");
  connect(create_, &QPushButton::clicked, this, [this] { add(); });
  actions->addWidget(create_);
  formColumn->addLayout(actions);
  cards->addWidget(Card(form));
  cards->addStretch(1);

  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(body);
  column->addWidget(scroll, 1);

  listener_ = d_.tunnels.AddListener([this] { Render(); });
  Render();
  // After the first frame.
  QTimer::singleShot(0, this, [this] { d_.tunnels.refresh(); });
}

PublicAccessPage::~PublicAccessPage() { d_.tunnels.RemoveListener(listener_); }

void PublicAccessPage::Render() {
  const l10n::AppLocalizations& t = d_.texts;
  const kit::TextTheme text = kit::AppTextTheme();
  const std::vector<PublicTunnel>& tunnels = d_.tunnels.tunnels();
  auto* w = new QWidget;
  auto* column = new QVBoxLayout(w);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(8);
  if (d_.tunnels.loading() && tunnels.empty()) {
    auto* loading = new kit::ProgressRing(36, 4);
    loading->setObjectName("publicAccess.loading");
    column->addWidget(loading, 0, Qt::AlignCenter);
  } else if (tunnels.empty()) {
    auto* empty = new QWidget;
    empty->setObjectName("publicAccess.empty");
    auto* e = new QVBoxLayout(empty);
    e->setContentsMargins(16, 20, 16, 20);
    e->setSpacing(6);
    auto* cloud = new QLabel;
    cloud->setPixmap(kit::IconPixmap(kit::Icon::kCloudOff, QColor::fromRgba(kGrey), 48));
    cloud->setAlignment(Qt::AlignCenter);
    e->addWidget(cloud);
    QLabel* title = kit::NewTextLabel(t.publicAccessEmptyTitle(), *text.titleSmall, kit::kOnSurface);
    title->setAlignment(Qt::AlignCenter);
    e->addWidget(title);
    QLabel* hint = kit::NewTextLabel(t.publicAccessEmptyHint(), *text.bodySmall, kit::kOnSurfaceVariant);
    hint->setAlignment(Qt::AlignCenter);
    e->addWidget(hint);
    auto* go = new QPushButton(t.publicAccessEmptyAction());
    go->setObjectName("publicAccess.emptyAction");
    go->setProperty(kit::kKindProperty, "outlined");
    connect(go, &QPushButton::clicked, this, [this] { subdomain_->setFocus(Qt::OtherFocusReason); });
    e->addWidget(go, 0, Qt::AlignCenter);
    column->addWidget(Card(empty));
  } else {
    for (const PublicTunnel& tunnel : tunnels) column->addWidget(TunnelCard(tunnel));
  }
  list_->Replace(w);
  const bool enabled = !busy_ && d_.tunnels.canCreateTunnel();
  limit_->setVisible(!d_.tunnels.canCreateTunnel());
  subdomain_->setEnabled(enabled);
  port_->setEnabled(enabled);
  create_->setEnabled(enabled);
  create_->setVisible(!busy_);
  spinner_->setVisible(busy_);
}

QWidget* PublicAccessPage::TunnelCard(const PublicTunnel& tunnel) {
  const l10n::AppLocalizations& t = d_.texts;
  const kit::TextTheme text = kit::AppTextTheme();
  const QString url = Q(tunnel.publicUrl);
  auto* w = new QWidget;
  w->setObjectName(QString("publicAccess.tunnel.%1").arg(tunnel.id));
  auto* column = new QVBoxLayout(w);
  column->setContentsMargins(12, 8, 12, 8);
  column->setSpacing(4);
  auto* first = new QHBoxLayout;
  auto* lock = new QLabel;
  lock->setPixmap(kit::IconPixmap(kit::Icon::kLock, QColor::fromRgba(kGreen), 18));
  first->addWidget(lock);
  QLabel* link = kit::NewTextLabel(url, *text.bodyMedium, kit::kPrimaryColor);
  link->setStyleSheet("color: #2563EB; text-decoration: underline;");
  link->setTextInteractionFlags(Qt::TextSelectableByMouse);
  link->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  first->addWidget(link, 1);
  QPushButton* open = kit::NewIconButton(kit::Icon::kOpenInBrowser, 18);
  open->setToolTip(t.actionOpenInBrowser());
  connect(open, &QPushButton::clicked, this, [this, url] {
    if (!d_.openUrl(QUrl(url))) kit::showInfoSnackBar(this, "Could not open browser");
  });
  first->addWidget(open);
  QPushButton* copy = kit::NewIconButton(kit::Icon::kContentCopy, 18);
  copy->setToolTip(t.publicAccessActionCopy());
  connect(copy, &QPushButton::clicked, this, [this, url] {
    QApplication::clipboard()->setText(url);
    kit::showInfoSnackBar(this, d_.texts.publicAccessCopySuccess());
  });
  first->addWidget(copy);
  QPushButton* more = kit::NewIconButton(kit::Icon::kMoreVert, 18);
  more->setObjectName("publicAccess.more");
  more->setToolTip(t.actionMore());
  auto* menu = new QMenu(more);
  QAction* stopAction = menu->addAction(kit::MakeIcon(kit::Icon::kDelete, QColor::fromRgba(kRed), 18),
                                        t.publicAccessMenuDelete());
  connect(stopAction, &QAction::triggered, this, [this, tunnel] { stop(tunnel); });
  connect(more, &QPushButton::clicked, more, [more, menu] { menu->popup(more->mapToGlobal(QPoint(0, more->height()))); });
  first->addWidget(more);
  column->addLayout(first);
  auto* second = new QHBoxLayout;
  second->setSpacing(8);
  auto* dot = new QLabel;
  dot->setFixedSize(8, 8);
  dot->setStyleSheet(QString("background: %1; border-radius: 4px;")
                         .arg(QColor::fromRgba(tunnel.enabled ? kGreen : kGrey).name()));
  second->addWidget(dot);
  QLabel* state = kit::NewTextLabel(tunnel.enabled ? t.publicAccessStateRunning() : t.publicAccessStatePaused(),
                                    *text.bodySmall, kit::kOnSurface);
  state->setObjectName("publicAccess.state");
  second->addWidget(state);
  second->addWidget(kit::NewTextLabel(t.publicAccessLocalPortLabel(tunnel.localPort), *text.bodySmall,
                                      kit::kOnSurfaceVariant));
  second->addStretch(1);
  auto* sw = new kit::Switch;
  sw->setObjectName(QString("publicAccess.switch.%1").arg(tunnel.id));
  sw->setCheckable(true);
  sw->setChecked(tunnel.enabled);
  sw->setEnabled(!busy_);
  connect(sw, &QAbstractButton::clicked, this, [this, tunnel](bool on) { toggle(tunnel, on); });
  second->addWidget(sw);
  column->addLayout(second);
  return Card(w);
}

void PublicAccessPage::ShowFailure(const halvern::Error& error) {
  const QString text = halvern::As<PublicAccessException>(error)
                           ? AccessErrorText(d_.texts, halvern::As<PublicAccessException>(error)->error)
                           : publicAccessFailureText(d_.texts, Q(error.Message()));
  kit::showErrorSnackBar(this, text);
}

Pending<Unit> PublicAccessPage::add() {
  const QString prefix = subdomain_->text().trimmed();
  const QString portText = port_->text().trimmed();
  if (prefix.isEmpty() || portText.isEmpty() || busy_) return Pending<Unit>::Ready(Unit());
  bool ok = false;
  const int port = portText.toInt(&ok, 10);
  if (!ok) {
    kit::showErrorSnackBar(this, d_.texts.publicAccessErrorPortNaN());
    return Pending<Unit>::Ready(Unit());
  }
  busy_ = true;
  Render();
  return d_.tunnels.createTunnel(port, prefix.toStdString()).Then(this, [this](const Result<PublicTunnel>& made) {
    if (made.ok()) {
      subdomain_->clear();
      port_->clear();
    } else {
      ShowFailure(made.error());
    }
    busy_ = false;
    Render();
  });
}

Pending<Unit> PublicAccessPage::toggle(const PublicTunnel& tunnel, bool enabled) {
  busy_ = true;
  Render();
  return d_.tunnels.toggleEnabled(tunnel, enabled).Then(this, [this](const Result<Unit>& done) {
    if (!done.ok()) ShowFailure(done.error());
    busy_ = false;
    Render();
  });
}

Pending<Unit> PublicAccessPage::stop(const PublicTunnel& tunnel) {
  const l10n::AppLocalizations& t = d_.texts;
  return kit::ConfirmDialog::Ask(this, {t.publicAccessDeleteConfirmTitle(), t.publicAccessDeleteConfirmBody(Q(tunnel.publicUrl)),
                                        "Delete", true})
      .Then(this, [this, tunnel](const Result<bool>& yes) -> Pending<Unit> {
        if (!yes.value_or(false)) return Pending<Unit>::Ready(Unit());
        busy_ = true;
        Render();
        return d_.tunnels.deleteTunnel(tunnel).Then(this, [this](const Result<Unit>& done) {
          if (!done.ok()) ShowFailure(done.error());
          busy_ = false;
          Render();
        });
      });
}

}  // namespace velmora::settings
