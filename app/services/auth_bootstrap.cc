/*
 * Sorts a failed sign-in check into a refused credential or something worth retrying, by error
 * type and status.
 */
#include "app/services/auth_bootstrap.h"

#include "app/services/api_error.h"

namespace velmora::services {

BootstrapFailureKind classifyBootstrapError(const halvern::Error& err) {
  const auto* api = halvern::As<ApiException>(err);
  // An ApiException alone is not enough: a 404 or 500 is still retriable, as is an error of
  // another type.
  if (api != nullptr && (api->statusCode == 401 || api->statusCode == 403)) {
    return BootstrapFailureKind::credentialRejected;
  }
  return BootstrapFailureKind::retriable;
}

std::string toString(BootstrapFailureKind kind) {
  return kind == BootstrapFailureKind::credentialRejected ? "BootstrapFailureKind.credentialRejected"
                                                          : "BootstrapFailureKind.retriable";
}

}  // namespace velmora::services
