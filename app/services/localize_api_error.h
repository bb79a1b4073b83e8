// File: app/services/localize_api_error.h
//
// The texts a screen shows for a service refusal: a localised message and
// hint for the codes the app knows. Screens fall back to the exception's
// own message, and to its own hint where no localised one exists.
#pragma once

#include <QString>
#include <optional>

#include "app/l10n/app_localizations.h"
#include "app/services/api_error.h"

namespace velmora::services {

struct LocalizedApiError {
  QString message;
  std::optional<QString> hint;
};

// None for a code the app does not know.
std::optional<LocalizedApiError> localizeApiError(const ApiException& e, const l10n::AppLocalizations& texts);

}  // namespace velmora::services
