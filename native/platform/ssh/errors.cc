/*
 * Builds the texts of the errors that end a connection and turns other errors into protocol
 * errors.
 */
#include "platform/ssh/errors.h"

#include "base/sprintf.h"

namespace halvern::ssh {

std::string ProtocolErrorImpl::Message() const {
  return cause_ ? "ssh: " + text_ + ": " + cause_.Message() : "ssh: " + text_;
}

std::vector<Error> ProtocolErrorImpl::Unwrap() const {
  if (!cause_) return {};
  return {cause_};
}

std::string PeerDisconnectImpl::Message() const {
  return Sprintf("ssh: disconnected by the peer (reason %d): %q", reason_, description_);
}

Error ProtocolError(DisconnectReason reason, std::string text, Error cause) {
  return MakeError<ProtocolErrorImpl>(reason, std::move(text), std::move(cause));
}

Error AsProtocolError(Error err, DisconnectReason reason) {
  // An absent error stays absent, so a caller can pass one through unchecked.
  if (!err || As<ProtocolErrorImpl>(err) != nullptr) return err;
  std::string text = err.Message();
  // Message() puts the prefix back; without this, "ssh: bad" would read "ssh: ssh: bad".
  if (text.rfind("ssh: ", 0) == 0) text.erase(0, 5);
  return ProtocolError(reason, std::move(text));
}

}  // namespace halvern::ssh
