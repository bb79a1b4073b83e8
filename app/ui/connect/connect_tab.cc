/*
 * Builds the scrolling connect tab once and afterwards only refreshes its changing parts. The
 * controller, the public tunnels and the preferences each call back into Render, which carries no
 * event data but reads the current state of all of them again. The buttons mostly act on the
 * controller or on the caller's callbacks, and what changes on screen follows from the next
 * Render. Sign-in data comes from the surrounding scope, which is followed once the tab is shown.
 * A sign-in link has to pass OpensInBrowser before the launcher gets it.
 */
#include "app/ui/connect/connect_tab.h"

#include <QDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHostAddress>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include <utility>

#include "app/ui/connect/connect_details.h"
#include "app/ui/connect/lines_tile.h"
#include "app/ui/kit/app_insets.h"
#include "app/ui/kit/app_style.h"
#include "app/ui/kit/icons.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/page_header.h"
#include "app/ui/kit/text_theme.h"
#include "app/util/hostnames.h"

namespace velmora::connect {
namespace {

// The controller's error code that Render swaps for a translated text of its own.
constexpr char kRecoveryFailed[] = "device_recovery_failed";
// Shown in the last line of the about dialog; it is a plain literal, so a new version means
// editing it here.
constexpr char kAppVersion[] = "1.0.2";
constexpr auto kOpenInNew = static_cast<kit::Icon>(0xe89e);
constexpr auto kLoginIcon = static_cast<kit::Icon>(0xea77);
constexpr auto kGlobe = static_cast<kit::Icon>(0xe80b);
constexpr auto kHelp = static_cast<kit::Icon>(0xe887);
constexpr auto kRefreshIcon = static_cast<kit::Icon>(0xe5d5);

// A card tinted by `accent`.
QFrame* NewTintedCard(const QString& name, QColor accent) {
  // Has no parent yet; the layout it is added to takes ownership.
  auto* card = new QFrame;
  card->setObjectName(name);
  QColor tint = accent;
  tint.setAlphaF(0.08);
  QColor border = accent;
  border.setAlphaF(0.45);
  // The rule names this one object because QLabel is a QFrame too: a bare QFrame rule would draw
  // the fill and border around every label in the card. HexArgb keeps the alpha, so the 8 % fill
  // becomes #14rrggbb; the default colour name would drop it and paint the card solid.
  card->setStyleSheet(QStringLiteral("QFrame#%1 { background: %2; border: 1px solid %3; border-radius: 14px; }")
                          .arg(name, tint.name(QColor::HexArgb), border.name(QColor::HexArgb)));
  return card;
}

QLabel* NewIconLabel(kit::Icon icon, QColor color, int size) {
  auto* label = new QLabel;
  label->setPixmap(kit::IconPixmap(icon, color, size));
  return label;
}

}  // namespace

bool OpensInBrowser(const QUrl& url) {
  if (!url.isValid() || url.host().isEmpty()) return false;
  const QString scheme = url.scheme().toLower();
  if (scheme == "https") return true;
  if (scheme != "http") return false;
  // The name needs its own check because QHostAddress reads only literal addresses and resolves no
  // names.
  if (url.host().compare("localhost", Qt::CaseInsensitive) == 0) return true;
  const QHostAddress host(url.host());
  return !host.isNull() && host.isLoopback();
}

// The texts are read from d_, since `deps` has been moved from by then. Everything Render touches
// is created here, except the details panel, which comes and goes with the running state.
ConnectTab::ConnectTab(ConnectTabDeps deps, QWidget* parent)
    : QWidget(parent), d_(std::move(deps)), texts_(d_.accountMenu.texts) {
  const kit::TextTheme text = kit::AppTextTheme();
  const l10n::AppLocalizations& t = texts_;
  setObjectName("connectTab");
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(16, 0, 16, 24);
  column->setSpacing(16);
  scroll->setWidget(body);
  page->addWidget(scroll);

  headerAction_ = new ui::AccountMenuButton(d_.accountMenu, false);
  headerAction_->setObjectName("connectTab.accountButton");
  column->addWidget(
      new kit::PageHeader({.title = t.connectTitle(), .subtitle = t.connectSubtitle(), .actions = {headerAction_}}));

  card_ = new StatusCard(t);
  column->addWidget(card_);
  // The toggles and the hint are children of the status card, placed in the layouts it offers, but
  // the tab creates them and sets the hint's visibility.
  toggles_ = new NetworkToggles(d_.halvern, d_.prefs, d_.controller, t);
  card_->toggles()->addWidget(toggles_);
  nudge_ = new MeshExecNudge(d_.halvern, d_.prefs, t, d_.onOpenSettings);
  card_->extras()->addWidget(nudge_);

  // The sign-in link card.
  QFrame* login = NewTintedCard("connectTab.loginCard", QColor(kNeedsLoginBlue));
  auto* loginColumn = new QVBoxLayout(login);
  loginColumn->setContentsMargins(16, 12, 16, 14);
  auto* loginRow = new QHBoxLayout;
  loginRow->addWidget(NewIconLabel(kLoginIcon, QColor(kNeedsLoginBlue), 20));
  QFont titleFont = *text.titleSmall;
  titleFont.setBold(true);
  loginRow->addWidget(kit::NewTextLabel(t.signInToFinishTitle(), titleFont, kit::kOnSurface), 1);
  auto* open = new QPushButton(kit::MakeIcon(kOpenInNew, QColor(kNeedsLoginBlue), 16), t.actionOpenInBrowser());
  open->setObjectName("connectTab.openInBrowser");
  open->setProperty(kit::kKindProperty, "text");
  loginRow->addWidget(open);
  loginColumn->addLayout(loginRow);
  // Empty until Render fills in the link; the text can be selected, so the link can be copied
  // without a browser.
  loginUrl_ = kit::NewTextLabel(QString(), kit::Monospaced(*text.bodySmall), kit::kOnSurfaceVariant);
  loginUrl_->setObjectName("connectTab.loginUrl");
  loginUrl_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  loginUrl_->setWordWrap(true);
  loginColumn->addWidget(loginUrl_);
  loginCard_ = login;
  column->addWidget(login);
  connect(open, &QPushButton::clicked, this, &ConnectTab::OpenInBrowser);

  // The error banner.
  QFrame* banner = NewTintedCard("connectTab.banner", QColor(kErrorRed));
  auto* bannerRow = new QHBoxLayout(banner);
  bannerRow->setContentsMargins(14, 10, 8, 10);
  // Stays the first label in the banner: the screenshot test finds the icon by that position.
  bannerRow->addWidget(NewIconLabel(kit::Icon::kError, QColor(kErrorRed), 20), 0, Qt::AlignTop);
  bannerText_ = kit::NewTextLabel(QString(), *text.bodyMedium, kit::kOnSurface);
  bannerText_->setObjectName("connectTab.bannerText");
  bannerText_->setWordWrap(true);
  bannerText_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  bannerRow->addWidget(bannerText_, 1);
  auto* retry = new QPushButton(kit::MakeIcon(kRefreshIcon, QColor(kErrorRed), 16), t.actionTryAgain());
  retry->setObjectName("connectTab.bannerRetry");
  retry->setProperty(kit::kKindProperty, "text");
  bannerRow->addWidget(retry, 0, Qt::AlignTop);
  QPushButton* close = kit::NewIconButton(kit::Icon::kClose, 18);
  close->setObjectName("connectTab.bannerClose");
  close->setToolTip(t.actionDismiss());
  bannerRow->addWidget(close, 0, Qt::AlignTop);
  banner_ = banner;
  column->addWidget(banner);
  // Clears the old error before connecting. The other way round, an error that the new attempt
  // reports at once could be wiped with it.
  connect(retry, &QPushButton::clicked, this, [this] {
    d_.controller.clearError();
    (void)d_.controller.connect();
  });
  connect(close, &QPushButton::clicked, this, [this] { d_.controller.clearError(); });

  column->addWidget(NewExploreSection());
  column->addStretch(1);

  // Registered only now because Render uses the cards, the banner and the public access tile
  // without null checks. The returned handles are kept for the destructor.
  controllerListener_ = d_.controller.AddListener([this] { Render(); });
  tunnelsListener_ = d_.publicAccess.AddListener([this] { Render(); });
  // A saved device name shows at once, not at the next status.
  prefsListener_ = d_.prefs.AddListener([this] { Render(); });
  // Fills the labels that start empty and hides the cards that have nothing to show. A tab built
  // without a parent finds no sign-in scope yet; showEvent renders again for that.
  Render();
}

// The listeners hold a bare `this`, so one left behind would call into a destroyed tab. The three
// objects must therefore outlive the tab.
ConnectTab::~ConnectTab() {
  d_.controller.RemoveListener(controllerListener_);
  d_.publicAccess.RemoveListener(tunnelsListener_);
  d_.prefs.RemoveListener(prefsListener_);
}

QWidget* ConnectTab::NewExploreSection() {
  const kit::TextTheme text = kit::AppTextTheme();
  const l10n::AppLocalizations& t = texts_;
  auto* section = new QWidget;
  auto* column = new QVBoxLayout(section);
  column->setContentsMargins(0, 0, 0, 0);
  QFont heading = *text.titleSmall;
  heading.setBold(true);
  column->addWidget(kit::NewTextLabel(t.exploreSectionTitle(), heading, kit::kOnSurface));
  // Two by two, so that the tiles fit the narrowest window.
  auto* grid = new QGridLayout;
  int placed = 0;
  // Fills the grid row by row from the running count: the third tile has `placed` 2 and lands in
  // row 1, column 0. The lambda captures local variables by reference and must not be kept beyond
  // this function.
  auto tile = [&](kit::Icon icon, const QString& title, const QString& name, std::function<void()> tap) {
    auto* button = new LinesTile(icon, name, 64);
    button->setLines(title);
    connect(button, &QPushButton::clicked, this, std::move(tap));
    grid->addWidget(button, placed / 2, placed % 2);
    ++placed;
    return button;
  };
  // The tiles pass on a page number, 1 here and 2 for the next one. The callbacks may be empty,
  // hence the test before each call.
  tile(kit::Icon::kDevices, t.navDevices() + "\n" + t.exploreDevicesHint(), "connectTab.exploreDevices", [this] {
    if (d_.onNavigate) d_.onNavigate(1);
  });
  tile(kit::Icon::kChatBubble, t.navFiles() + "\n" + t.exploreMessagesHint(), "connectTab.exploreMessages", [this] {
    if (d_.onNavigate) d_.onNavigate(2);
  });
  // Starts without text, as its second line depends on the number of tunnels; Render sets both
  // lines.
  publicAccessTile_ = tile(kGlobe, QString(), "connectTab.explorePublicAccess", [this] {
    if (d_.onOpenPublicAccess) d_.onOpenPublicAccess();
  });
  tile(kHelp, t.exploreHelpTitle() + "\n" + t.exploreHelpHint(), "connectTab.exploreAbout",
       [this] { showAboutDialog(this, texts_); });
  column->addLayout(grid);
  return section;
}

// By now the tab sits in its window, so the sign-in scope around it can be found and followed. The
// Render at the end makes up for the one in the constructor, which may have run without it.
void ConnectTab::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  ui::FollowAuthScope(this, followed_, [this] { Render(); });
  Render();
}

void ConnectTab::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Goes by the width of the whole window, not of the tab, and hides the button from
  // kPopoverMinWidth upwards. Render applies the same rule, so the two must change together.
  headerAction_->setVisible(window()->width() < ui::AccountMenuButton::kPopoverMinWidth);
}

// isHidden tells whether the banner itself was hidden, so the text is returned even while the tab
// is not on screen; isVisible would be false then.
QString ConnectTab::bannerText() const { return banner_->isHidden() ? QString() : bannerText_->text(); }

// Brings every changing part in line with the current state. It can run at any time after
// construction and any number of times, since it sets values outright and adds nothing twice.
void ConnectTab::Render() {
  const bridge::TunnelStatus& status = d_.controller.status();
  const std::optional<ui::VelmoraAuth> auth = ui::VelmoraAuth::maybeOf(this);
  headerAction_->setVisible(window()->width() < ui::AccountMenuButton::kPopoverMinWidth);

  StatusCardInputs in;
  in.status = status;
  // Finding no scope at all counts as not signed in.
  in.notSignedIn = !auth || !auth->signedIn;
  // This device is online while connected, as the devices page counts it.
  in.onlineCount = d_.controller.onlinePeerCount() + (status.state == bridge::TunnelState::running ? 1 : 0);
  // The peers and this device, connected or not. With three peers, two of them online, the card
  // gets 3 of 4 while running and 2 of 4 otherwise.
  in.totalCount = static_cast<int>(d_.controller.peers().size()) + 1;
  in.unreadCount = std::max(0, d_.controller.unreadIncomingCount());
  in.onConnect = [this] { (void)d_.controller.connect(); };
  in.onDisconnect = [this] { (void)d_.controller.disconnect(); };
  // Without a scope the sign-in callback stays empty.
  if (auth) in.onSignIn = auth->signIn;
  in.onNavigate = d_.onNavigate;
  in.shownDeviceName = QString::fromStdString(d_.prefs.customDeviceName().value_or(util::defaultDeviceName()));
  // Needs no refresh of its own: saving changes the preferences, whose listener renders the new
  // name.
  in.onEditName = [this] { (void)showDeviceNameEditorDialog(this, d_.prefs, texts_); };
  card_->Set(std::move(in));
  // The hint shows only while running, and then only while it is due.
  nudge_->setVisible(status.state == bridge::TunnelState::running && nudge_->due());
  // The details exist only while running, so they come back collapsed.
  if (status.state != bridge::TunnelState::running) {
    // Deleting the widget also takes it out of the card's layout. The pointer must be cleared, as
    // the branch below builds a new panel only when it is null.
    delete details_;
    details_ = nullptr;
  } else {
    // The same panel is kept for as long as the tunnel runs, so rows the user has opened stay open
    // while their values change.
    if (details_ == nullptr) {
      details_ = new DetailsPanel(texts_);
      card_->extras()->addWidget(details_);
    }
    details_->Set(DetailRowsOf(status, d_.controller.selfStatus(), d_.controller.exitNodeName(), texts_));
  }

  loginUrl_->setText(QString::fromStdString(status.loginURL));
  // Depends on the link alone, so the card can also appear while the tunnel is running.
  loginCard_->setVisible(!status.loginURL.empty());

  std::optional<QString> error;
  // The recovery code is checked first and so wins over the controller's friendly text. With no
  // error, the empty optional never equals the code.
  if (d_.controller.lastError() == std::optional<std::string>(kRecoveryFailed)) {
    error = texts_.deviceRecoveryFailed();
  } else if (std::optional<std::string> friendly = d_.controller.friendlyError()) {
    error = QString::fromStdString(*friendly);
  }
  bannerText_->setText(error.value_or(QString()));
  banner_->setVisible(error.has_value());

  const int tunnels = static_cast<int>(d_.publicAccess.tunnels().size());
  // The part after the line break is the hint with no tunnels, or the count: two tunnels give
  // quickActionPublicAccessActive(2).
  publicAccessTile_->setLines(texts_.explorePublicAccessTitle() + "\n" +
                             (tunnels == 0 ? texts_.explorePublicAccessHint()
                                           : texts_.quickActionPublicAccessActive(tunnels)));
}

// Reads the link from the controller at the click rather than from the label. Strict parsing turns
// a malformed link into an invalid URL, which the check refuses, where the tolerant mode would try
// to repair it.
void ConnectTab::OpenInBrowser() {
  const QUrl url(QString::fromStdString(d_.controller.status().loginURL), QUrl::StrictMode);
  if (!OpensInBrowser(url)) {
    kit::showErrorSnackBar(this, QStringLiteral("Couldn't open that link."));
    return;
  }
  d_.launcher.open(url).Then(this, [this](halvern::Result<bool> opened) {
    // A failed call and a launcher that answers false end in the same notice; the value is read
    // only once the result is known to be ok.
    if (!opened.ok() || !*opened) kit::showErrorSnackBar(this, QStringLiteral("Couldn't open the browser."));
  });
}

// Returns at once: open() shows the dialog modal to the window of `context` without waiting for
// it. The dialog deletes itself when it closes, so no pointer to it should be kept.
void showAboutDialog(QWidget* context, const l10n::AppLocalizations& t) {
  const kit::TextTheme text = kit::AppTextTheme();
  auto* dialog = new QDialog(context->window());
  dialog->setObjectName("aboutDialog");
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setWindowTitle(t.aboutTitle());
  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(24, 24, 24, 20);
  column->setSpacing(10);
  auto* title = new QHBoxLayout;
  title->addWidget(NewIconLabel(kit::Icon::kHub, QColor(kit::CurrentRoles().primary), 28));
  title->addWidget(kit::NewTextLabel(t.aboutTitle(), *text.titleLarge, kit::kOnSurface), 1);
  column->addLayout(title);
  for (const QString& line : {t.aboutBody(), QStringLiteral("• ") + t.aboutBullet1(),
                              QStringLiteral("• ") + t.aboutBullet2(), QStringLiteral("• ") + t.aboutBullet3(),
                              QStringLiteral("• ") + t.aboutBullet4(), t.aboutVersion(kAppVersion)}) {
    QLabel* label = kit::NewTextLabel(line, *text.bodyMedium, kit::kOnSurfaceVariant);
    label->setWordWrap(true);
    // Caps the line width so that long paragraphs wrap instead of stretching the dialog.
    label->setMaximumWidth(360);
    column->addWidget(label);
  }
  auto* close = new QPushButton(t.actionClose());
  close->setProperty(kit::kKindProperty, "text");
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::accept);
  column->addWidget(close, 0, Qt::AlignRight);
  dialog->open();
}

}  // namespace velmora::connect
