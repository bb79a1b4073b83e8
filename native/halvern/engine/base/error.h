// File: base/error.h
//
// Error values. An `Error` is either nil (no error) or a shared, immutable
// record with a message and an optional wrapped cause, like Go's `error` with
// `%w`. Errors are cheap to copy and safe to share between tasks.
//
//   Error err = DoThing();
//   if (err) return Errorf("doing thing: %w", err);
//   if (Is(err, kErrClosed)) ...
//   if (auto* e = As<HTTPError>(err)) ...
//
// Identity: `Is` compares records, not texts. A sentinel is an `Error` made
// once (usually a function-local static) and returned as is.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace halvern {

class Error;

// Base of every error record. Derive from it for errors that carry data
// (`As` finds them by type).
class ErrorImpl {
 public:
  virtual ~ErrorImpl() = default;
  // The full text, including any wrapped cause's text.
  virtual std::string Message() const = 0;
  // The wrapped causes (Go's Unwrap); empty when there is none.
  virtual std::vector<Error> Unwrap() const;
};

// Sentinel errors are function-local statics that are never destroyed
// (`static const Error& e = *new Error(Error::New("..."))`): a detached task
// may still copy or compare one while the process exits.
class Error {
 public:
  Error() = default;  // nil
  explicit Error(std::shared_ptr<const ErrorImpl> impl) : impl_(std::move(impl)) {}

  // A new error with a fixed text and no cause.
  static Error New(std::string message);
  // An error whose text is `message` and whose cause is `cause`; `message`
  // already contains the cause's text where it should appear.
  static Error Wrap(std::string message, Error cause);
  // Joins several errors (nil ones are dropped); texts are joined by newlines.
  static Error Join(std::vector<Error> errs);

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }

  // The text; empty for nil.
  std::string Message() const { return impl_ ? impl_->Message() : std::string(); }
  // Go's `String` for formatting: "<nil>" for nil.
  std::string String() const { return impl_ ? impl_->Message() : std::string("<nil>"); }

  const ErrorImpl* impl() const { return impl_.get(); }
  std::vector<Error> Unwrap() const { return impl_ ? impl_->Unwrap() : std::vector<Error>{}; }

  // Identity comparison of records.
  friend bool operator==(const Error& a, const Error& b) { return a.impl_ == b.impl_; }

 private:
  std::shared_ptr<const ErrorImpl> impl_;
};

// Reports whether `target` is `err` or any error in its cause chain.
bool Is(const Error& err, const Error& target);

// Finds the first record of type T in `err`'s chain; nullptr when none.
template <typename T>
const T* As(const Error& err) {
  if (!err) return nullptr;
  if (auto* t = dynamic_cast<const T*>(err.impl())) return t;
  for (const Error& cause : err.Unwrap()) {
    if (auto* t = As<T>(cause)) return t;
  }
  return nullptr;
}

// Makes an error record of a derived type.
template <typename T, typename... Args>
Error MakeError(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

}  // namespace halvern
