/*
 * Implements three kinds of error record, for plain text, one cause and several causes, and the
 * search through them. Causes are exposed through Unwrap, which returns an empty list unless
 * overridden, so Is can walk a tree of errors without knowing the record types.
 */
#include "base/error.h"

namespace halvern {
namespace {

class TextError final : public ErrorImpl {
 public:
  explicit TextError(std::string m) : message_(std::move(m)) {}
  std::string Message() const override { return message_; }

 private:
  std::string message_;
};

class WrapError final : public ErrorImpl {
 public:
  WrapError(std::string m, Error cause) : message_(std::move(m)), cause_(std::move(cause)) {}
  std::string Message() const override { return message_; }
  std::vector<Error> Unwrap() const override { return {cause_}; }

 private:
  std::string message_;
  Error cause_;
};

class JoinError final : public ErrorImpl {
 public:
  explicit JoinError(std::vector<Error> errs) : errs_(std::move(errs)) {}
  std::string Message() const override {
    std::string out;
    for (const Error& e : errs_) {
      if (!out.empty()) out += '\n';
      out += e.Message();
    }
    return out;
  }
  std::vector<Error> Unwrap() const override { return errs_; }

 private:
  std::vector<Error> errs_;
};

}  // namespace

std::vector<Error> ErrorImpl::Unwrap() const { return {}; }

Error Error::New(std::string message) { return MakeError<TextError>(std::move(message)); }

Error Error::Wrap(std::string message, Error cause) {
  // Without a cause a plain text record is enough, so Unwrap yields no nil entry here.
  if (!cause) return New(std::move(message));
  return MakeError<WrapError>(std::move(message), std::move(cause));
}

Error Error::Join(std::vector<Error> errs) {
  // Joining nil and a still gives a new record around a: it does not equal a, but Is finds a in
  // it.
  std::erase_if(errs, [](const Error& e) { return !e; });
  if (errs.empty()) return Error();
  return MakeError<JoinError>(std::move(errs));
}

bool Is(const Error& err, const Error& target) {
  // Two nil errors match; nil and a record do not.
  if (!err || !target) return err == target;
  if (err == target) return true;
  // Goes depth first, following each branch of a joined error until one matches.
  for (const Error& cause : err.Unwrap()) {
    if (Is(cause, target)) return true;
  }
  return false;
}

}  // namespace halvern
