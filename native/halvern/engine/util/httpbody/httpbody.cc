/*
 * Limits response bodies by wrapping them in a limitedBody, with the limit taken from a context
 * key. LimitSize looks the limit up and LimitSizeTo swaps the wrapper in; Read then counts remain_
 * down as bytes arrive.
 */
#include "util/httpbody/httpbody.h"

#include <algorithm>

#include "base/sprintf.h"
#include "util/ctxkey/ctxkey.h"

namespace halvern::httpbody {
namespace {

const ctxkey::Key<int64_t>& MaxSizeKey() {
  static const auto* key = new ctxkey::Key<int64_t>(ctxkey::New<int64_t>("httpbody.maxSize", kDefaultMaxSize));
  return *key;
}

}  // namespace

const Error& ErrTooLarge() {
  static const Error& e = *new Error(Error::New("response body too large"));
  return e;
}

Context WithMaxSize(const Context& ctx, int64_t limit) { return MaxSizeKey().WithValue(ctx, limit); }

int64_t MaxSize(const Context& ctx) { return MaxSizeKey().Value(ctx); }

Error TooLargeError(int64_t limit) { return Errorf("%w: limit %d bytes", ErrTooLarge(), limit); }

Result<size_t> limitedBody::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  if (remain_ > 0) {
    // Never asks for more than remain_, so the count cannot drop below 0 here.
    const size_t n = static_cast<size_t>(std::min<int64_t>(remain_, static_cast<int64_t>(buf.size())));
    Result<size_t> r = body_->Read(buf.first(n));
    if (r.ok()) remain_ -= static_cast<int64_t>(*r);
    return r;
  }
  // The limit is used up, but the body may end right here. One probe byte tells the two apart; it
  // is not handed to the caller.
  if (remain_ == 0) {
    uint8_t probe;
    Result<size_t> r = body_->Read(std::span<uint8_t>(&probe, 1));
    if (!r.ok()) return r.error();  // the body ended exactly at the limit
    remain_ = -1;
  }
  return TooLargeError(max_);
}

void LimitSizeTo(std::shared_ptr<httpapi::Body>& body, int64_t n) {
  if (auto* l = dynamic_cast<limitedBody*>(body.get())) {
    // A copy, so the inner body outlives the wrapper that the next line may destroy.
    std::shared_ptr<httpapi::Body> inner = l->body();
    body = std::move(inner);
  }
  if (n < 1) return;
  body = std::make_shared<limitedBody>(std::move(body), n);
}

void LimitSize(std::shared_ptr<httpapi::Body>& body, const std::optional<Context>& request_ctx) {
  LimitSizeTo(body, request_ctx ? MaxSize(*request_ctx) : kDefaultMaxSize);
}

}  // namespace halvern::httpbody
