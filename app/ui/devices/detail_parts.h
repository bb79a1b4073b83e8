// File: app/ui/devices/detail_parts.h
//
// What the peer and self detail pages share: the header bar (back button,
// bold title, action buttons), the device header (gradient square with the
// OS icon, name, subtitle, online pill), the identifiers card and the
// scrolling body with the page gutter.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <vector>

#include "app/l10n/app_localizations.h"
#include "app/ui/kit/icons.h"

class QPushButton;
class QVBoxLayout;

namespace velmora::devices {

// onBack empty: no back button.
QWidget* NewHeaderBar(const QString& title, std::function<void()> onBack, const std::vector<QWidget*>& actions);

QWidget* NewDeviceHeader(kit::Icon icon, const QString& name, const QString& subtitle, bool online,
                         const l10n::AppLocalizations& texts);

// "IPv4", "IPv6" (monospace) and the DNS name, "—" when empty.
QWidget* NewIdentifiersCard(const QString& ipv4, const QString& ipv6, const QString& fqdn,
                            const l10n::AppLocalizations& texts);

// An icon button with a tooltip.
QPushButton* NewActionButton(kit::Icon icon, const QString& tooltip, const char* name);

// A scrolling column with the gutter, 16-pixel gaps and 32 pixels at the end;
// `column` is where the sections go.
QWidget* NewDetailBody(QWidget* context, QVBoxLayout** column);

}  // namespace velmora::devices
