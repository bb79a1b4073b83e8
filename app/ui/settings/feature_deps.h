// File: app/ui/settings/feature_deps.h
//
// Everything the settings page, the features page and their cards share;
// each part outlives the screens. GUI thread only.
#pragma once

#include <QUrl>

#include <functional>
#include <vector>

#include "app/bridge/halvern/halvern.h"
#include "app/l10n/app_localizations.h"
#include "app/state/app_prefs.h"
#include "app/ui/settings/feature_connection.h"
#include "app/util/local_subnets.h"
#include "app/util/logger.h"
#include "app/util/pending.h"

namespace velmora::settings {

struct FeatureDeps {
  FeatureConnection& connection;
  ForwardControl& forwards;
  bridge::Halvern& halvern;
  state::AppPrefs& prefs;
  const l10n::AppLocalizations& texts;
  const util::Logger& log;
  // This machine's private /24 networks (util::detectLocalSubnets).
  std::function<util::Pending<std::vector<util::LocalSubnet>>()> detectSubnets;
  // Hands an address to the default browser or the system settings; false
  // when refused.
  std::function<bool(const QUrl&)> openUrl;
};

}  // namespace velmora::settings
