#include "app/ui/settings/settings_page.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <utility>

#include "app/ui/kit/app_insets.h"
#include "app/ui/kit/card_section.h"
#include "app/ui/kit/confirm_dialog.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/page_header.h"
#include "app/ui/kit/text_theme.h"
#include "app/ui/kit/tiles.h"
#include "app/ui/settings/general_settings.h"
#include "app/ui/settings/proxy_controls.h"

namespace velmora::settings {
namespace {

using halvern::Result;
using util::Pending;
using util::Unit;

constexpr int kAccountButtonBelow = 720;

QWidget* ThemeRow(state::ThemeController& theme, const l10n::AppLocalizations& t) {
  const kit::TextTheme text = kit::AppTextTheme();
  auto* row = new QWidget;
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(12, 10, 12, 10);
  line->setSpacing(12);
  line->addWidget(NewRowIcon(glyph::kPalette, MutedColor()));
  auto* titles = new QVBoxLayout;
  titles->setSpacing(2);
  titles->addWidget(kit::NewTextLabel(t.themeLabel(), *text.bodyLarge, kit::kOnSurface));
  titles->addWidget(kit::NewTextLabel(themeLabel(theme.mode(), t), *text.bodySmall, kit::kOnSurfaceVariant));
  line->addLayout(titles, 1);
  auto* group = new QButtonGroup(row);
  const struct {
    state::ThemeMode mode;
    kit::Icon icon;
    const char* tip;
  } segments[] = {{state::ThemeMode::kSystem, glyph::kAutoMode, "System"},
                  {state::ThemeMode::kLight, glyph::kLightMode, "Light"},
                  {state::ThemeMode::kDark, glyph::kDarkMode, "Dark"}};
  auto* segmented = new QHBoxLayout;
  segmented->setSpacing(0);
  for (const auto& s : segments) {
    QPushButton* b = kit::NewIconButton(s.icon, 18, theme.mode() == s.mode ? kit::kPrimaryColor : kit::kOnSurfaceVariant);
    b->setObjectName(QString("settings.theme.") + s.tip);
    b->setToolTip(s.tip);
    b->setCheckable(true);
    b->setChecked(theme.mode() == s.mode);
    group->addButton(b);
    const state::ThemeMode mode = s.mode;
    QObject::connect(b, &QPushButton::clicked, b, [&theme, mode] { (void)theme.setMode(mode); });
    segmented->addWidget(b);
  }
  line->addLayout(segmented);
  return row;
}

}  // namespace

SettingsPage::SettingsPage(SettingsPageDeps deps, QWidget* parent)
    : QWidget(parent), d_(std::move(deps)), launchOnStartup_(d_.startup.lastKnownEnabled()),
      header_(new ContentHolder), appSettings_(new ContentHolder) {
  setObjectName("settingsPage");
  const l10n::AppLocalizations& t = d_.features.texts;
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(header_);
  auto* body = new QWidget;
  auto* cards = new QVBoxLayout(body);
  cards_ = cards;
  cards->setSpacing(16);
  cards->addWidget(appSettings_);
  auto* tun = NewSwitchRow({kit::Icon::kHub, MutedColor(), t.useSystemTunTitle(), t.useSystemTunSubtitle(),
                            d_.features.prefs.useSystemTun(), true, "settings.useSystemTun",
                            [this](bool on) { (void)d_.features.prefs.setUseSystemTun(on); }});
  cards->addWidget(new kit::CardSection({t.sectionAccess(), std::nullopt, nullptr,
                                         NewRowColumn({tun, new ProxyControls(d_.features)}), QMargins(0, 4, 0, 4)}));
  cards->addWidget(NewAboutSection(d_.features.prefs, d_.updates, t, d_.features.openUrl));
  cards->addStretch(1);
  auto* scroll = new QScrollArea;
  scroll->setObjectName("settingsPage.scroll");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(body);
  column->addWidget(scroll, 1);

  themeListener_ = d_.theme.AddListener([this] { RenderAppSettings(); });
  localeListener_ = d_.locale.AddListener([this] { RenderAppSettings(); });
  prefsListener_ = d_.features.prefs.AddListener([this] {
    RenderAppSettings();
    if (auto* sw = findChild<QAbstractButton*>("settings.useSystemTun")) sw->setChecked(d_.features.prefs.useSystemTun());
  });
  connectionListener_ = d_.features.connection.AddListener([this] {
    RenderAppSettings();
    MaybeRefreshSelf(false);
  });
  RenderHeader();
  RenderAppSettings();
  d_.startup.loadPreference().Then(this, [this](const Result<std::optional<bool>>& loaded) {
    launchOnStartup_ = loaded.ok() && loaded->value_or(false);
    RenderAppSettings();
  });
  MaybeRefreshSelf(true);
}

SettingsPage::~SettingsPage() {
  d_.theme.RemoveListener(themeListener_);
  d_.locale.RemoveListener(localeListener_);
  d_.features.prefs.RemoveListener(prefsListener_);
  d_.features.connection.RemoveListener(connectionListener_);
}

void SettingsPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  if ((window()->width() < kAccountButtonBelow) != narrowHeader_) RenderHeader();
  const int gutter = static_cast<int>(kit::AppInsets::horizontalGutter(*this));
  cards_->setContentsMargins(gutter, 0, gutter, 24);
}

void SettingsPage::RenderHeader() {
  narrowHeader_ = window()->width() < kAccountButtonBelow;
  std::vector<QWidget*> actions;
  if (narrowHeader_ && d_.accountButton) actions.push_back(d_.accountButton());
  header_->Replace(new kit::PageHeader({d_.features.texts.settingsTitle(), std::nullopt, actions, nullptr, std::nullopt}));
}

void SettingsPage::RenderAppSettings() {
  const l10n::AppLocalizations& t = d_.features.texts;
  state::AppPrefs& prefs = d_.features.prefs;
  const bool running = TunnelRunning(d_.features.connection);
  QWidget* autoConnect = NewSwitchRow({glyph::kRocket, MutedColor(), t.autoConnectOnLaunchTitle(),
                                       t.autoConnectOnLaunchSubtitle(), prefs.autoConnectOnLaunch(), true,
                                       "settings.autoConnect", [&prefs](bool on) { (void)prefs.setAutoConnectOnLaunch(on); }});
  QWidget* launch = NewSwitchRow({glyph::kPowerSettings, MutedColor(), t.launchOnStartupTitle(),
                                  t.launchOnStartupSubtitle(), launchOnStartup_.value_or(false),
                                  launchOnStartup_.has_value(), "settings.launchOnStartup",
                                  [this](bool on) { toggleLaunchOnStartup(on); }});
  QPushButton* logout = NewTapRow({glyph::kLogout, t.logoutTitle(), t.logoutSubtitle(), std::nullopt, "settings.logout",
                                   [this] { confirmLogout(); }, running,
                                   running ? std::optional<QColor>(QColor::fromRgba(kRed)) : std::nullopt});
  appSettings_->Replace(new kit::CardSection(
      {t.sectionPreferences(), std::nullopt, nullptr,
       NewRowColumn({autoConnect, launch, ThemeRow(d_.theme, t), NewLanguageTile(d_.locale, t), logout}),
       QMargins(0, 4, 0, 4)}));
}

void SettingsPage::MaybeRefreshSelf(bool force) {
  const bridge::TunnelStatus& status = d_.features.connection.status();
  if (status.state == bridge::TunnelState::running) {
    if (force || status.eventSeq != selfStatusSeq_) RefreshSelf(status.eventSeq);
  } else if (!selfStatus_.fqdn.empty()) {
    selfStatus_ = bridge::SelfStatus();
    selfStatusSeq_ = -1;
  }
}

void SettingsPage::RefreshSelf(int64_t eventSeq) {
  if (!TunnelRunning(d_.features.connection)) return;
  // A failed read keeps what the page had.
  d_.features.halvern.selfStatus(this, [this, eventSeq](Result<bridge::SelfStatus> read) {
    if (!read.ok()) return;
    selfStatus_ = std::move(*read);
    selfStatusSeq_ = eventSeq;
  });
}

Pending<Unit> SettingsPage::toggleLaunchOnStartup(bool on) {
  const bool previous = launchOnStartup_.value_or(false);
  launchOnStartup_ = on;
  RenderAppSettings();
  return d_.startup.setEnabled(on).Then(this, [this, on, previous](const Result<bool>& done) {
    const l10n::AppLocalizations& t = d_.features.texts;
    if (done.ok() && *done) {
      if (on && d_.startup.lastRequiresApproval()) {
        kit::showInfoSnackBar(this, t.launchOnStartupRequiresApproval());
      } else {
        kit::showInfoSnackBar(this, on ? t.launchOnStartupEnabled() : t.launchOnStartupDisabled());
      }
      return;
    }
    launchOnStartup_ = previous;
    RenderAppSettings();
    kit::showInfoSnackBar(this, t.launchOnStartupFailed());
    d_.features.log.Warning(std::string("setEnabled(") + (on ? "true" : "false") +
                            ") failed; requiresApproval=" + (d_.startup.lastRequiresApproval() ? "true" : "false"));
  });
}

Pending<Unit> SettingsPage::confirmLogout() {
  const l10n::AppLocalizations& t = d_.features.texts;
  return kit::ConfirmDialog::Ask(this, {t.logoutDialogTitle(), t.logoutDialogContent(), t.logoutTitle(), false})
      .Then(this, [this](const Result<bool>& yes) -> Pending<Unit> {
        if (!yes.value_or(false)) return Pending<Unit>::Ready(Unit());
        return d_.features.connection.logout().Then(this, [this](const Result<std::optional<std::string>>& r) {
          const std::optional<std::string> error = r.ok() ? *r : std::optional<std::string>(r.error().Message());
          kit::showInfoSnackBar(this, error ? Q(*error) : d_.features.texts.loggedOut());
        });
      });
}

}  // namespace velmora::settings
