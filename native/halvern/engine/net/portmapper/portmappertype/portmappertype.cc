/*
 * Defines the shared error values, the wrapper that marks a failed mapping attempt, and the hook
 * through which a mapper is built.
 */
#include "net/portmapper/portmappertype/portmappertype.h"

#include "base/sprintf.h"

namespace halvern::portmappertype {

const Error& ErrNoPortMappingServices() {
  // Created on the first call and never deleted, so the reference stays valid even while other
  // statics are destroyed at exit.
  static const Error& e = *new Error(Error::New("no port mapping services were found"));
  return e;
}

const Error& ErrGatewayRange() {
  static const Error& e = *new Error(Error::New("skipping portmap; gateway range likely lacks support"));
  return e;
}

const Error& ErrGatewayIPv6() {
  static const Error& e = *new Error(Error::New("skipping portmap; no IPv6 support for portmapping"));
  return e;
}

const Error& ErrPortMappingDisabled() {
  static const Error& e = *new Error(Error::New("port mapping is disabled"));
  return e;
}

std::string NoMappingError::Message() const { return Sprintf("no NAT mapping available: %v", err_); }

Error MakeNoMappingError(Error cause) { return MakeError<NoMappingError>(std::move(cause)); }

// Also finds the marker beneath further wrapping, as in "creating: %w".
bool IsNoMappingError(const Error& err) { return As<NoMappingError>(err) != nullptr; }

feature::Hook<NewPortMapperFunc> HookNewPortMapper;

}  // namespace halvern::portmappertype
