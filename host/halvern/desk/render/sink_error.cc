#include "host/halvern/desk/render/sink_error.h"

#include <memory>

namespace velmora::desk {

halvern::Error SinkFailure(int code, std::string text) {
  return halvern::Error(std::make_shared<SinkError>(code, std::move(text)));
}

int SinkErrorCode(const halvern::Error& err) {
  const auto* e = dynamic_cast<const SinkError*>(err.impl());
  return e ? e->code() : 0;
}

}  // namespace velmora::desk
