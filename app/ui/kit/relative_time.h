// File: app/ui/kit/relative_time.h
#pragma once

#include <QString>

#include "app/l10n/app_localizations.h"
#include "app/util/timestamp.h"

namespace velmora::kit {

// How long ago `point` was, as of `now`, in the user's language: "just now"
// under 30 seconds (and for points ahead of now), then whole minutes, hours
// or days ago, and from 30 days on the point's date "YYYY-MM-DD" in its own
// zone (UTC or local).
QString formatRelative(const util::Timestamp& point, const l10n::AppLocalizations& texts,
                       const util::Timestamp& now = util::Timestamp::Now());

}  // namespace velmora::kit
