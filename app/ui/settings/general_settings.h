// File: app/ui/settings/general_settings.h
//
// The general pieces of the settings page: the theme's name, the language
// row and its sheet (on the kit's BottomSheet), the about card and
// `LegalPage`, which shows the terms or the privacy policy as headings and
// paragraphs. GUI thread only.
#pragma once

#include <QWidget>

#include <functional>
#include <optional>
#include <string>

#include "app/l10n/app_localizations.h"
#include "app/state/app_prefs.h"
#include "app/state/locale_controller.h"
#include "app/state/theme_controller.h"
#include "app/ui/update/update_flow.h"
#include "app/util/pending.h"

namespace velmora::settings {

inline constexpr char kAppVersion[] = "1.0.2";

QString themeLabel(state::ThemeMode mode, const l10n::AppLocalizations& t);

// The language row: a tap opens the sheet; a choice sets the locale.
QWidget* NewLanguageTile(state::LocaleController& locale, const l10n::AppLocalizations& t);
// The sheet: answers "system", a tag, or nothing when dismissed.
util::Pending<std::optional<std::string>> pickLanguage(QWidget* context, const std::optional<QString>& chosen,
                                                      const l10n::AppLocalizations& t);

// The about card; openUrl hands the website and feedback addresses to the
// browser.
QWidget* NewAboutSection(state::AppPrefs& prefs, const update::UpdateFlowDeps& updates, const l10n::AppLocalizations& t,
                         std::function<bool(const QUrl&)> openUrl);

class LegalPage final : public QWidget {
  Q_OBJECT

 public:
  // onBack: none pops the page stack the page is on.
  LegalPage(const QString& title, const QString& body, const l10n::AppLocalizations& t,
            std::function<void()> onBack = {}, QWidget* parent = nullptr);
};

}  // namespace velmora::settings
