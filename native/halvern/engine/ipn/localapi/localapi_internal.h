// File: ipn/localapi/localapi_internal.h
//
// Shared by the route files of this package.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "net/httpapi/httpapi.h"
#include "net/httpclient/message.h"
#include "util/clientmetric/clientmetric.h"

namespace halvern::localapi {

clientmetric::Metric* MetricInvalidRequests();
clientmetric::Metric* MetricDebugMetricsCalls();
clientmetric::Metric* MetricUserMetricsCalls();
clientmetric::Metric* MetricBugReportRequests();

// The whole request body, at most limit bytes.
Result<std::string> ReadBody(const httpapi::Request& r, size_t limit);

// Go's boolean forms (1 t T true TRUE True, 0 f F false FALSE False); any
// other text gives def.
bool ParseBoolOr(std::string_view s, bool def);

// Compact JSON re-laid with one tab per level.
std::string IndentTabs(std::string_view compact);

// A POST of the JSON text js to url, for control over the Noise channel.
Result<httpclient::Request> NoiseJSONPost(const Context& ctx, std::string_view url, std::string js);

// Copies an answer's status and body to w; a failed read ends the body with
// its message.
void CopyResponse(httpapi::ResponseWriter& w, httpclient::Response& resp);

void RegisterServeConfigRoute();
void RegisterZUZURegionRoute();
void RegisterCertRoute();

}  // namespace halvern::localapi
