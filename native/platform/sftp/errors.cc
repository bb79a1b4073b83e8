#include "platform/sftp/errors.h"

namespace halvern::sftp {

std::string StatusError::Message() const {
  const std::string text(StatusText(code_));
  if (message_.empty() || message_ == text) return "sftp: " + text;
  return "sftp: " + message_ + " (" + text + ")";
}

Error MakeStatusError(StatusCode code, std::string message) { return MakeError<StatusError>(code, std::move(message)); }

Error MakeProtocolError(std::string what) { return MakeError<ProtocolError>(std::move(what)); }

StatusCode CodeOf(const Error& err) {
  const auto* s = As<StatusError>(err);
  return s == nullptr ? StatusCode::kOk : s->code();
}

bool IsNotExist(const Error& err) { return CodeOf(err) == StatusCode::kNoSuchFile; }
bool IsPermission(const Error& err) { return CodeOf(err) == StatusCode::kPermissionDenied; }
bool IsProtocolError(const Error& err) { return As<ProtocolError>(err) != nullptr; }

}  // namespace halvern::sftp
