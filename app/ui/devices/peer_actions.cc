/*
 * Runs device actions and reports how they ended through notices. Waking chains the confirmation,
 * the wake request and the notice through Pending, each step bound to `context`; copying finishes
 * at once.
 */
#include "app/ui/devices/peer_actions.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>

#include "app/ui/devices/device_parts.h"
#include "app/ui/kit/confirm_dialog.h"
#include "app/ui/kit/notice_host.h"

namespace velmora::devices {

using halvern::Result;
using util::Pending;
using util::Unit;

Pending<Unit> wakeOfflinePeer(QWidget* context, const DevicesContext& c, const bridge::PeerInfo& peer) {
  if (peer.isShared || peer.macs.empty()) return Pending<Unit>::Ready(Unit());
  const QString name = Q(peer.displayName());
  const std::string mac = peer.macs.front();
  const l10n::AppLocalizations& t = c.texts;
  // The chain holds a pointer to the connection and a reference to the texts, so both must outlive
  // it. Name and MAC are copied, which frees the chain from peer.
  DevicesConnection* connection = &c.connection;
  return kit::ConfirmDialog::Ask(context, {t.wolConfirmTitle(name), t.wolConfirmBody(name, Q(mac)), t.menuWakePeer()})
      .Then(context, [context, connection, mac, name, &t](const Result<bool>& yes) -> Pending<Unit> {
        if (!yes.ok() || !*yes) return Pending<Unit>::Ready(Unit());
        return connection->wakePeer(mac).Then(context, [context, name, &t](const Result<bridge::WakePeerResult>& r) {
          if (r.ok() && !r->ok.empty()) {
            kit::showInfoSnackBar(context, t.wolSent(name));
          } else if (!r.ok()) {
            kit::showErrorSnackBar(context, Q(r.error().Message()));
          } else {
            // The call worked but the answer reports no success: its own error text is shown, or a
            // general one if that is empty.
            kit::showErrorSnackBar(context, r->error.empty() ? t.wolFailed() : Q(r->error));
          }
        });
      });
}

void copyWithNotice(QWidget* context, const QString& value) {
  if (value.isEmpty()) return;
  QGuiApplication::clipboard()->setText(value);
  kit::showCopiedSnackBar(context, value);
}

}  // namespace velmora::devices
