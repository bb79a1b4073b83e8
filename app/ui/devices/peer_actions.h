// File: app/ui/devices/peer_actions.h
//
// The device actions that the list and the detail page share: waking an
// offline device after a confirmation, and copying a value with the
// "Copied" notice. Each reports in the notice of `context`'s window, only
// while `context` is still shown.
#pragma once

#include <QString>
#include <QWidget>

#include "app/ui/devices/devices_deps.h"
#include "app/util/pending.h"

namespace velmora::devices {

// Asks, then sends the wake packet to the device's first MAC address;
// nothing for a shared device or one without MACs.
util::Pending<util::Unit> wakeOfflinePeer(QWidget* context, const DevicesContext& c, const bridge::PeerInfo& peer);

// Puts a non-empty value on the clipboard and says so.
void copyWithNotice(QWidget* context, const QString& value);

}  // namespace velmora::devices
