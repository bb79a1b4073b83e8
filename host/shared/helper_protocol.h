// File: host/shared/helper_protocol.h
//
// The protocol between the app host and the privileged helper, compiled into
// both. A call is one SOCK_SEQPACKET message {"id","op","args"} and its reply
// one message {"id","error":null|{"domain","code","message"},"result"}; the
// descriptor of `openTun` rides the reply as SCM_RIGHTS. The operations keep
// their declared order, and their arguments are named and typed, so a
// message that names an unknown operation or gives an argument of another
// type is refused before anything runs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/result.h"

namespace velmora::helper {

struct VelmoraHelperConstants {
  static constexpr std::string_view kServiceName = "com.velmora.helper";
  static constexpr std::string_view kSocketPath = "/run/velmora/helper.sock";
  static constexpr std::string_view kSocketUnit = "velmora-helper.socket";
  static constexpr std::string_view kServiceUnit = "velmora-helper.service";
  static constexpr std::string_view kHelperBuildVersion = "2";
};

// The largest message either side sends or takes.
inline constexpr size_t kMaxMessageBytes = 64 * 1024;

enum class Op {
  kPing,
  kVersion,
  kStartBridge,
  kStopBridge,
  kGetStatus,
  kChownStateDir,
  kOpenTun,
  kAddCorvnetRoutes,
  kAssignAddress,
  kAddExitNodeRoutes,
  kRemoveExitNodeRoutes,
  kOpenIngressForward,
  kCloseIngressForward,
  kCachedIPsJSON,
  kPerformUpdate,
};

enum class ArgType { kText, kTextList, kInt64, kInt32 };

// What a reply carries besides its error: a text, nothing, or a descriptor.
enum class ReplyType { kText, kNone, kDescriptor };

struct ArgDecl {
  std::string_view name;
  ArgType type;
};

struct OpDecl {
  Op op;
  std::string_view name;
  std::vector<ArgDecl> args;
  ReplyType reply;
};

// Every operation, in the protocol's declared order.
const std::vector<OpDecl>& Operations();
const OpDecl& DeclOf(Op op);

// An error as the protocol carries it. Domains: "HelperService",
// "VelmoraUpdate", and "HelperProtocol" for a refused message.
struct HelperError {
  std::string domain;
  int64_t code = 0;
  std::string message;
  bool operator==(const HelperError&) const = default;
};

inline constexpr std::string_view kProtocolDomain = "HelperProtocol";

struct Request {
  uint64_t id = 0;
  Op op = Op::kPing;
  nlohmann::json args = nlohmann::json::object();  // checked against the op's declaration

  // The arguments, by name; only for names and types of the op's declaration.
  std::string Text(std::string_view name) const;
  std::vector<std::string> TextList(std::string_view name) const;
  int64_t Int(std::string_view name) const;
};

struct Reply {
  uint64_t id = 0;
  std::optional<HelperError> error;
  std::optional<std::string> text;  // the result of a text operation
};

// Checks args against op's declaration: every argument present with its type (an
// int32 in range), nothing else.
halvern::Error CheckArgs(Op op, const nlohmann::json& args);

std::string EncodeRequest(const Request& r);
std::string EncodeReply(const Reply& r);

// A message that is not a JSON object of the form above.
const halvern::Error& ErrMalformedMessage();

// Decoding a request has two failures: a message that is not a request at
// all (ErrMalformedMessage; the connection is closed), and one that names an
// unknown op or carries wrong arguments, which is answered with a
// "HelperProtocol" error under its id.
struct DecodedRequest {
  Request request;
  std::optional<HelperError> refused;
};
halvern::Result<DecodedRequest> DecodeRequest(std::string_view message);
halvern::Result<Reply> DecodeReply(std::string_view message);

// The descriptor an openTun reply gives, read as the client must: an error
// is decisive (a descriptor that came with it is closed), and a reply with
// neither is a failure of its own. The result is the caller's to close.
struct OpenTunOutcome {
  int fd = -1;
  std::optional<HelperError> error;
};
OpenTunOutcome ReadOpenTunReply(const Reply& reply, int received_fd);

// One message on a SOCK_SEQPACKET socket, with at most one descriptor.
struct Message {
  std::string data;
  int fd = -1;  // received with close-on-exec; the receiver owns it
};

// Sends data (at most kMaxMessageBytes) and fd when it is not -1. flags are
// added to sendmsg's (MSG_DONTWAIT for a peer that must not stall us).
halvern::Error SendMessage(int sock, std::string_view data, int fd = -1, int flags = 0);
// Receives one message; a message longer than kMaxMessageBytes, a cut-off
// control part or more than one descriptor is an error (and closes what
// came). End of stream is ErrPeerClosed().
halvern::Result<Message> ReceiveMessage(int sock);
const halvern::Error& ErrPeerClosed();

}  // namespace velmora::helper
