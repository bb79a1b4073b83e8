// File: platform/sftp/errors.h
//
// The errors of the SFTP client: a server's refusal (`StatusError`, with the
// status code and the server's message) and a broken stream of answers
// (`ProtocolError`: an unknown id, a short packet, a length over the limit),
// which fails every waiting call and closes the client.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/sftp/wire.h"

namespace halvern::sftp {

class StatusError final : public ErrorImpl {
 public:
  StatusError(StatusCode code, std::string message) : code_(code), message_(std::move(message)) {}
  // "sftp: <message> (<status text>)"; the status text alone when the
  // server sent no message.
  std::string Message() const override;
  StatusCode code() const { return code_; }

 private:
  StatusCode code_;
  std::string message_;
};

class ProtocolError final : public ErrorImpl {
 public:
  explicit ProtocolError(std::string what) : what_(std::move(what)) {}
  std::string Message() const override { return "sftp: protocol error: " + what_; }

 private:
  std::string what_;
};

Error MakeStatusError(StatusCode code, std::string message);
Error MakeProtocolError(std::string what);

// The status code of a StatusError in err's chain; kOk when there is none.
StatusCode CodeOf(const Error& err);
bool IsNotExist(const Error& err);
bool IsPermission(const Error& err);
bool IsProtocolError(const Error& err);

}  // namespace halvern::sftp
