// File: app/services/api_error.h
//
// `ApiException`: a service call that the service (or the client, before
// sending) refused. Callers find it with `halvern::As<ApiException>(err)`;
// time-outs and transport failures are other errors.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace velmora::services {

class ApiException final : public halvern::ErrorImpl {
 public:
  ApiException(int statusCode, std::string code, std::string message, std::optional<std::string> hint)
      : statusCode(statusCode), code(std::move(code)), message(std::move(message)), hint(std::move(hint)) {}
  // "ApiException(<status>, <code>): <message>", then " — <hint>".
  std::string Message() const override;

  const int statusCode;
  const std::string code;
  const std::string message;
  const std::optional<std::string> hint;
};

halvern::Error MakeApiException(int statusCode, std::string code, std::string message,
                                std::optional<std::string> hint = std::nullopt);

// The ApiException of a reply that is not a success: the service's error
// object, or "INTERNAL" with the raw text.
halvern::Error ApiExceptionFromReply(int status, const std::string& body);

// A success reply of another shape than the call needs (a type error).
halvern::Error ReplyShapeError(std::string what);

}  // namespace velmora::services
