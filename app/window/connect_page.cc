#include "app/window/connect_page.h"

#include <QString>

#include <utility>

#include "app/ui/connect/connect_tab.h"

namespace velmora::window {

QWidget* NewConnectPage(const ConnectPageDeps& deps, shell::HomePage& home,
                        std::shared_ptr<const l10n::AppLocalizations> texts) {
  state::TunnelController& controller = deps.controller;
  auto* tab = new connect::ConnectTab(
      {controller, deps.prefs, deps.halvern, deps.services.publicAccess(), deps.launcher,
       {deps.services.auth(), *texts, [&controller] { return QString::fromStdString(controller.hostname()); }},
       [&home](int destination) { home.selectFromSidebar(destination); }, [&home] { home.openPublicAccess(); },
       [&home] { home.openSettings(); }});
  // The tab holds the texts by reference; a change of language replaces
  // the window's texts before the home page makes its pages again.
  QObject::connect(tab, &QObject::destroyed, [texts = std::move(texts)] {});
  return tab;
}

}  // namespace velmora::window
