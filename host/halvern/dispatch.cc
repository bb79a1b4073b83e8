#include "host/halvern/dispatch.h"

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "host/halvern/methods_desk.h"
#include "host/halvern/no_bridge.h"

namespace velmora::core {
namespace {

using channel::Bool;
using channel::Int32;
using channel::Int64;
using channel::MethodCall;
using channel::MethodResult;
using channel::Reply;
using channel::Text;
using channel::Value;

constexpr const char* kEnvelope = kBridgeUnavailable;
constexpr const char* kEmptyList = "[]";
constexpr const char* kEmptyObject = "{}";
constexpr const char* kOk = R"({"ok":true})";
constexpr const char* kNotRunning = R"({"ok":true,"running":false})";
constexpr const char* kNoSystemProxy = R"({"ok":true,"applied":false,"available":false})";
constexpr const char* kTransfersBusy = R"({"ok":false,"error":"too many transfers queued; try again later"})";

constexpr int32_t kPingTimeoutMs = 5000;
constexpr int32_t kSftpTimeoutMs = 15000;
constexpr int32_t kSftpTransferTimeoutMs = 60000;
constexpr int32_t kExecTimeoutMs = 15000;
constexpr int32_t kMsgTimeoutMs = 5000;
constexpr int32_t kCols = 80;
constexpr int32_t kRows = 24;

constexpr MethodLane kDirect = MethodLane::kDirect;
constexpr MethodLane kWindow = MethodLane::kWindow;
constexpr MethodLane kTransfer = MethodLane::kTransfer;

const MethodRow kMethodRows[] = {
    // Engine state.
    {"status", kDirect, [](const Value&) -> EngineWork { return [](EmbeddedQvCore& c) { return c.Status(); }; }},
    {"version", kDirect, [](const Value&) -> EngineWork { return [](EmbeddedQvCore& c) { return c.Version(); }; }},

    // Peers, routes and account.
    {"peers", kWindow, [](const Value&) { return OnBridge(kEmptyList, [](BridgeApi& b) { return b.Peers(); }); }},
    {"ping", kWindow,
     [](const Value& a) {
       return OnBridge(kEnvelope, [t = Text(a, "target"), ms = Int32(a, "timeoutMs", kPingTimeoutMs)](
                                      BridgeApi& b) { return b.Ping(t, ms); });
     }},
    {"wakePeer", kWindow,
     [](const Value& a) { return OnBridge(kEnvelope, [m = Text(a, "mac")](BridgeApi& b) { return b.WakePeer(m); }); }},
    {"selfStatus", kWindow,
     [](const Value&) { return OnBridge(kEmptyObject, [](BridgeApi& b) { return b.SelfStatus(); }); }},
    {"setExitNode", kWindow,
     [](const Value& a) {
       return OnBridge(kEnvelope, [id = Text(a, "nodeID")](BridgeApi& b) { return b.SetExitNode(id); });
     }},
    {"setAdvertiseExitNode", kWindow,
     [](const Value& a) {
       return OnBridge(kEnvelope, [on = Bool(a, "enable")](BridgeApi& b) { return b.SetAdvertiseExitNode(on); });
     }},
    {"setAdvertiseRoutes", kWindow,
     [](const Value& a) {
       return OnBridge(kEnvelope, [r = Text(a, "routes")](BridgeApi& b) { return b.SetAdvertiseRoutes(r); });
     }},
    {"setAcceptRoutes", kWindow,
     [](const Value& a) {
       return OnBridge(kEnvelope, [on = Bool(a, "enable")](BridgeApi& b) { return b.SetAcceptRoutes(on); });
     }},
    {"logout", kWindow, [](const Value&) { return OnBridge(kEnvelope, [](BridgeApi& b) { return b.Logout(); }); }},
    {"clearRoutePrefs", kWindow,
     [](const Value&) { return OnBridge(kEnvelope, [](BridgeApi& b) { return b.ClearRoutePrefs(); }); }},
    {"logs", kWindow,
     [](const Value& a) {
       return OnBridge(kEmptyList, [after = Int64(a, "afterSeq")](BridgeApi& b) { return b.Logs(after); });
     }},
    {"cachedIPsJSON", kWindow,
     [](const Value&) -> EngineWork { return [](EmbeddedQvCore& c) { return c.CachedIPsJSON(); }; }},

    // Forwards and the local proxy.
    {"openPortForward", kWindow,
     [](const Value& a) {
       return OnBridge(kEnvelope, [h = Text(a, "host"), p = Int32(a, "port"), l = Int32(a, "localPort")](
                                      BridgeApi& b) { return b.OpenPortForward(h, p, l); });
     }},
    {"closePortForward", kWindow,
     [](const Value& a) {
       return OnBridge(kOk, [t = Text(a, "token")](BridgeApi& b) { return b.ClosePortForward(t); });
     }},
    {"activeForwards", kDirect,
     [](const Value&) -> EngineWork { return [](EmbeddedQvCore& c) { return c.ActiveForwards(); }; }},
    {"openIngressForward", kWindow,
     [](const Value& a) {
       return OnBridge(kEnvelope, [m = Int32(a, "qvnetPort"), l = Int32(a, "localPort")](BridgeApi& b) {
         return b.OpenIngressForward(m, l);
       });
     }},
    {"closeIngressForward", kWindow,
     [](const Value& a) {
       return OnBridge(kEnvelope, [t = Text(a, "token")](BridgeApi& b) { return b.CloseIngressForward(t); });
     }},
    {"startProxy", kWindow,
     [](const Value& a) {
       return OnBridge(kEnvelope, [m = Text(a, "mode", "both"), l = Text(a, "listenAddr")](BridgeApi& b) {
         return b.StartProxy(m, l);
       });
     }},
    {"stopProxy", kWindow,
     [](const Value&) { return OnBridge(kNotRunning, [](BridgeApi& b) { return b.StopProxy(); }); }},
    {"proxyStatus", kWindow,
     [](const Value&) { return OnBridge(kNotRunning, [](BridgeApi& b) { return b.ProxyStatus(); }); }},
    {"setSystemProxy", kWindow,
     [](const Value& a) {
       return OnBridge(kNoSystemProxy, [e = Bool(a, "enable"), u = Text(a, "proxyUrl")](BridgeApi& b) {
         return b.SetSystemProxy(e, u);
       });
     }},

    // Corvdrop.
    {"corvdropTargets", kWindow,
     [](const Value&) { return OnBridge(kEmptyList, [](BridgeApi& b) { return b.CorvdropTargets(); }); }},
    {"corvdropSend", kTransfer,
     [](const Value& a) -> EngineWork {
       return [p = Text(a, "peerID"), f = Text(a, "filePath"), n = Text(a, "fileName")](EmbeddedQvCore& c) {
         return c.CorvdropSend(p, f, n);
       };
     }},
    {"corvdropIncoming", kWindow,
     [](const Value&) { return OnBridge(kEmptyList, [](BridgeApi& b) { return b.CorvdropIncoming(); }); }},
    {"corvdropAccept", kTransfer,
     [](const Value& a) {
       return OnBridge(kEnvelope, [n = Text(a, "name"), s = Text(a, "savePath")](BridgeApi& b) {
         return b.CorvdropAccept(n, s);
       });
     }},
    {"corvdropDelete", kWindow,
     [](const Value& a) {
       return OnBridge(kEnvelope, [n = Text(a, "name")](BridgeApi& b) { return b.CorvdropDelete(n); });
     }},

    // Remote files.
    {"sftpList", kWindow,
     [](const Value& a) {
       return OnBridge(kEnvelope, [h = Text(a, "host"), r = Text(a, "remotePath"), p = Int32(a, "port"),
                                   t = Int32(a, "timeoutMs", kSftpTimeoutMs)](BridgeApi& b) {
         return b.SftpList(h, r, p, t);
       });
     }},
    {"sftpStat", kWindow,
     [](const Value& a) {
       return OnBridge(kEnvelope, [h = Text(a, "host"), r = Text(a, "remotePath"), p = Int32(a, "port"),
                                   t = Int32(a, "timeoutMs", kSftpTimeoutMs)](BridgeApi& b) {
         return b.SftpStat(h, r, p, t);
       });
     }},
    {"sftpDownload", kTransfer,
     [](const Value& a) {
       return OnBridge(kEnvelope, [h = Text(a, "host"), r = Text(a, "remotePath"), l = Text(a, "localPath"),
                                   id = Text(a, "transferId"), p = Int32(a, "port"),
                                   t = Int32(a, "timeoutMs", kSftpTransferTimeoutMs)](BridgeApi& b) {
         return b.SftpDownload(h, r, l, id, p, t);
       });
     }},
    {"sftpUpload", kTransfer,
     [](const Value& a) {
       return OnBridge(kEnvelope, [h = Text(a, "host"), l = Text(a, "localPath"), r = Text(a, "remotePath"),
                                   id = Text(a, "transferId"), p = Int32(a, "port"),
                                   t = Int32(a, "timeoutMs", kSftpTransferTimeoutMs)](BridgeApi& b) {
         return b.SftpUpload(h, l, r, id, p, t);
       });
     }},
    {"sftpCancel", kDirect,
     [](const Value& a) -> EngineWork {
       return [id = Text(a, "transferId")](EmbeddedQvCore& c) { return c.SftpCancel(id); };
     }},
    {"sftpDelete", kWindow,
     [](const Value& a) {
       return OnBridge(kEnvelope, [h = Text(a, "host"), r = Text(a, "remotePath"), rec = Bool(a, "recursive"),
                                   p = Int32(a, "port"), t = Int32(a, "timeoutMs", kSftpTimeoutMs)](BridgeApi& b) {
         return b.SftpDelete(h, r, rec, p, t);
       });
     }},
    {"sftpMkdir", kWindow,
     [](const Value& a) {
       return OnBridge(kEnvelope, [h = Text(a, "host"), r = Text(a, "remotePath"), p = Int32(a, "port"),
                                   t = Int32(a, "timeoutMs", kSftpTimeoutMs)](BridgeApi& b) {
         return b.SftpMkdir(h, r, p, t);
       });
     }},
    {"sftpRename", kWindow,
     [](const Value& a) {
       return OnBridge(kEnvelope, [h = Text(a, "host"), o = Text(a, "oldPath"), n = Text(a, "newPath"),
                                   p = Int32(a, "port"), t = Int32(a, "timeoutMs", kSftpTimeoutMs)](BridgeApi& b) {
         return b.SftpRename(h, o, n, p, t);
       });
     }},
    {"enableMeshFS", kWindow,
     [](const Value& a) -> EngineWork {
       return [e = Bool(a, "enable"), w = Bool(a, "writable"), r = Text(a, "rootDir")](EmbeddedQvCore& c) {
         return c.EnableMeshFS(e, w, r);
       };
     }},
    {"meshFSStatus", kWindow,
     [](const Value&) { return OnBridge(kEnvelope, [](BridgeApi& b) { return b.MeshFSStatus(); }); }},
    {"setMeshFSWritable", kWindow,
     [](const Value& a) {
       return OnBridge(kEnvelope, [w = Bool(a, "writable")](BridgeApi& b) { return b.SetMeshFSWritable(w); });
     }},

    // Remote shell.
    {"enableMeshExec", kWindow,
     [](const Value& a) {
       return OnBridge(kEnvelope, [e = Bool(a, "enable")](BridgeApi& b) { return b.EnableMeshExec(e); });
     }},
    {"meshExecStatus", kWindow,
     [](const Value&) { return OnBridge(kNotRunning, [](BridgeApi& b) { return b.MeshExecStatus(); }); }},
    {"meshExecOpen", kWindow,
     [](const Value& a) {
       return OnBridge(kEnvelope, [h = Text(a, "host"), c = Int32(a, "cols", kCols), r = Int32(a, "rows", kRows),
                                   t = Int32(a, "timeoutMs", kExecTimeoutMs),
                                   d = Text(a, "displayName")](BridgeApi& b) { return b.MeshExecOpen(h, c, r, t, d); });
     }},
    {"meshExecOpenV2", kWindow,
     [](const Value& a) {
       return OnBridge(kEnvelope, [o = Text(a, "options")](BridgeApi& b) { return b.MeshExecOpenV2(o); });
     }},
    {"meshExecWrite", kWindow,
     [](const Value& a) {
       return OnBridge(kEnvelope, [s = Int32(a, "sessionID"), d = Text(a, "data")](BridgeApi& b) {
         return b.MeshExecWrite(s, d);
       });
     }},
    {"meshExecResize", kWindow,
     [](const Value& a) {
       return OnBridge(kEnvelope, [s = Int32(a, "sessionID"), c = Int32(a, "cols", kCols),
                                   r = Int32(a, "rows", kRows)](BridgeApi& b) { return b.MeshExecResize(s, c, r); });
     }},
    {"meshExecRead", kDirect,
     [](const Value& a) -> EngineWork {
       return [s = Int32(a, "sessionID")](EmbeddedQvCore& c) { return c.MeshExecRead(s); };
     }},
    {"meshExecClose", kDirect,
     [](const Value& a) -> EngineWork {
       return [s = Int32(a, "sessionID")](EmbeddedQvCore& c) { return c.MeshExecClose(s); };
     }},
    {"meshExecTerminate", kWindow,
     [](const Value& a) {
       return OnBridge(kEnvelope, [o = Text(a, "options")](BridgeApi& b) { return b.MeshExecTerminate(o); });
     }},

    // Messages.
    {"enableMeshMsg", kWindow,
     [](const Value& a) {
       return OnBridge(kEnvelope, [e = Bool(a, "enable")](BridgeApi& b) { return b.EnableMeshMsg(e); });
     }},
    {"meshMsgSend", kWindow,
     [](const Value& a) {
       return OnBridge(kEnvelope, [h = Text(a, "host"), j = Text(a, "jsonPayload"),
                                   t = Int32(a, "timeoutMs", kMsgTimeoutMs)](BridgeApi& b) {
         return b.MeshMsgSend(h, j, t);
       });
     }},
    {"meshMsgDrain", kWindow,
     [](const Value&) { return OnBridge(kEmptyList, [](BridgeApi& b) { return b.MeshMsgDrain(); }); }},
};

struct Dispatcher {
  DispatchDeps deps;
  int64_t window;
  std::weak_ptr<HalvernPlugin> plugin;

  void Handle(const MethodCall& call, Reply reply) const;
  void Run(MethodLane lane, EngineWork work, Reply reply) const;
  void Up(const Value& args, Reply reply) const;
  MethodResult Start(const TunStartRequest& request, bool system_tun) const;
  void Down(Reply reply) const;
  void PerformUpdate(const Value& args, Reply reply) const;
  void InstallSystemExtension(Reply reply) const;
};

void Dispatcher::Handle(const MethodCall& call, Reply reply) const {
  const std::string& m = call.method;
  if (m == "up") return Up(call.arguments, std::move(reply));
  if (m == "down") return Down(std::move(reply));
  // The UI decides from this which system it drives.
  if (m == "platformHint") {
    reply.Answer(TextReply("linux"));
    return;
  }
  if (m == "performUpdate") return PerformUpdate(call.arguments, std::move(reply));
  if (m == "installSystemExtension") return InstallSystemExtension(std::move(reply));
  if (HandleDeskMethod({deps.core, *deps.lanes, window, plugin.lock(), deps.accessibility}, call, reply)) return;
  const MethodRow* row = FindMethod(m);
  if (row == nullptr) return reply.NotImplemented();
  Run(row->lane, row->bind(call.arguments), std::move(reply));
}

void Dispatcher::Run(MethodLane lane, EngineWork work, Reply reply) const {
  auto job = [core = deps.core, work = std::move(work), reply] {
    reply.Answer(TextReply(work(*core)));
    return Value();
  };
  auto answered = [](const Value&) {};
  switch (lane) {
    case MethodLane::kDirect: deps.lanes->Direct(std::move(job), answered); return;
    case MethodLane::kWindow: deps.lanes->OnWindow(window, std::move(job), answered); return;
    case MethodLane::kTransfer:
      if (!deps.lanes->Transfer(std::move(job), answered)) reply.Answer(TextReply(kTransfersBusy));
      return;
  }
}

void Dispatcher::Up(const Value& args, Reply reply) const {
  TunStartRequest request{Text(args, "controlURL"), Text(args, "authKey"), Text(args, "hostname")};
  const bool system_tun = Bool(args, "useSystemTun");
  if (request.control_url.empty()) return reply.Error("bad_args", "controlURL is required");
  deps.lanes->Lifecycle(
      [self = *this, request = std::move(request), system_tun, reply] {
        EmbeddedQvCore& core = *self.deps.core;
        if (self.plugin.expired()) return Value();
        if (self.deps.repair->HasForeignOwner(core.state_dir())) self.deps.repair->Repair(core.state_dir());
        // Its window may have closed while the repair ran.
        if (self.plugin.expired()) return Value();
        reply.Answer(self.Start(request, system_tun));
        return Value();
      },
      [](const Value&) {});
}

MethodResult Dispatcher::Start(const TunStartRequest& request, bool system_tun) const {
  EmbeddedQvCore& core = *deps.core;
  int32_t tun_fd = -1;
  if (system_tun) {
    TunStartOutcome out = deps.system_tun->Start(core, request);
    if (out.error) return MethodResult::Error(out.error->code, out.error->message);
    tun_fd = out.tun_fd;
  } else {
    BridgeApi* b = core.EnsureBridge();
    if (b == nullptr) return MethodResult::Error("embedded_error", "halvern unavailable");
    // No TUN device: the engine carries traffic in its userspace stack.
    halvern::Error err = b->UpWithTUN(request.control_url, request.auth_key, request.hostname, -1, 0);
    if (err) return MethodResult::Error("embedded_error", err.Message());
  }
  core.set_tun_fd(tun_fd);
  core.StartNetworkWatcher();
  deps.routes->ForgetInstalledTun();
  return NullReply();
}

void Dispatcher::Down(Reply reply) const {
  deps.lanes->Lifecycle(
      [core = deps.core, reply] {
        // A failed stop is not the caller's to handle: the engine is stopped
        // either way, or goes on stopping in the background.
        (void)core->Down();
        reply.Answer(NullReply());
        return Value();
      },
      [](const Value&) {});
}

void Dispatcher::PerformUpdate(const Value& args, Reply reply) const {
  std::string staging = Text(args, "stagingAppPath");
  if (staging.empty()) return reply.Error("bad_args", "stagingAppPath is required");
  deps.lanes->Direct(
      [updates = deps.updates, staging = std::move(staging), reply] {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink("/proc/self/exe", ec).string();
        std::optional<ChannelError> err = updates->PerformUpdate(staging, target, static_cast<int32_t>(getpid()));
        if (err) reply.Error(err->code, err->message);
        else reply.Answer(NullReply());
        return Value();
      },
      [](const Value&) {});
}

void Dispatcher::InstallSystemExtension(Reply reply) const {
  // The first report answers the call; the reply drops the later ones.
  deps.installer->Activate([reply](const ExtensionStatus& s) { reply.Answer(TextReply(ExtensionStatusJSON(s))); });
}

}  // namespace

std::span<const MethodRow> MethodTable() { return kMethodRows; }

const MethodRow* FindMethod(std::string_view name) {
  for (std::span<const MethodRow> table : {MethodTable(), DeskMethodTable()}) {
    auto it = std::find_if(table.begin(), table.end(), [name](const MethodRow& r) { return r.name == name; });
    if (it != table.end()) return &*it;
  }
  return nullptr;
}

void ServeMethodChannel(channel::Registrar& registrar, const std::shared_ptr<HalvernPlugin>& plugin,
                        DispatchDeps deps) {
  if (!deps.routes) deps.routes = std::make_shared<RouteManager>();
  if (!deps.system_tun) deps.system_tun = std::make_shared<NoSystemTunRoad>();
  if (!deps.repair) deps.repair = std::make_shared<NoStateDirRepair>();
  if (!deps.updates) deps.updates = std::make_shared<NoUpdateService>();
  if (!deps.installer) deps.installer = std::make_shared<SubmittingOnlyInstaller>();
  if (!deps.accessibility) deps.accessibility = [] { return AccessibilityRequest{}; };
  auto d = std::make_shared<const Dispatcher>(Dispatcher{std::move(deps), registrar.token(), plugin});
  registrar.SetMethodHandler(kMethodChannel, [d](const MethodCall& call, Reply reply) { d->Handle(call, reply); });
}

}  // namespace velmora::core
