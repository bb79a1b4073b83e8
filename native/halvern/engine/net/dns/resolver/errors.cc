#include "net/dns/resolver/errors.h"

namespace halvern::resolver {

const Error& errRefused() {
  static const Error& e = *new Error(Error::New("response code indicates refusal"));
  return e;
}

const Error& errServerFailure() {
  static const Error& e = *new Error(Error::New("response code indicates server issue"));
  return e;
}

const Error& errTxIDMismatch() {
  static const Error& e = *new Error(Error::New("txid doesn't match"));
  return e;
}

const Error& errNotQuery() {
  static const Error& e = *new Error(Error::New("not a DNS query"));
  return e;
}

namespace {
constexpr uint8_t kRCodeServFail = 2;
}  // namespace

std::string rcodeResponseError::Message() const {
  return (rcode == kRCodeServFail ? errServerFailure() : errRefused()).Message();
}

std::vector<Error> rcodeResponseError::Unwrap() const {
  return {rcode == kRCodeServFail ? errServerFailure() : errRefused()};
}

}  // namespace halvern::resolver
