/*
 * Turns helper calls and replies into JSON text and back, and moves such text, with at most one
 * descriptor, over a socket. For requests one table of operations serves both directions: encoding
 * takes the wire name from it, and decoding looks the name up there and checks the arguments
 * against the declared types. The typed getters of a request rely on that check having passed.
 * Sending and receiving know nothing of JSON, so the caller joins the two halves and takes charge
 * of a received descriptor.
 */
#include "host/shared/helper_protocol.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <limits>

#include "base/check.h"
#include "base/sprintf.h"

namespace velmora::helper {
namespace {

using halvern::Error;
using halvern::Errorf;
using halvern::Result;
using nlohmann::json;

std::vector<OpDecl> MakeOperations() {
  using A = ArgType;
  using R = ReplyType;
  // An entry's position must equal its Op value, because DeclOf indexes by it: kOpenTun is 6, so
  // openTun is the seventh entry. A new operation goes to the same place in both lists.
  return {
      {Op::kPing, "ping", {}, R::kText},
      {Op::kVersion, "version", {}, R::kText},
      {Op::kStartBridge,
       "startBridge",
       {{"controlURL", A::kText}, {"authKey", A::kText}, {"hostname", A::kText}, {"stateDir", A::kText}},
       R::kNone},
      {Op::kStopBridge, "stopBridge", {}, R::kNone},
      {Op::kGetStatus, "getStatus", {}, R::kText},
      {Op::kChownStateDir, "chownStateDir", {{"stateDir", A::kText}, {"uid", A::kInt64}}, R::kNone},
      {Op::kOpenTun, "openTun", {{"mtu", A::kInt64}}, R::kDescriptor},
      {Op::kAddCorvnetRoutes, "addCorvnetRoutes", {{"interfaceName", A::kText}, {"prefixes", A::kTextList}}, R::kNone},
      {Op::kAssignAddress,
       "assignAddress",
       {{"interfaceName", A::kText}, {"address", A::kText}, {"prefixLen", A::kInt64}},
       R::kNone},
      {Op::kAddExitNodeRoutes, "addExitNodeRoutes", {{"interfaceName", A::kText}}, R::kNone},
      {Op::kRemoveExitNodeRoutes, "removeExitNodeRoutes", {{"interfaceName", A::kText}}, R::kNone},
      {Op::kOpenIngressForward, "openIngressForward", {{"qvnetPort", A::kInt32}, {"localPort", A::kInt32}}, R::kText},
      {Op::kCloseIngressForward, "closeIngressForward", {{"token", A::kText}}, R::kText},
      {Op::kCachedIPsJSON, "cachedIPsJSON", {}, R::kText},
      {Op::kPerformUpdate,
       "performUpdate",
       {{"stagingAppPath", A::kText},
        {"targetAppPath", A::kText},
        {"appPid", A::kInt32},
        {"loginUid", A::kInt64},
        {"loginGid", A::kInt64},
        {"expectedVersion", A::kText}},
       R::kNone},
  };
}

const OpDecl* FindOp(std::string_view name) {
  for (const OpDecl& s : Operations()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

const char* TypeName(ArgType t) {
  switch (t) {
    case ArgType::kText:
      return "a text";
    case ArgType::kTextList:
      return "a list of texts";
    case ArgType::kInt64:
      return "an integer";
    case ArgType::kInt32:
      return "an int32";
  }
  return "?";
}

bool HasType(const json& v, ArgType t) {
  switch (t) {
    case ArgType::kText:
      return v.is_string();
    case ArgType::kTextList:
      if (!v.is_array()) return false;
      for (const json& e : v) {
        if (!e.is_string()) return false;
      }
      return true;
    case ArgType::kInt64:
      // A number written with a fraction is a float to nlohmann, so 1280.0 is refused as well as
      // 1280.5.
      return v.is_number_integer();
    case ArgType::kInt32:
      // The parser stores a number without a minus sign as unsigned, and it is compared as such:
      // read as int64_t, 18446744073709551615 would come out as -1 and pass for an int32.
      if (v.is_number_unsigned()) return v.get<uint64_t>() <= uint64_t{std::numeric_limits<int32_t>::max()};
      if (!v.is_number_integer()) return false;
      return v.get<int64_t>() >= std::numeric_limits<int32_t>::min() &&
             v.get<int64_t>() <= std::numeric_limits<int32_t>::max();
  }
  return false;
}

const json* Arg(const json& args, std::string_view name) {
  auto it = args.find(name);
  // Once CheckArgs has passed, every declared name is present, so a miss here is a mistake in the
  // calling code, not in the message.
  HV_CHECK(it != args.end(), "an argument the operation does not declare");
  return &*it;
}

// A parse that never throws: nlohmann reports a bad text as discarded.
json Parse(std::string_view message) { return json::parse(message, nullptr, /*allow_exceptions=*/false); }

std::optional<uint64_t> IdOf(const json& doc) {
  auto it = doc.find("id");
  // Only a non-negative whole number counts, so -1, "1" and 1.0 all give no id.
  if (it == doc.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<uint64_t>();
}

}  // namespace

const std::vector<OpDecl>& Operations() {
  // Built on first use and never destroyed, so references and pointers into it hold even while
  // other statics are torn down at exit.
  static const std::vector<OpDecl>* ops = new std::vector<OpDecl>(MakeOperations());
  return *ops;
}

const OpDecl& DeclOf(Op op) { return Operations()[static_cast<size_t>(op)]; }

std::string Request::Text(std::string_view name) const { return Arg(args, name)->get<std::string>(); }
std::vector<std::string> Request::TextList(std::string_view name) const {
  return Arg(args, name)->get<std::vector<std::string>>();
}
int64_t Request::Int(std::string_view name) const { return Arg(args, name)->get<int64_t>(); }

Error CheckArgs(Op op, const json& args) {
  const OpDecl& decl = DeclOf(op);
  if (!args.is_object()) return Errorf("%s: arguments are not an object", decl.name);
  // With several faults, the first missing or mistyped argument in declared order is reported; an
  // unknown name is reported only when the declared ones are right.
  for (const ArgDecl& a : decl.args) {
    auto it = args.find(a.name);
    if (it == args.end()) return Errorf("%s: missing argument %s", decl.name, a.name);
    if (!HasType(*it, a.type)) return Errorf("%s: argument %s is not %s", decl.name, a.name, TypeName(a.type));
  }
  for (auto it = args.begin(); it != args.end(); ++it) {
    bool known = false;
    for (const ArgDecl& a : decl.args) known = known || a.name == it.key();
    if (!known) return Errorf("%s: unknown argument %s", decl.name, it.key());
  }
  return Error();
}

std::string EncodeRequest(const Request& r) {
  // This dump is strict: nlohmann throws when a text in args is not valid UTF-8, so the caller
  // must pass valid text.
  return json{{"id", r.id}, {"op", DeclOf(r.op).name}, {"args", r.args}}.dump();
}

std::string EncodeReply(const Reply& r) {
  // Both keys are written even when unset, as null. An empty text goes out as "" and so stays
  // apart from no text.
  json doc{{"id", r.id}, {"error", nullptr}, {"result", nullptr}};
  if (r.error) doc["error"] = {{"domain", r.error->domain}, {"code", r.error->code}, {"message", r.error->message}};
  if (r.text) doc["result"] = *r.text;
  // Texts from tools may hold bytes that are not UTF-8; they are replaced
  // rather than making the reply fail.
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

const Error& ErrMalformedMessage() {
  static const Error* e = new Error(Error::New("malformed helper message"));
  return *e;
}

const Error& ErrPeerClosed() {
  static const Error* e = new Error(Error::New("helper connection closed"));
  return *e;
}

Result<DecodedRequest> DecodeRequest(std::string_view message) {
  const json doc = Parse(message);
  if (!doc.is_object()) return ErrMalformedMessage();
  const std::optional<uint64_t> id = IdOf(doc);
  // Without an id there is no call to answer, so the whole message fails. The faults found below
  // come back as refused, with the id filled in.
  if (!id) return ErrMalformedMessage();
  DecodedRequest d;
  d.request.id = *id;
  auto op = doc.find("op");
  const OpDecl* decl = op != doc.end() && op->is_string() ? FindOp(op->get<std::string>()) : nullptr;
  if (decl == nullptr) {
    // The request's op is still its default kPing here, so refused must be looked at before op.
    d.refused = HelperError{std::string(kProtocolDomain), -1, "unknown operation"};
    return d;
  }
  d.request.op = decl->op;
  auto args = doc.find("args");
  // Left-out args count as empty, so {"id":1,"op":"ping"} is a whole call. An args of null is not
  // an object and is refused.
  d.request.args = args == doc.end() ? json::object() : *args;
  if (Error err = CheckArgs(decl->op, d.request.args)) {
    d.refused = HelperError{std::string(kProtocolDomain), -2, err.Message()};
  }
  return d;
}

Result<Reply> DecodeReply(std::string_view message) {
  const json doc = Parse(message);
  if (!doc.is_object()) return ErrMalformedMessage();
  const std::optional<uint64_t> id = IdOf(doc);
  if (!id) return ErrMalformedMessage();
  Reply r;
  r.id = *id;
  auto err = doc.find("error");
  if (err != doc.end() && !err->is_null()) {
    auto domain = err->find("domain");
    auto code = err->find("code");
    auto text = err->find("message");
    if (!err->is_object() || domain == err->end() || !domain->is_string() || code == err->end() ||
        !code->is_number_integer() || text == err->end() || !text->is_string()) {
      return ErrMalformedMessage();
    }
    r.error = HelperError{domain->get<std::string>(), code->get<int64_t>(), text->get<std::string>()};
  }
  auto result = doc.find("result");
  if (result != doc.end() && !result->is_null()) {
    if (!result->is_string()) return ErrMalformedMessage();
    r.text = result->get<std::string>();
  }
  return r;
}

OpenTunOutcome ReadOpenTunReply(const Reply& reply, int received_fd) {
  if (reply.error) {
    if (received_fd >= 0) close(received_fd);
    return {-1, reply.error};
  }
  if (received_fd < 0) {
    return {-1, HelperError{"HelperService", -2, "helper openTun returned neither a FileHandle nor an error"}};
  }
  return {received_fd, std::nullopt};
}

Error SendMessage(int sock, std::string_view data, int fd, int flags) {
  if (data.size() > kMaxMessageBytes) return Errorf("helper message of %d bytes is too long", data.size());
  iovec iov{const_cast<char*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  if (fd >= 0) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    // memcpy, because CMSG_DATA is not promised to be aligned for an int. The kernel gives the
    // receiver its own copy, and fd stays open here for the caller to close.
    memcpy(CMSG_DATA(c), &fd, sizeof(int));
  }
  for (;;) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that could end
    // the process. A SOCK_SEQPACKET message is not sent in part, so there is no remainder to
    // handle and only an interrupted call is repeated.
    const ssize_t n = sendmsg(sock, &msg, MSG_NOSIGNAL | flags);
    if (n >= 0) return Error();
    if (errno != EINTR) return Errorf("send: %s", strerror(errno));
  }
}

Result<Message> ReceiveMessage(int sock) {
  // One byte more than the cap shows a longer message as cut off.
  std::string buf(kMaxMessageBytes + 1, '\0');
  iovec iov{buf.data(), buf.size()};
  // Room for four descriptors although one is allowed, so that two to four arrive, are counted and
  // get closed below; more than fit set MSG_CTRUNC.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * 4)];
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  ssize_t n;
  do {
    n = recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Errorf("receive: %s", strerror(errno));
  // The descriptors are already open in this process once recvmsg returns, so they are gathered
  // before any check and refuse can close them all.
  std::vector<int> fds;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len counts the header too: with a 16-byte header and two descriptors it is 24, and (24
    // - 16) / 4 gives 2.
    const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; i++) {
      int fd;
      memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof(int));
      fds.push_back(fd);
    }
  }
  auto refuse = [&](Error err) -> Result<Message> {
    for (int fd : fds) close(fd);
    return err;
  };
  // An empty message with no descriptor looks the same as end of stream and is taken as such.
  if (n == 0 && fds.empty()) return ErrPeerClosed();
  if ((msg.msg_flags & MSG_CTRUNC) != 0) return refuse(Error::New("helper message: descriptors cut off"));
  // A message one byte over the cap just fits the buffer and is caught by its size; a longer one
  // is cut by the kernel and caught by MSG_TRUNC.
  if ((msg.msg_flags & MSG_TRUNC) != 0 || static_cast<size_t>(n) > kMaxMessageBytes) {
    return refuse(Errorf("helper message longer than %d bytes", kMaxMessageBytes));
  }
  if (fds.size() > 1) return refuse(Error::New("helper message: more than one descriptor"));
  buf.resize(static_cast<size_t>(n));
  return Message{std::move(buf), fds.empty() ? -1 : fds[0]};
}

}  // namespace velmora::helper
