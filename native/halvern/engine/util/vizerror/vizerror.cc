/*
 * Builds user-visible errors by pairing a public text with a cause.
 */
#include "util/vizerror/vizerror.h"

namespace halvern::vizerror {

halvern::Error New(std::string message) {
  halvern::Error e = halvern::Error::New(std::move(message));
  // One error serves as both text and cause.
  return MakeError<Error>(e, e);
}

halvern::Error WrapWithMessage(halvern::Error cause, std::string message) {
  return MakeError<Error>(halvern::Error::New(std::move(message)), std::move(cause));
}

}  // namespace halvern::vizerror
