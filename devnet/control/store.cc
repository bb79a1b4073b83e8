#include "devnet/control/store.h"

namespace halvern::devcontrol {

const Error& ErrNotFound() {
  static const Error& e = *new Error(Error::New("not found"));
  return e;
}

const Error& ErrConflict() {
  static const Error& e = *new Error(Error::New("already exists"));
  return e;
}

const Error& ErrTooMany() {
  static const Error& e = *new Error(Error::New("too many records"));
  return e;
}

const Error& ErrAuthKeyInvalid() {
  static const Error& e = *new Error(Error::New("invalid auth key"));
  return e;
}

const Error& ErrAuthKeyUsed() {
  static const Error& e = *new Error(Error::New("auth key already used"));
  return e;
}

const Error& ErrAuthKeyExpired() {
  static const Error& e = *new Error(Error::New("auth key expired"));
  return e;
}

netip::Prefix NodeIPv4Range() { return netip::MustParsePrefix("100.64.0.0/10"); }

netip::Prefix NodeIPv6Range() { return netip::MustParsePrefix("fd7a:115c:a1e0::/48"); }

}  // namespace halvern::devcontrol
