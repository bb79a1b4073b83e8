// File: app/bridge/halvern/errors.h
//
// The failures an operation of the bridge client completes with. Callers
// tell them apart with `halvern::As<T>(err)`:
//
//   if (auto* ce = halvern::As<ChannelError>(r.error())) ShowCode(ce->code);
//
// ChannelError: the host answered with a channel error (code, message,
// details). MissingMethodError: the host does not implement the method.
// FormatError: a reply or event is not valid JSON. TypeError: a JSON value
// (or a reply value) of another kind than the one expected. StateError: the
// host answered, but refused (a write or a termination that did not happen).
#pragma once

#include <string>

#include "base/error.h"
#include "host/channel/value.h"

namespace velmora::bridge {

class ChannelError final : public halvern::ErrorImpl {
 public:
  ChannelError(std::string code, std::string message, channel::Value details)
      : code(std::move(code)), message(std::move(message)), details(std::move(details)) {}
  std::string Message() const override { return code + ": " + message; }

  const std::string code, message;
  const channel::Value details;
};

class MissingMethodError final : public halvern::ErrorImpl {
 public:
  explicit MissingMethodError(std::string method) : method(std::move(method)) {}
  std::string Message() const override { return "method not implemented: " + method; }

  const std::string method;
};

// The three plain kinds share one shape: a text that is the whole message.
template <int kKind>
class TextError final : public halvern::ErrorImpl {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  const std::string text_;
};
using FormatError = TextError<0>;
using TypeError = TextError<1>;
using StateError = TextError<2>;

template <typename E>
halvern::Error Fail(std::string text) {
  return halvern::MakeError<E>(std::move(text));
}

}  // namespace velmora::bridge
