// File: util/vizerror/vizerror.h
//
// An error whose text may be shown to the user unchanged, while its cause
// stays reachable for logs and `Is`/`As`. Code that reports to users shows
// only the public text of such an error.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/sprintf.h"

namespace halvern::vizerror {

class Error final : public ErrorImpl {
 public:
  Error(halvern::Error public_err, halvern::Error wrapped)
      : public_err_(std::move(public_err)), wrapped_(std::move(wrapped)) {}

  // The public error's text.
  std::string Message() const override { return public_err_.Message(); }
  // The cause.
  std::vector<halvern::Error> Unwrap() const override { return {wrapped_}; }

  const halvern::Error& PublicError() const { return public_err_; }
  const halvern::Error& Wrapped() const { return wrapped_; }

 private:
  halvern::Error public_err_;
  halvern::Error wrapped_;
};

// A user-visible error with a fixed message (its own cause).
halvern::Error New(std::string message);

// A user-visible error with a formatted message; a %w operand stays reachable
// as its cause.
template <typename... Args>
halvern::Error Errorf(std::string_view format, const Args&... args) {
  halvern::Error e = halvern::Errorf(format, args...);
  return MakeError<Error>(e, e);
}

// A user-visible error showing message, whose cause is cause.
halvern::Error WrapWithMessage(halvern::Error cause, std::string message);

// The first user-visible error in err and its chain of causes; nullptr when
// there is none.
inline const Error* As(const halvern::Error& err) { return halvern::As<Error>(err); }

}  // namespace halvern::vizerror
