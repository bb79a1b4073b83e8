#include "platform/ssh/userauth.h"

#include "base/sprintf.h"
#include "platform/ssh/errors.h"

namespace halvern::ssh {
namespace {

Error Expected(std::string_view what, uint8_t got) {
  return ProtocolError(kDisconnectProtocolError, Sprintf("expected %s, got message %d", what, got));
}

// RFC 4253 section 10: the client asks for the service first.
Error AcceptService(Transport& t) {
  HV_ASSIGN_OR_RETURN(Bytes msg, t.ReadMessage());
  if (msg[0] != kMsgServiceRequest) return Expected("a service request", msg[0]);
  Reader r(ByteView(msg).subspan(1));
  Result<std::string> service = r.Text();
  if (!service.ok() || *service != kServiceUserauth) {
    return ProtocolError(kDisconnectServiceNotAvailable, "service not available");
  }
  return t.WritePacket(Writer(kMsgServiceAccept).String(kServiceUserauth).bytes());
}

struct AuthRequest {
  std::string user, service, method;
};

Result<AuthRequest> ParseRequest(const Bytes& msg) {
  if (msg[0] != kMsgUserauthRequest) return Expected("an authentication request", msg[0]);
  Reader r(ByteView(msg).subspan(1));
  AuthRequest req;
  auto parse = [&]() -> Error {
    HV_ASSIGN_OR_RETURN(req.user, r.Text());
    HV_ASSIGN_OR_RETURN(req.service, r.Text());
    HV_ASSIGN_OR_RETURN(req.method, r.Text());
    return Error();
  };
  if (Error err = parse()) return AsProtocolError(err, kDisconnectProtocolError);
  if (req.service != kServiceConnection) return ProtocolError(kDisconnectServiceNotAvailable, "service not available");
  return req;
}

}  // namespace

Result<std::string> ServeUserauth(Transport& t, const Authorize& authorize) {
  HV_RETURN_IF_ERROR(AcceptService(t));
  const Bytes failure = Writer(kMsgUserauthFailure).NameList({std::string(kAuthNone)}).Bool(false).bytes();
  for (int attempt = 0; attempt < kMaxAuthAttempts; ++attempt) {
    HV_ASSIGN_OR_RETURN(Bytes msg, t.ReadMessage());
    HV_ASSIGN_OR_RETURN(AuthRequest req, ParseRequest(msg));
    if (req.method == kAuthNone && authorize(t.RemoteAddr(), req.user)) {
      HV_RETURN_IF_ERROR(t.WritePacket(Writer(kMsgUserauthSuccess).bytes()));
      return req.user;
    }
    HV_RETURN_IF_ERROR(t.WritePacket(failure));
  }
  return ProtocolError(kDisconnectNoMoreAuthMethods, "too many authentication attempts");
}

Error RequestUserauth(Transport& t, const std::string& user) {
  HV_RETURN_IF_ERROR(t.WritePacket(Writer(kMsgServiceRequest).String(kServiceUserauth).bytes()));
  HV_ASSIGN_OR_RETURN(Bytes accept, t.ReadMessage());
  if (accept[0] != kMsgServiceAccept) return Expected("a service accept", accept[0]);
  HV_RETURN_IF_ERROR(t.WritePacket(
      Writer(kMsgUserauthRequest).String(user).String(kServiceConnection).String(kAuthNone).bytes()));
  while (true) {
    HV_ASSIGN_OR_RETURN(Bytes msg, t.ReadMessage());
    switch (msg[0]) {
      case kMsgUserauthBanner:
        continue;
      case kMsgUserauthSuccess:
        return Error();
      case kMsgUserauthFailure:
        return ProtocolError(kDisconnectNoMoreAuthMethods, "the server refused the login");
      default:
        return Expected("an authentication answer", msg[0]);
    }
  }
}

}  // namespace halvern::ssh
