/*
 * Turns a service error code into the texts a screen shows. localizeApiError scans the constant
 * table from the top and calls the matching row's member pointers on the given texts object, so
 * one table serves each language. A code without a row gives nullopt, and a new code needs one row
 * here.
 */
#include "app/services/localize_api_error.h"

#include <string_view>

namespace velmora::services {
namespace {

using Text = QString (l10n::AppLocalizations::*)() const;

struct Row {
  std::string_view code;
  Text message;
  Text hint;  // null: none
};

using L = l10n::AppLocalizations;

constexpr Row kRows[] = {
    {"INVALID_CREDENTIALS", &L::apiErrorInvalidCredentials, nullptr},
    {"INVALID_EMAIL", &L::apiErrorInvalidEmail, &L::apiErrorInvalidEmailHint},
    {"INVALID_PASSWORD", &L::apiErrorInvalidPassword, &L::apiErrorInvalidPasswordHint},
    {"EMAIL_TAKEN", &L::apiErrorEmailTaken, &L::apiErrorEmailTakenHint},
    {"INVALID_CODE", &L::apiErrorInvalidCode, &L::apiErrorInvalidCodeHint},
    {"EMAIL_NOT_CONFIGURED", &L::apiErrorEmailNotConfigured, &L::apiErrorEmailNotConfiguredHint},
    {"WRONG_CURRENT_PASSWORD", &L::apiErrorWrongCurrentPassword, nullptr},
    {"NO_PASSWORD_SET", &L::apiErrorNoPassword, &L::apiErrorNoPasswordHint},
    {"RATE_LIMITED", &L::apiErrorRateLimited, &L::apiErrorRateLimitedHint},
    {"INTERNAL", &L::apiErrorInternal, &L::apiErrorInternalHint},
    {"INVALID_OAUTH_TOKEN", &L::apiErrorInvalidOAuthToken, &L::apiErrorInvalidOAuthTokenHint},
    {"OAUTH_NOT_CONFIGURED", &L::apiErrorOAuthNotConfigured, &L::apiErrorOAuthNotConfiguredHint},
};

}  // namespace

std::optional<LocalizedApiError> localizeApiError(const ApiException& e, const l10n::AppLocalizations& texts) {
  for (const Row& row : kRows) {
    // The comparison is exact and case-sensitive: "rate_limited" does not match the row
    // "RATE_LIMITED".
    if (row.code != e.code) continue;
    LocalizedApiError out{(texts.*row.message)(), std::nullopt};
    // Calling a null member pointer is undefined, so INVALID_CREDENTIALS, for example, leaves the
    // hint at nullopt.
    if (row.hint) out.hint = (texts.*row.hint)();
    return out;
  }
  return std::nullopt;
}

}  // namespace velmora::services
