/*
 * Builds the prologue text and the error values and messages of the control channel.
 */
#include "control/controlbase/messages.h"

#include "base/sprintf.h"

namespace halvern::controlbase {

std::string protocolVersionPrologue(uint16_t version) { return Sprintf("Corvane Control Protocol v%d", version); }

const Error& errCipherExhausted() {
  // Allocated once and never freed, so the reference stays valid even during static destruction.
  static const Error& e = *new Error(Error::New("cipher exhausted, no more nonces available for current key"));
  return e;
}

const Error& ErrMessageAuthentication() {
  static const Error& e = *new Error(Error::New("chacha20poly1305: message authentication failed"));
  return e;
}

std::string errReadTooBig::Message() const {
  return Sprintf("requested read of %d bytes exceeds max allowed Noise frame size", requested);
}

// %v adds only the cause's text; the error itself is reached through Unwrap.
std::string errPartialWrite::Message() const {
  return Sprintf("cipher state desynchronized due to partial write (%v)", err);
}

}  // namespace halvern::controlbase
