// Every operation against the seven kinds of bad or odd replies.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "app/bridge/halvern/halvern.h"
#include "app/bridge/halvern/testing/error_kind.h"
#include "app/bridge/halvern/testing/fake_channel_host.h"

namespace velmora::bridge {
namespace {

using testing::ErrorKind;
using testing::FakeChannelHost;
using testing::FakeReply;

// An operation's outcome as one text.
std::string Show(const std::string& s) { return "'" + s + "'"; }
std::string Show(bool b) { return b ? "true" : "false"; }
// A text is quoted and none is not, so a reply holding the word null shows as 'null' and can't be
// mistaken for an absent one.
std::string Show(const MaybeText& t) { return t ? Show(*t) : "null"; }
std::string Show(const std::optional<BridgeError>& b) {
  return b ? "BridgeError(" + Show(b->errorCode) + "," + Show(b->error) + ")" : "null";
}
// Shows presence alone; the table has no case that replies with real bytes, so "bytes" appears in
// no expectation.
std::string Show(const std::optional<channel::Bytes>& b) { return b ? "bytes" : "null"; }
std::string Show(const std::optional<LocalClipboardImage>& i) { return i ? "image" : "null"; }
// Being no template, this overload wins over the generic record one below. It keeps two outcomes
// apart: the status row expects "default" for null and "", but "unknown" for "{}", where a record
// was read and its state was missing.
std::string Show(const TunnelStatus& s) {
  // Indexed by the number of the state, so the names must keep the order of the enumerators, and a
  // new state needs an entry here.
  static const char* names[] = {"stopped", "starting", "running", "needsLogin", "error", "unknown"};
  return s == TunnelStatus{} ? "default" : names[static_cast<int>(s.state)];
}
// More specialized than the generic record overload, so vectors come here. The length is enough
// for the table: an accepted list is "[0]", and a bad element fails the whole list instead of
// shortening it.
template <typename T>
std::string Show(const std::vector<T>& v) {
  return "[" + std::to_string(v.size()) + "]";
}
template <typename T>
std::string Show(const T& rec) {
  // The requires test asks whether T has an error member with empty(); records without one skip
  // the block at compile time. A filled error is shown ahead of the comparison below, so
  // sftpList's null reply reads "error=sftpList failed" and not just "value".
  if constexpr (requires { rec.error.empty(); }) {
    if (!rec.error.empty()) return "error=" + rec.error;
  }
  // T needs a default constructor and ==. "value" means that the reader set something even though
  // the reply had no fields: meshExecRead gives it for "{}", so its result for an empty object is
  // not a plain T{}.
  return rec == T{} ? "default" : "value";
}
// Must stay below the overloads it hands *r to. For types such as bool and std::string,
// argument-dependent lookup does not search this namespace, so the call finds just the overloads
// declared above this point.
template <typename T>
std::string Show(const halvern::Result<T>& r) {
  return r.ok() ? Show(*r) : ErrorKind(r.error());
}
// A nil error is expected to read "ok", the same text IntoThen gives, so calls without a value
// share one spelling of success.
std::string Show(const halvern::Error& e) { return ErrorKind(e); }

// Runs the operation and hands its outcome text to out.
using Op = std::function<void(Halvern&, std::function<void(std::string)> out)>;

// T can't be deduced from out, so each row names it. The callback copies out because it runs
// later, in RunPending, when the row's op has already returned.
template <typename T>
Done<T> Into(std::function<void(std::string)> out) {
  return [out](halvern::Result<T> r) { out(Show(r)); };
}
DoneError IntoErr(std::function<void(std::string)> out) {
  return [out](halvern::Error e) { out(Show(e)); };
}
// This callback receives neither value nor error, so "ok" proves only that the operation
// completed. That is why the deskStreamNoteFit and detachDeskEngine rows expect "ok" seven times,
// failures included.
Then IntoThen(std::function<void(std::string)> out) {
  return [out] { out("ok"); };
}

// Valid JSON with a value of the wrong type at keys the readers ask for. One text serves many
// record types: an ok reply trips over "x" where a boolean is wanted, others over the number 5 at
// their own key. A new record type that reads none of these keys would not give "Type" and needs
// its key added.
constexpr const char* kWrong = R"({"ok":"x","error":5,"state":5,"hostname":5,"running":"x","byTarget":5,"text":5,)"
                               R"("transfers":5})";
// ListReply takes a value that is not an array as an empty list, so kWrong would give "[0]" there.
// The wrong types therefore sit inside an object that is an element of an array, where from_map
// meets them.
constexpr const char* kWrongList = R"([{"id":5,"payload":5,"name":5}])";
// Not JSON at all, so kinds that parse give "Format", while raw and quiet replies return these two
// characters unchanged.
constexpr const char* kMalformed = "{x";

// One operation with its seven expected outcomes. The entries of expect are found by case number,
// so a row needs exactly seven of them, in the order of CaseReply.
struct Row {
  std::string name;
  // The name on the channel, which can differ from the operation's: setDeskStreamEnabled calls
  // enableDeskStream, and deskStreamSetQuality and deskStreamSetMute both go through
  // deskStreamSendInput. The reply is scripted and the calls are counted under this name.
  std::string method;
  Op op;
  // Null, "", "{}", malformed, wrong type at a key, channel error, missing method.
  std::vector<std::string> expect;
  // Picks kWrongList for the wrong-type case. deskFileTransfersPoll yields a list but leaves this
  // false: its "Type" comes from kWrong, an object with 5 at "transfers".
  bool list = false;
};

// Built from the code that CaseReply sends; the message "nope" does not show. It must stay above
// the lists that copy it, since globals of one file are initialized in the order of their
// definition.
const std::string kCh = "Channel(bad_args)";
// NoResult never looks at the value, so even malformed text counts as a success and just the last
// two cases fail.
const std::vector<std::string> kNoResult = {"ok", "ok", "ok", "ok", "ok", kCh, "Missing"};
// Null reaches the record's reader as "{}", which is why the first and third entries agree. The
// readers in this group also accept "" and give a default record for it.
const std::vector<std::string> kDocument = {"default", "default", "default", "Format", "Type", kCh, "Missing"};
// Differs from kDocument in the second entry alone: here "" goes to the parser and fails.
const std::vector<std::string> kDocumentNoEmpty = {"default", "Format", "default", "Format", "Type", kCh, "Missing"};
// Null and "" stop before the parser, and "{}" parses but is not an array, so three different
// paths end in an empty list.
const std::vector<std::string> kList = {"[0]", "[0]", "[0]", "Format", "Type", kCh, "Missing"};
// Null and "" give false without being parsed; "{}" is parsed and gives false because "ok" is
// missing. In the wrong-type case "ok" is there but holds a text, which is an error and not false.
const std::vector<std::string> kOk = {"false", "false", "false", "Format", "Type", kCh, "Missing"};
// Nothing is parsed, so bad text comes back as it was sent, and null alone is replaced. The
// std::string around kWrong is needed: a plain const char* would pick the generic record overload
// of Show and give "value".
const std::vector<std::string> kRaw = {R"('{"ok":false,"error":"empty response from bridge"}')",
                                       "''",
                                       "'{}'",
                                       "'{x'",
                                       Show(std::string(kWrong)),
                                       kCh,
                                       "Missing"};
// Like kRaw for the texts, but null and both failures collapse into an empty text.
const std::vector<std::string> kQuiet = {"''", "''", "'{}'", "'{x'", Show(std::string(kWrong)), "''", "''"};

// Expectations for operations that return no text on success and an error text otherwise. The
// default error is built from the channel method, so for logout the null and "{}" cases read
// 'logout failed', quotes included. An empty text is not treated as null and gives "Format".
std::vector<std::string> OutcomeOf(const std::string& method) {
  const std::string failed = Show(method + " failed");
  return {failed, "Format", failed, "Format", "Type", kCh, "Missing"};
}

// Expectations for the sftp records that report unreadable text in their own error field instead
// of failing the call. The first_three entries are for null, "" and "{}"; leaving the second empty
// means that "" counts as malformed too. For sftpStat, {"default", "", "default"} becomes default,
// m, default, m, m, followed by the two usual failures.
std::vector<std::string> Malformed(const std::string& what, const std::vector<std::string>& first_three) {
  // Ends in "payload: " on purpose: the test sees that ending and compares the start only, since
  // the detail after it comes from the parser.
  const std::string m = "error=malformed " + what + " payload: ";
  return {first_three[0], first_three[1].empty() ? m : first_three[1], first_three[2], m, m, kCh, "Missing"};
}

// Builds the table, one row per operation. Rows that follow a common reply kind share a list from
// above; the others spell out all seven outcomes, so a written-out list marks an operation with a
// rule of its own.
std::vector<Row> Rows() {
  using T = Timeout;
  // The sftp operations capture it by copy, because they run long after this function has
  // returned.
  const T t = std::chrono::seconds(5);
  auto outcome = [](std::string name, std::string method, Op op) {
    // Computed before the row is built. Braced initializers run from left to right, so a call
    // placed after std::move(method) would read a moved-from string and could lose the method name
    // from the expected text.
    std::vector<std::string> e = OutcomeOf(method);
    return Row{std::move(name), std::move(method), std::move(op), e};
  };
  // Some exceptions to know before changing a row: clearRoutePrefs takes null, "" and a missing
  // method as success, yet "{}" as a failure. deskStreamSetViewOnly turns a channel error into
  // false but still reports a missing method. deskStreamGrabFrame wants bytes, so all four text
  // cases give "Type", even well-formed JSON. meshExecWrite and meshExecTerminate turn a missing
  // "ok" into a StateError with their own wording, and sftpCancel and the two local clipboard
  // operations hide failures completely.
  std::vector<Row> rows = {
      {"up", "up", [](Halvern& h, auto out) { h.up("key", "host", false, nullptr, IntoErr(out)); }, kNoResult},
      {"down", "down", [](Halvern& h, auto out) { h.down(nullptr, IntoErr(out)); }, kNoResult},
      {"status",
       "status",
       [](Halvern& h, auto out) { h.status(nullptr, Into<TunnelStatus>(out)); },
       {"default", "default", "unknown", "Format", "Type", kCh, "Missing"}},
      {"selfStatus", "selfStatus", [](Halvern& h, auto out) { h.selfStatus(nullptr, Into<SelfStatus>(out)); },
       kDocument},
      {"peers", "peers", [](Halvern& h, auto out) { h.peers(nullptr, Into<std::vector<PeerInfo>>(out)); }, kList, true},
      outcome("logout", "logout", [](Halvern& h, auto out) { h.logout(nullptr, Into<MaybeText>(out)); }),
      {"deviceId", "deviceId", [](Halvern& h, auto out) { h.deviceId(nullptr, Into<std::string>(out)); }, kQuiet},
      {"deviceName", "deviceName", [](Halvern& h, auto out) { h.deviceName(nullptr, Into<std::string>(out)); }, kQuiet},
      {"performUpdate", "performUpdate", [](Halvern& h, auto out) { h.performUpdate("/s", nullptr, IntoErr(out)); },
       kNoResult},
      outcome("setAdvertiseRoutes", "setAdvertiseRoutes",
              [](Halvern& h, auto out) { h.setAdvertiseRoutes("", nullptr, Into<MaybeText>(out)); }),
      outcome("setAcceptRoutes", "setAcceptRoutes",
              [](Halvern& h, auto out) { h.setAcceptRoutes(true, nullptr, Into<MaybeText>(out)); }),
      {"setAdvertiseExitNode",
       "setAdvertiseExitNode",
       [](Halvern& h, auto out) { h.setAdvertiseExitNode(true, nullptr, Into<std::optional<BridgeError>>(out)); },
       {"BridgeError('','setAdvertiseExitNode failed')", "Format", "BridgeError('','setAdvertiseExitNode failed')",
        "Format", "Type", kCh, "Missing"}},
      {"setExitNode",
       "setExitNode",
       [](Halvern& h, auto out) { h.setExitNode("", nullptr, Into<std::optional<BridgeError>>(out)); },
       {"BridgeError('','setExitNode failed')", "Format", "BridgeError('','setExitNode failed')", "Format", "Type", kCh,
        "Missing"}},
      {"clearRoutePrefs",
       "clearRoutePrefs",
       [](Halvern& h, auto out) { h.clearRoutePrefs(nullptr, Into<MaybeText>(out)); },
       {"null", "null", "'clearRoutePrefs failed'", "Format", "Type", kCh, "null"}},
      {"startProxy", "startProxy",
       [](Halvern& h, auto out) { h.startProxy("both", "127.0.0.1:1080", nullptr, Into<ProxyStatus>(out)); },
       kDocument},
      {"stopProxy", "stopProxy", [](Halvern& h, auto out) { h.stopProxy(nullptr, Into<ProxyStatus>(out)); }, kDocument},
      {"proxyStatus", "proxyStatus", [](Halvern& h, auto out) { h.proxyStatus(nullptr, Into<ProxyStatus>(out)); },
       kDocument},
      {"setSystemProxy", "setSystemProxy",
       [](Halvern& h, auto out) { h.setSystemProxy(true, "x", nullptr, Into<ProxySystemProxyResult>(out)); },
       kDocument},
      {"openPortForward",
       "openPortForward",
       [](Halvern& h, auto out) { h.openPortForward("h", 22, std::nullopt, nullptr, Into<PortForward>(out)); },
       {"default", "error=empty response", "default", "Format", "Type", kCh, "Missing"}},
      {"closePortForward", "closePortForward",
       [](Halvern& h, auto out) { h.closePortForward("tok", nullptr, IntoErr(out)); }, kNoResult},
      {"openIngressForward", "openIngressForward",
       [](Halvern& h, auto out) { h.openIngressForward(80, 8080, nullptr, Into<std::string>(out)); }, kRaw},
      {"closeIngressForward", "closeIngressForward",
       [](Halvern& h, auto out) { h.closeIngressForward("tok", nullptr, Into<std::string>(out)); }, kRaw},
      {"activeForwards", "activeForwards",
       [](Halvern& h, auto out) { h.activeForwards(nullptr, Into<ActiveForwardsSnapshot>(out)); }, kDocumentNoEmpty},
      {"ping",
       "ping",
       [](Halvern& h, auto out) { h.ping("100.64.0.2", std::nullopt, nullptr, Into<PingResult>(out)); },
       {"default", "error=empty", "default", "Format", "Type", kCh, "Missing"}},
      {"wakePeer", "wakePeer", [](Halvern& h, auto out) { h.wakePeer("aa", nullptr, Into<WakePeerResult>(out)); },
       kDocument},
      {"meshMsgSend", "meshMsgSend",
       [](Halvern& h, auto out) { h.meshMsgSend("h", "{}", nullptr, Into<MeshMsgResult>(out)); }, kDocumentNoEmpty},
      {"meshMsgDrain", "meshMsgDrain",
       [](Halvern& h, auto out) { h.meshMsgDrain(nullptr, Into<std::vector<MeshMsgDrainItem>>(out)); }, kList, true},
      outcome("corvdropSend", "corvdropSend",
              [](Halvern& h, auto out) { h.corvdropSend("p", "/f", "f", nullptr, Into<MaybeText>(out)); }),
      {"corvdropIncoming", "corvdropIncoming",
       [](Halvern& h, auto out) { h.corvdropIncoming(nullptr, Into<std::vector<CorvdropIncoming>>(out)); }, kList,
       true},
      outcome("corvdropAccept", "corvdropAccept",
              [](Halvern& h, auto out) { h.corvdropAccept("n", "/s", nullptr, Into<MaybeText>(out)); }),
      outcome("corvdropDelete", "corvdropDelete",
              [](Halvern& h, auto out) { h.corvdropDelete("n", nullptr, Into<MaybeText>(out)); }),
      {"macosAccessibilityStatus", "macosAccessibilityStatus",
       [](Halvern& h, auto out) { h.macosAccessibilityStatus(nullptr, Into<MacAccessibilityStatus>(out)); }, kDocument},
      {"setDeskStreamEnabled", "enableDeskStream",
       [](Halvern& h, auto out) { h.setDeskStreamEnabled(true, nullptr, Into<DeskStreamStatus>(out)); }, kDocument},
      {"deskStreamStatus", "deskStreamStatus",
       [](Halvern& h, auto out) { h.deskStreamStatus(nullptr, Into<DeskStreamStatus>(out)); }, kDocument},
      {"deskStreamViewers", "deskStreamViewers",
       [](Halvern& h, auto out) { h.deskStreamViewers(nullptr, Into<DeskViewersSnapshot>(out)); }, kDocument},
      {"deskStreamKick", "deskStreamKick", [](Halvern& h, auto out) { h.deskStreamKick(3, nullptr, Into<bool>(out)); },
       kOk},
      {"deskStreamConnect", "deskStreamConnect",
       [](Halvern& h, auto out) {
         // Replies are scripted by method name alone, so the arguments in these rows don't select
         // the outcome.
         h.deskStreamConnect("p", "", 0, false, false, nullptr, Into<DeskStreamSession>(out));
       },
       kDocument},
      {"deskStreamClose", "deskStreamClose", [](Halvern& h, auto out) { h.deskStreamClose(1, nullptr, IntoErr(out)); },
       kNoResult},
      {"deskStreamSendInput", "deskStreamSendInput",
       [](Halvern& h, auto out) { h.deskStreamSendInput(1, "{}", nullptr, Into<bool>(out)); }, kOk},
      {"deskStreamSetQuality", "deskStreamSendInput",
       [](Halvern& h, auto out) { h.deskStreamSetQuality(1, "high", nullptr, Into<bool>(out)); }, kOk},
      {"deskStreamSetMute", "deskStreamSendInput",
       [](Halvern& h, auto out) { h.deskStreamSetMute(1, true, nullptr, Into<bool>(out)); }, kOk},
      {"deskStreamSetViewOnly",
       "deskStreamSetViewOnly",
       [](Halvern& h, auto out) { h.deskStreamSetViewOnly(1, true, nullptr, Into<bool>(out)); },
       {"false", "false", "false", "Format", "Type", "false", "Missing"}},
      {"deskStreamStats", "deskStreamStats",
       [](Halvern& h, auto out) { h.deskStreamStats(1, nullptr, Into<DeskStreamStats>(out)); }, kDocument},
      {"deskStreamCursor", "deskStreamCursor",
       [](Halvern& h, auto out) { h.deskStreamCursor(1, 0, nullptr, Into<DeskStreamCursor>(out)); }, kDocument},
      {"deskStreamGrabFrame",
       "deskStreamGrabFrame",
       [](Halvern& h, auto out) { h.deskStreamGrabFrame(1, nullptr, Into<std::optional<channel::Bytes>>(out)); },
       {"null", "Type", "Type", "Type", "Type", "null", "Missing"}},
      {"deskStreamNoteFit",
       "deskStreamNoteFit",
       [](Halvern& h, auto out) { h.deskStreamNoteFit(1, "{}", nullptr, IntoThen(out)); },
       {"ok", "ok", "ok", "ok", "ok", "ok", "ok"}},
      {"deskStreamClipboard", "deskStreamClipboard",
       [](Halvern& h, auto out) { h.deskStreamClipboard(1, "{}", nullptr, Into<bool>(out)); }, kOk},
      {"deskStreamClipboardPoll", "deskStreamClipboardPoll",
       [](Halvern& h, auto out) { h.deskStreamClipboardPoll(1, nullptr, Into<DeskClipboardPoll>(out)); }, kDocument},
      {"deskStreamClipboardImage", "deskStreamClipboardImage",
       [](Halvern& h, auto out) { h.deskStreamClipboardImage(1, "/p.png", nullptr, Into<bool>(out)); }, kOk},
      {"readLocalClipboardImage",
       "clipboardReadImage",
       [](Halvern& h, auto out) { h.readLocalClipboardImage(nullptr, Into<std::optional<LocalClipboardImage>>(out)); },
       {"null", "null", "null", "null", "null", "null", "null"}},
      {"setLocalClipboardImage",
       "clipboardSetImage",
       [](Halvern& h, auto out) { h.setLocalClipboardImage("/p.png", nullptr, Into<bool>(out)); },
       {"false", "false", "false", "false", "false", "false", "false"}},
      {"deskFileSend", "deskFileSend",
       [](Halvern& h, auto out) { h.deskFileSend(1, "[]", nullptr, Into<DeskFileSendResult>(out)); }, kDocument},
      {"deskDragStage", "deskDragStage",
       [](Halvern& h, auto out) { h.deskDragStage(1, "[]", nullptr, Into<DeskFileSendResult>(out)); }, kDocument},
      {"deskDragOut", "deskDragOut",
       [](Halvern& h, auto out) { h.deskDragOut(1, nullptr, Into<DeskDragOutResult>(out)); }, kDocument},
      {"deskFileTransfersPoll", "deskFileTransfersPoll",
       [](Halvern& h, auto out) { h.deskFileTransfersPoll(1, nullptr, Into<std::vector<DeskFileTransfer>>(out)); },
       kList},
      {"deskFileCancel", "deskFileCancel",
       [](Halvern& h, auto out) { h.deskFileCancel(1, "t1", nullptr, Into<bool>(out)); }, kOk},
      {"attachDeskEngine", "attachDeskEngine",
       [](Halvern& h, auto out) { h.attachDeskEngine(0, nullptr, IntoErr(out)); }, kNoResult},
      {"detachDeskEngine",
       "deskDetachEngine",
       [](Halvern& h, auto out) { h.detachDeskEngine(7, nullptr, IntoThen(out)); },
       {"ok", "ok", "ok", "ok", "ok", "ok", "ok"}},
      {"sftpList", "sftpList",
       [t](Halvern& h, auto out) { h.sftpList("h", "/", 0, t, nullptr, Into<SftpListResult>(out)); },
       Malformed("sftpList", {"error=sftpList failed", "", "error=sftpList failed"})},
      {"sftpStat", "sftpStat",
       [t](Halvern& h, auto out) { h.sftpStat("h", "/", 0, t, nullptr, Into<SftpStatResult>(out)); },
       Malformed("sftpStat", {"default", "", "default"})},
      outcome("sftpMkdir", "sftpMkdir",
              [t](Halvern& h, auto out) { h.sftpMkdir("h", "/d", 0, t, nullptr, Into<MaybeText>(out)); }),
      outcome("sftpRename", "sftpRename",
              [t](Halvern& h, auto out) { h.sftpRename("h", "/a", "/b", 0, t, nullptr, Into<MaybeText>(out)); }),
      outcome("sftpDelete", "sftpDelete",
              [t](Halvern& h, auto out) { h.sftpDelete("h", "/a", false, 0, t, nullptr, Into<MaybeText>(out)); }),
      {"sftpUpload", "sftpUpload",
       [t](Halvern& h,
           auto out) { h.sftpUpload("h", "/l", "/r", "u1", 0, t, nullptr, nullptr, Into<SftpTransferResult>(out)); },
       Malformed("sftp transfer", {"default", "", "default"})},
      {"sftpDownload", "sftpDownload",
       [t](Halvern& h,
           auto out) { h.sftpDownload("h", "/r", "/l", "d1", 0, t, nullptr, nullptr, Into<SftpTransferResult>(out)); },
       Malformed("sftp transfer", {"default", "", "default"})},
      {"sftpCancel",
       "sftpCancel",
       [](Halvern& h, auto out) { h.sftpCancel("u1", nullptr, Into<bool>(out)); },
       {"false", "false", "false", "false", "false", "false", "false"}},
      {"setMeshFSEnabled", "enableMeshFS",
       [](Halvern& h, auto out) { h.setMeshFSEnabled(true, false, "/srv", nullptr, Into<MeshFSStatus>(out)); },
       kDocument},
      {"setMeshFSWritable", "setMeshFSWritable",
       [](Halvern& h, auto out) { h.setMeshFSWritable(true, nullptr, Into<MeshFSStatus>(out)); }, kDocument},
      {"meshFSStatus", "meshFSStatus", [](Halvern& h, auto out) { h.meshFSStatus(nullptr, Into<MeshFSStatus>(out)); },
       kDocument},
      {"setMeshExecEnabled", "enableMeshExec",
       [](Halvern& h, auto out) { h.setMeshExecEnabled(true, nullptr, Into<MeshExecStatus>(out)); }, kDocument},
      {"meshExecStatus", "meshExecStatus",
       [](Halvern& h, auto out) { h.meshExecStatus(nullptr, Into<MeshExecStatus>(out)); }, kDocument},
      {"meshExecOpen",
       "meshExecOpen",
       [](Halvern& h, auto out) { h.meshExecOpen({.host = "h"}, nullptr, Into<MeshSessionResult>(out)); },
       {"default", "error=empty response", "default", "Format", "Type", kCh, "Missing"}},
      {"meshExecRead",
       "meshExecRead",
       [](Halvern& h, auto out) { h.meshExecRead(1, nullptr, Into<MeshExecReadResult>(out)); },
       {"value", "error=empty response", "value", "Format", "Type", kCh, "Missing"}},
      {"meshExecWrite",
       "meshExecWrite",
       [](Halvern& h, auto out) { h.meshExecWrite(1, "aGk=", nullptr, IntoErr(out)); },
       {"State(terminal write failed)", "Format", "State(terminal write failed)", "Format", "Type", kCh, "Missing"}},
      {"meshExecResize", "meshExecResize",
       [](Halvern& h, auto out) { h.meshExecResize(1, 80, 24, nullptr, IntoErr(out)); }, kNoResult},
      {"meshExecTerminate",
       "meshExecTerminate",
       [](Halvern& h, auto out) { h.meshExecTerminate("h", "r", nullptr, IntoErr(out)); },
       {"State(termination failed)", "Format", "State(termination failed)", "Format", "Type", kCh, "Missing"}},
      {"meshExecClose", "meshExecClose", [](Halvern& h, auto out) { h.meshExecClose(1, nullptr, IntoErr(out)); },
       kNoResult},
  };
  return rows;
}

// Indexed by the same case number as CaseReply and Row::expect; the three must change together.
// The names end up in test names, so they keep to letters.
const char* const kCaseNames[] = {"Null",      "Empty",        "EmptyObject",  "Malformed",
                                  "WrongType", "ChannelError", "MissingMethod"};

// Makes the reply for case c, from 0 to 6. Cases 0 to 4 are successes as far as the channel is
// concerned, and what goes wrong there is found while reading the value; 5 and 6 fail on the
// channel itself.
FakeReply CaseReply(int c, bool list) {
  switch (c) {
    case 0:
      return FakeReply::Null();
    case 1:
      // A successful reply with an empty text, kept apart from null because several kinds treat
      // the two differently: an outcome reply gives "<method> failed" for null but "Format" here.
      return FakeReply::Text("");
    case 2:
      return FakeReply::Text("{}");
    case 3:
      return FakeReply::Text(kMalformed);
    case 4:
      return FakeReply::Text(list ? kWrongList : kWrong);
    case 5:
      return FakeReply::Error("bad_args", "nope");
    default:
      return FakeReply::NotImplemented();
  }
}

class ReplyTable : public ::testing::TestWithParam<std::tuple<Row, int>> {};

// Runs one operation against one scripted reply and checks three things: it completes later and
// exactly once, its outcome matches the row, and it made a single call on the channel.
TEST_P(ReplyTable, GivesWhatTheReplyKindSays) {
  const auto& [row, c] = GetParam();
  FakeChannelHost fake;
  fake.Open(0);
  // The fake is new in each test, so Attach is repeated to connect Halvern to this host before
  // instance(0) is used.
  Halvern::Attach(fake.host(), "https://control.test");
  // Has to be in place before the operation runs. One reply is enough, since a single call is
  // expected.
  fake.Script(row.method, {CaseReply(c, row.list)});
  std::vector<std::string> got;
  // The callback holds got by reference, which works because RunPending is called below, while got
  // is still alive.
  row.op(Halvern::instance(0), [&got](std::string s) { got.push_back(std::move(s)); });
  // Callers may rely on never being called back from inside their own call. This check doesn't
  // stop the test, so the outcome is still compared below.
  EXPECT_TRUE(got.empty()) << "completed inside the call";
  fake.RunPending();
  // Catches a callback that was lost as well as one that ran twice, and ends the test before
  // got[0] could be read from an empty vector.
  ASSERT_EQ(got.size(), 1u);
  const std::string& want = row.expect[c];
  // Only entries made by Malformed end this way; all others must match in full.
  if (want.ends_with("payload: ")) {
    EXPECT_TRUE(got[0].starts_with(want)) << got[0];
  } else {
    EXPECT_EQ(got[0], want);
  }
  // Rules out a retry and a call under another name. For operations that hide failures, such as
  // deskStreamNoteFit, the outcome alone would not show whether the channel was used at all.
  EXPECT_EQ(fake.CallsOf(row.method).size(), 1u);
}

// Pairs each row with each case number. Range leaves out its end, so 0 to 7 gives the seven cases
// 0 to 6, and a new row brings seven tests with it.
INSTANTIATE_TEST_SUITE_P(AllOperations, ReplyTable,
                         ::testing::Combine(::testing::ValuesIn(Rows()), ::testing::Range(0, 7)),
                         [](const ::testing::TestParamInfo<std::tuple<Row, int>>& info) {
                           // Uses the operation's name, since test names must be unique and
                           // several rows share one channel method. The wrong-type case of
                           // deskStreamSetMute is called deskStreamSetMute_WrongType, for example.
                           return std::get<0>(info.param).name + "_" + kCaseNames[std::get<1>(info.param)];
                         });

}  // namespace
}  // namespace velmora::bridge
