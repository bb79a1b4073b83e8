/*
 * Builds desk audio errors and reads their code back; the domain is kept as a view, so its
 * characters must outlive the error.
 */
#include "host/halvern/desk/audio/audio_error.h"

#include <memory>

namespace velmora::desk {

halvern::Error AudioFailure(std::string_view domain, int code, std::string text) {
  return halvern::Error(std::make_shared<AudioError>(domain, code, std::move(text)));
}

int AudioErrorCode(const halvern::Error& err) {
  const auto* e = dynamic_cast<const AudioError*>(err.impl());
  return e ? e->code() : 0;
}

}  // namespace velmora::desk
