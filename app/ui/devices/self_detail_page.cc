/*
 * Builds its whole content anew whenever the connection notifies, a different status is set or a
 * share starts or ends. Values come from several places of differing freshness: the live
 * connection, the status handed in and the prefs' cache, tried in turn until one is filled.
 * Sharing is a chain of steps that fetches the account's nodes, picks this device among them and
 * opens the share dialog, with a flag that swaps the button for a busy mark meanwhile.
 */
#include "app/ui/devices/self_detail_page.h"

#include <QPushButton>
#include <QVBoxLayout>

#include <charconv>
#include <utility>

#include "app/bridge/halvern/network_ops.h"
#include "app/services/api_error.h"
#include "app/ui/connect/connect_details.h"
#include "app/ui/devices/detail_parts.h"
#include "app/ui/devices/device_parts.h"
#include "app/ui/devices/device_share_dialog.h"
#include "app/ui/kit/find_scope.h"
#include "app/ui/kit/page_stack.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/settings/self_summaries.h"
#include "app/util/hostnames.h"

namespace velmora::devices {
namespace {

using halvern::Result;
using util::Pending;
using util::Unit;

// The whole string has to be a number that fits 64 bits: "12" and "-5" pass, while "", "12a", "+5"
// and an overflowing value fail.
bool IsInteger(const std::string& s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

// If all are empty, the last one is returned, so the list needs at least one entry. The result
// refers to the caller's string and lives no longer than that.
const std::string& FirstNonEmpty(std::initializer_list<const std::string*> values) {
  for (const std::string* v : values) {
    if (!v->empty()) return *v;
  }
  return **std::prev(values.end());
}

}  // namespace

SelfDetailPage::SelfDetailPage(const DevicesContext& context, bridge::TunnelStatus status, bool embedded,
                               std::function<void()> onBack, QWidget* parent)
    : QWidget(parent), c_(context), status_(std::move(status)), embedded_(embedded), onBack_(std::move(onBack)) {
  setObjectName("selfDetailPage");
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  listener_ = c_.connection.AddListener([this] { Render(); });
  Render();
}

// The listener captures this, so it has to be gone before the page is.
SelfDetailPage::~SelfDetailPage() { c_.connection.RemoveListener(listener_); }

void SelfDetailPage::setStatus(bridge::TunnelStatus status) {
  if (status == status_) return;
  status_ = std::move(status);
  Render();
}

// The live name wins. Otherwise the name is put together from host name and DNS suffix: "nas" and
// "corv.test" give "nas.corv.test", and without a host name "self.corv.test". With no suffix in
// the status or the cache the result is empty, even if the host name is known.
QString SelfDetailPage::fqdn() const {
  const std::string& live = c_.connection.selfStatus().fqdn;
  if (!live.empty()) return Q(live);
  const std::string& suffix = status_.dnsSuffix.empty() ? c_.prefs.cachedSelfInfo().dnsSuffix : status_.dnsSuffix;
  if (suffix.empty()) return {};
  return Q((status_.hostname.empty() ? std::string("self") : status_.hostname) + "." + suffix);
}

Pending<Unit> SelfDetailPage::shareCurrentDevice() {
  if (sharing_) return Pending<Unit>::Ready(Unit());
  sharing_ = true;
  Render();
  return c_.service.getMyNodes(true)
      .Then(this,
            [this](const Result<std::vector<bridge::PeerInfo>>& nodes) -> Pending<Unit> {
              const l10n::AppLocalizations& t = c_.texts;
              if (!nodes.ok()) {
                // A service error carries its own message, which is shown in preference to the
                // general error text.
                const auto* api = halvern::As<services::ApiException>(nodes.error());
                kit::showErrorSnackBar(this,
                                       t.deviceShareOperationFailed(Q(api ? api->message : nodes.error().Message())));
                return Pending<Unit>::Ready(Unit());
              }
              const bridge::SelfStatus& self = c_.connection.selfStatus();
              const std::string& ipv4 = FirstNonEmpty(
                  {&c_.connection.status().ipv4, &self.ipv4, &status_.ipv4, &c_.prefs.cachedSelfInfo().ipv4});
              std::string nodeId;
              // An id that is not a number is passed over for the stored one; if neither
              // qualifies, nodeId stays empty and the search has the IPv4 address alone to go by.
              if (IsInteger(self.nodeID)) {
                nodeId = self.nodeID;
              } else if (IsInteger(c_.prefs.selfNodeID())) {
                nodeId = c_.prefs.selfNodeID();
              }
              const std::optional<bridge::PeerInfo> found = bridge::findOwnedCurrentNode(*nodes, ipv4, nodeId);
              if (!found) {
                kit::showErrorSnackBar(this, t.deviceShareCurrentDeviceNotFound());
                return Pending<Unit>::Ready(Unit());
              }
              // The lookup is over, so the button comes back before the dialog opens instead of
              // showing as busy behind it. The last step clears the flag too, which covers the
              // early returns above.
              sharing_ = false;
              Render();
              return showDeviceShareDialog(this, c_, *found);
            })
      .Then(this, [this](const Result<Unit>&) {
        sharing_ = false;
        Render();
      });
}

// Replaces every child widget, so a pointer to one must not be kept across a call.
void SelfDetailPage::Render() {
  Retire(content_);
  content_ = new QWidget;
  auto* column = new QVBoxLayout(content_);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(HeaderBar());
  column->addWidget(Body(), 1);
  column_->addWidget(content_);
}

QWidget* SelfDetailPage::HeaderBar() {
  const l10n::AppLocalizations& t = c_.texts;
  QWidget* share = nullptr;
  if (sharing_) {
    share = new BusyMark(20);
    share->setObjectName("self.share");
  } else {
    QPushButton* b = NewActionButton(glyph::kShare, t.deviceShareAction(), "self.share");
    connect(b, &QPushButton::clicked, this, [this] { shareCurrentDevice(); });
    share = b;
  }
  QPushButton* edit = NewActionButton(glyph::kEdit, t.selfDetailEditHostname(), "self.edit");
  connect(edit, &QPushButton::clicked, this, [this] { connect::showDeviceNameEditorDialog(this, c_.prefs, c_.texts); });
  std::function<void()> back = onBack_;
  // A pushed page ignores onBack_ and pops itself. The stack is looked up at the click, and
  // without one the click does nothing.
  if (!embedded_) {
    back = [this] {
      if (auto* stack = kit::FindScope<kit::PageStack>(this)) stack->Pop();
    };
  }
  return NewHeaderBar(t.selfDetailTitle(), back, {share, edit});
}

QWidget* SelfDetailPage::Body() {
  const l10n::AppLocalizations& t = c_.texts;
  const state::CachedSelfInfo& cached = c_.prefs.cachedSelfInfo();
  QVBoxLayout* column = nullptr;
  QWidget* body = NewDetailBody(this, &column);
  const std::optional<std::string>& custom = c_.prefs.customDeviceName();
  const QString name = Q(custom && !custom->empty() ? *custom : util::defaultDeviceName());
  const bool online = status_.state == bridge::TunnelState::running;
  column->addWidget(NewDeviceHeader(kit::Icon::kLaptopMac, name, t.deviceSelfBadge(), online, t));
  // Each address falls back to the cache on its own, so a live IPv4 can stand next to a cached
  // IPv6.
  column->addWidget(NewIdentifiersCard(Q(status_.ipv4.empty() ? cached.ipv4 : status_.ipv4),
                                       Q(status_.ipv6.empty() ? cached.ipv6 : status_.ipv6), fqdn(), t));
  column->addWidget(settings::NewRoutingSection(status_, c_.prefs, t));
  if (QWidget* proxy = settings::NewProxySection(status_, t)) column->addWidget(proxy);
  column->addStretch(1);
  return body;
}

}  // namespace velmora::devices
