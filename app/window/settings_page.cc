#include "app/window/settings_page.h"

#include <QMargins>
#include <QVBoxLayout>

#include <optional>

#include "app/ui/kit/card_section.h"
#include "app/ui/kit/page_header.h"
#include "app/ui/update/update_check_entry.h"

namespace velmora::window {

QWidget* NewSettingsPage(state::AppPrefs& prefs, const update::UpdateFlowDeps& updates,
                         const l10n::AppLocalizations& t) {
  auto* page = new QWidget;
  page->setObjectName("settingsPage");
  auto* column = new QVBoxLayout(page);
  column->setContentsMargins(0, 0, 0, 16);
  column->setSpacing(12);
  column->addWidget(new kit::PageHeader({t.navSettings(), std::nullopt, {}, nullptr, std::nullopt}));
  auto* sections = new QVBoxLayout;
  sections->setContentsMargins(16, 0, 16, 0);
  sections->addWidget(new kit::CardSection({.title = t.sectionAbout(),
                                            .child = new update::UpdateCheckEntry(t, prefs, updates),
                                            .padding = QMargins(8, 6, 8, 6)}));
  column->addLayout(sections);
  column->addStretch(1);
  return page;
}

}  // namespace velmora::window
