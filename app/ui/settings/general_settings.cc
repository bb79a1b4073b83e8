#include "app/ui/settings/general_settings.h"

#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include <utility>

#include "app/ui/kit/app_style.h"
#include "app/ui/kit/bottom_sheet.h"
#include "app/ui/kit/card_section.h"
#include "app/ui/kit/find_scope.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/page_header.h"
#include "app/ui/kit/page_stack.h"
#include "app/ui/kit/text_theme.h"
#include "app/ui/kit/tiles.h"
#include "app/ui/settings/setting_rows.h"
#include "app/ui/settings/settings_rules.h"
#include "app/ui/update/update_check_entry.h"

namespace velmora::settings {
namespace {

using halvern::Result;
using util::Pending;

constexpr char kSystem[] = "system";

void OpenLegal(QWidget* from, const QString& title, const QString& body, const l10n::AppLocalizations& t) {
  if (auto* stack = kit::FindScope<kit::PageStack>(from)) stack->Push(new LegalPage(title, body, t));
}

}  // namespace

QString themeLabel(state::ThemeMode mode, const l10n::AppLocalizations& t) {
  switch (mode) {
    case state::ThemeMode::kDark:
      return t.themeDark();
    case state::ThemeMode::kLight:
      return t.themeLight();
    case state::ThemeMode::kSystem:
      break;
  }
  return t.languageFollowSystem();
}

Pending<std::optional<std::string>> pickLanguage(QWidget* context, const std::optional<QString>& chosen,
                                                 const l10n::AppLocalizations& t) {
  auto* sheet = new QWidget;
  sheet->setObjectName("languageSheet");
  auto* column = new QVBoxLayout(sheet);
  column->setContentsMargins(8, 12, 8, 12);
  column->setSpacing(0);
  QLabel* heading = kit::NewTextLabel(t.languageLabel(), *kit::AppTextTheme().titleMedium, kit::kOnSurface);
  heading->setContentsMargins(12, 0, 12, 8);
  column->addWidget(heading);
  auto* list = new QWidget;
  auto* rows = new QVBoxLayout(list);
  rows->setContentsMargins(0, 0, 0, 0);
  rows->setSpacing(0);
  auto option = [&](const QString& label, const std::string& value, bool selected) {
    // Every row keeps the check's room; only the chosen one shows it.
    const QColor check = selected ? QColor::fromRgba(kit::CurrentRoles().primary) : QColor(Qt::transparent);
    QPushButton* row = NewTapRow({kit::Icon::kCheck, label, QString(), std::nullopt, Q("language." + value), nullptr,
                                  true, std::nullopt, check});
    if (selected) row->setProperty("selected", true);
    QObject::connect(row, &QPushButton::clicked, row, [row, value] { kit::BottomSheet::Close(row, Q(value)); });
    rows->addWidget(row);
  };
  option(t.languageFollowSystem(), kSystem, !chosen.has_value());
  for (const char* tag : kLanguageTags) option(languageDisplayName(t, tag), tag, chosen == QString(tag));
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setWidget(list);
  column->addWidget(scroll, 1);
  return kit::BottomSheet::Show(context, sheet).Then(context, [](const Result<QVariant>& r) {
    if (!r.ok() || !r->isValid()) return std::optional<std::string>();
    return std::optional<std::string>(r->toString().toStdString());
  });
}

QWidget* NewLanguageTile(state::LocaleController& locale, const l10n::AppLocalizations& t) {
  const std::optional<std::string> tag =
      locale.tag() ? std::optional<std::string>(locale.tag()->toStdString()) : std::nullopt;
  QPushButton* row = NewTapRow({glyph::kTranslate, t.languageLabel(), languageDisplayName(t, tag),
                                kit::Icon::kChevronRight, "settings.language", nullptr});
  QObject::connect(row, &QPushButton::clicked, row, [row, &locale, &t] {
    pickLanguage(row, locale.tag(), t).Then(row, [&locale](const Result<std::optional<std::string>>& picked) {
      if (!picked.ok() || !*picked) return;
      (void)locale.setLocale(**picked == kSystem ? std::nullopt : l10n::localeFromTag(Q(**picked)));
    });
  });
  return row;
}

QWidget* NewAboutSection(state::AppPrefs& prefs, const update::UpdateFlowDeps& updates, const l10n::AppLocalizations& t,
                         std::function<bool(const QUrl&)> openUrl) {
  auto* holder = new QWidget;
  auto* version = new kit::KeyValueTile({kit::Icon::kInfo, t.aboutVersion(kAppVersion), QString()});
  auto* update = new update::UpdateCheckEntry(t, prefs, updates);
  QPushButton* website = NewTapRow({glyph::kLanguage, t.aboutWebsite(), QString(), kit::Icon::kOpenInBrowser,
                                    "about.website", [openUrl] { openUrl(QUrl(VELMORA_WEBSITE_URL)); }});
  QPushButton* feedback = NewTapRow({glyph::kFeedback, t.aboutFeedback(), QString(), kit::Icon::kOpenInBrowser,
                                     "about.feedback", [openUrl] { openUrl(QUrl(VELMORA_FEEDBACK_URL)); }});
  QPushButton* privacy = NewTapRow({glyph::kShield, t.aboutPrivacyPolicy(), QString(), kit::Icon::kChevronRight,
                                    "about.privacy", nullptr});
  QObject::connect(privacy, &QPushButton::clicked, privacy,
                   [privacy, &t] { OpenLegal(privacy, t.privacyTitle(), privacyBody(t), t); });
  QPushButton* terms = NewTapRow({kit::Icon::kDescription, t.aboutTermsOfService(), QString(),
                                  kit::Icon::kChevronRight, "about.terms", nullptr});
  QObject::connect(terms, &QPushButton::clicked, terms, [terms, &t] { OpenLegal(terms, t.termsTitle(), termsBody(t), t); });
  auto* column = new QVBoxLayout(holder);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(NewRowColumn({version, update, website, feedback, privacy, terms}));
  return new kit::CardSection({t.sectionAbout(), std::nullopt, nullptr, holder, QMargins(0, 4, 0, 4)});
}

LegalPage::LegalPage(const QString& title, const QString& body, const l10n::AppLocalizations& t,
                     std::function<void()> onBack, QWidget* parent)
    : QWidget(parent) {
  setObjectName("legalPage");
  const kit::TextTheme text = kit::AppTextTheme();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  QPushButton* back = kit::NewIconButton(kit::Icon::kArrowBack, 22);
  back->setObjectName("legal.back");
  connect(back, &QPushButton::clicked, this, [this, onBack] {
    if (onBack) {
      onBack();
    } else if (auto* stack = kit::FindScope<kit::PageStack>(this)) {
      stack->Pop();
    }
  });
  column->addWidget(new kit::PageHeader({title, std::nullopt, {}, back, std::nullopt}));
  auto* card = new QWidget;
  auto* pieces = new QVBoxLayout(card);
  pieces->setContentsMargins(16, 16, 16, 16);
  pieces->setSpacing(12);
  for (const LegalPiece& piece : legalPieces(body)) {
    QFont font = piece.heading ? *text.titleSmall : *text.bodyMedium;
    if (piece.heading) {
      font.setPixelSize(15);
      font.setBold(true);
    } else {
      font.setPixelSize(14);
    }
    QLabel* l = kit::NewTextLabel(piece.text, font, piece.heading ? kit::kOnSurfaceVariant : kit::kOnSurface);
    l->setObjectName(piece.heading ? "legal.heading" : "legal.paragraph");
    l->setWordWrap(true);
    if (!piece.heading) l->setTextInteractionFlags(Qt::TextSelectableByMouse);
    pieces->addWidget(l);
  }
  QFont small = *text.bodySmall;
  small.setPixelSize(12);
  QLabel* updated = kit::NewTextLabel(t.legalUpdatedLabel(), small, kit::kOnSurfaceVariantFaint);
  updated->setObjectName("legal.updated");
  pieces->addWidget(updated);
  auto* scroll = new QScrollArea;
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  auto* inset = new QWidget;
  auto* insetColumn = new QVBoxLayout(inset);
  insetColumn->setContentsMargins(16, 0, 16, 16);
  insetColumn->addWidget(new kit::CardSection({std::nullopt, std::nullopt, nullptr, card, QMargins()}));
  insetColumn->addStretch(1);
  scroll->setWidget(inset);
  column->addWidget(scroll, 1);
}

}  // namespace velmora::settings
