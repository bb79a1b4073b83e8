#include "app/ui/settings/self_summaries.h"

#include <QStringList>

#include "app/ui/kit/card_section.h"
#include "app/ui/kit/tiles.h"
#include "app/ui/settings/setting_rows.h"

namespace velmora::settings {
namespace {

constexpr auto kShare = static_cast<kit::Icon>(0xe80d);
constexpr auto kLan = static_cast<kit::Icon>(0xeb2f);

QWidget* SummaryCard(const QString& title, const std::vector<QWidget*>& rows) {
  return new kit::CardSection({title, std::nullopt, nullptr, NewRowColumn(rows), QMargins(4, 4, 4, 4)});
}

}  // namespace

QWidget* NewRoutingSection(const bridge::TunnelStatus& status, const state::AppPrefs& prefs,
                           const l10n::AppLocalizations& t) {
  const bool running = status.state == bridge::TunnelState::running;
  const bool exit = running ? status.advertiseExit : prefs.exitNodeEnabled();
  const bool accept = running ? status.acceptRoutes : prefs.acceptRoutesEnabled();
  QStringList routes;
  for (const std::string& r : running ? status.advertiseRoutes : prefs.shareLocalNetworkRoutes()) routes << Q(r);
  auto yesNo = [&t](bool on) { return on ? t.detailYes() : t.detailNo(); };
  QWidget* card = SummaryCard(
      t.selfDetailRouting(),
      {new kit::KeyValueTile({glyph::kPublic, t.selfDetailAdvertiseExit(), yesNo(exit)}),
       new kit::KeyValueTile({glyph::kRoute, t.acceptRoutesTitle(), yesNo(accept)}),
       new kit::KeyValueTile({kShare, t.selfDetailAdvertiseRoutes(),
                              routes.isEmpty() ? t.detailNone() : routes.join(", "), !routes.isEmpty(), true})});
  card->setObjectName("self.routing");
  return card;
}

QWidget* NewProxySection(const bridge::TunnelStatus& status, const l10n::AppLocalizations& t) {
  if (status.proxyMode.empty()) return nullptr;
  std::vector<QWidget*> rows{new kit::KeyValueTile({kLan, t.selfDetailProxyMode(), Q(status.proxyMode), true})};
  if (!status.proxyAddr.empty())
    rows.push_back(new kit::CopyableTile(t.selfDetailProxyAddr(), Q(status.proxyAddr), true));
  QWidget* card = SummaryCard(t.selfDetailProxy(), rows);
  card->setObjectName("self.proxy");
  return card;
}

}  // namespace velmora::settings
