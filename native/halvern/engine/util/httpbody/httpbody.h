// File: util/httpbody/httpbody.h
//
// Caps how much of an HTTP response body the engine reads. The cap travels in
// the request's context (`WithMaxSize`; 1 MiB when none is set); limiting a
// body wraps it so that reading past the cap fails with an error that wraps
// `ErrTooLarge()`. Limits never nest.
//
// A limited body is read by one task at a time, as any body.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/error.h"
#include "base/result.h"
#include "net/httpapi/httpapi.h"
#include "runtime/context.h"

namespace halvern::httpbody {

// "response body too large"
const Error& ErrTooLarge();
// "response body too large: limit <limit> bytes", wrapping ErrTooLarge().
Error TooLargeError(int64_t limit);

inline constexpr int64_t kDefaultMaxSize = 1048576;

// A child of ctx carrying the limit.
Context WithMaxSize(const Context& ctx, int64_t limit);
// The limit ctx carries, or 1048576.
int64_t MaxSize(const Context& ctx);

// A body that yields at most `max` bytes of the body it wraps.
class limitedBody final : public httpapi::Body {
 public:
  limitedBody(std::shared_ptr<httpapi::Body> body, int64_t max) : body_(std::move(body)), max_(max), remain_(max) {}

  // Up to the limit, what the wrapped body reads; at the limit, the body's own
  // error when it ended exactly there, else "response body too large: limit
  // <max> bytes" on this and every later read.
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Error Close() override { return body_->Close(); }

  const std::shared_ptr<httpapi::Body>& body() const { return body_; }

 private:
  std::shared_ptr<httpapi::Body> body_;
  const int64_t max_;
  int64_t remain_;  // -1 once the limit was exceeded
};

// Limits a response body to n bytes, replacing any limit it had; n < 1
// leaves it without a limit.
void LimitSizeTo(std::shared_ptr<httpapi::Body>& body, int64_t n);

// LimitSizeTo with the limit carried by the context of the response's
// request; 1048576 when the response has no request (nullopt).
void LimitSize(std::shared_ptr<httpapi::Body>& body, const std::optional<Context>& request_ctx);

}  // namespace halvern::httpbody
