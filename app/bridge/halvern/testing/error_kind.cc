#include "app/bridge/halvern/testing/error_kind.h"

#include "app/bridge/halvern/errors.h"

namespace velmora::bridge::testing {

std::string ErrorKind(const halvern::Error& e) {
  if (!e) return "ok";
  if (auto* c = halvern::As<ChannelError>(e)) return "Channel(" + c->code + ")";
  if (halvern::As<MissingMethodError>(e)) return "Missing";
  if (halvern::As<FormatError>(e)) return "Format";
  if (halvern::As<TypeError>(e)) return "Type";
  if (halvern::As<StateError>(e)) return "State(" + e.Message() + ")";
  return "untyped: " + e.Message();
}

}  // namespace velmora::bridge::testing
