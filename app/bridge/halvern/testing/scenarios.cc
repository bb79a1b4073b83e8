#include "app/bridge/halvern/testing/scenarios.h"

#include <QByteArray>
#include <vector>

#include "app/bridge/halvern/json_read.h"

namespace velmora::bridge::testing {

namespace {

constexpr const char* kBridgeUnavailable = R"({"ok":false,"error":"bridge unavailable"})";

std::string Arg(const LoggedCall& c, std::string_view key) { return channel::Text(c.arguments, key); }

FakeReply JsonReply(const Json& j) { return FakeReply::Text(util::DumpJson(j)); }

std::string Parent(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

std::string BaseName(const std::string& path) { return path.substr(path.find_last_of('/') + 1); }

FakeReply Ok() { return JsonReply({{"ok", true}}); }

FakeReply Refused(std::string error) { return JsonReply({{"ok", false}, {"error", std::move(error)}}); }

}  // namespace

void NoBridge(FakeChannelHost& fake) {
  for (const char* m : {"logout",
                        "setAdvertiseRoutes",
                        "setAcceptRoutes",
                        "setAdvertiseExitNode",
                        "setExitNode",
                        "clearRoutePrefs",
                        "startProxy",
                        "openPortForward",
                        "openIngressForward",
                        "closeIngressForward",
                        "ping",
                        "wakePeer",
                        "meshMsgSend",
                        "corvdropSend",
                        "corvdropAccept",
                        "corvdropDelete",
                        "sftpList",
                        "sftpStat",
                        "sftpDownload",
                        "sftpUpload",
                        "sftpCancel",
                        "sftpDelete",
                        "sftpMkdir",
                        "sftpRename",
                        "enableMeshFS",
                        "meshFSStatus",
                        "setMeshFSWritable",
                        "enableMeshExec",
                        "meshExecStatus",
                        "meshExecOpen",
                        "meshExecOpenV2",
                        "meshExecTerminate",
                        "meshExecWrite",
                        "meshExecResize",
                        "enableDeskStream",
                        "deskStreamStatus",
                        "deskStreamViewers",
                        "deskStreamKick",
                        "deskStreamConnect",
                        "deskStreamSetViewOnly",
                        "deskStreamSendInput",
                        "deskStreamNoteFit",
                        "deskStreamClipboard",
                        "deskStreamClipboardPoll",
                        "deskStreamClipboardImage",
                        "deskFileSend",
                        "deskFileTransfersPoll",
                        "deskFileCancel",
                        "deskDragOut",
                        "deskDragStage",
                        "deskStreamStats",
                        "deskStreamCursor",
                        "deskStreamClose"}) {
    fake.Script(m, {FakeReply::Text(kBridgeUnavailable)});
  }
  const std::string status = R"({"state":"Stopped","version":"halvern-embedded/uninitialized"})";
  fake.Script("status", {FakeReply::Text(status)});
  fake.SetStatusOnListen(status);
  fake.Script("selfStatus", {FakeReply::Text("{}")});
  for (const char* m : {"peers", "meshMsgDrain", "corvdropIncoming"}) fake.Script(m, {FakeReply::Text("[]")});
  for (const char* m : {"stopProxy", "proxyStatus"})
    fake.Script(m, {FakeReply::Text(R"({"ok":true,"running":false})")});
  fake.Script("setSystemProxy", {FakeReply::Text(R"({"ok":true,"applied":false,"available":false})")});
  fake.Script("closePortForward", {FakeReply::Text(R"({"ok":true})")});
  fake.Script("activeForwards", {FakeReply::Text(R"({"byTarget":{},"withToken":[]})")});
  fake.Script("meshExecRead", {FakeReply::Text(R"({"eof":true})")});
  fake.Script("meshExecClose", {FakeReply::Text(R"({"ok":true})")});
  fake.Script("up", {FakeReply::Error("embedded_error", "halvern unavailable")});
  for (const char* m : {"down", "attachDeskEngine", "deskDetachEngine"}) fake.Script(m, {FakeReply::Null()});
  fake.Script("deskStreamGrabFrame", {FakeReply::Error("noFrame", "no decoded frame available")});
  fake.Script("clipboardReadImage", {FakeReply::Of(channel::Map{{"ok", false}})});
  fake.Script("clipboardSetImage", {FakeReply::Of(false)});
}

void RunningNode(FakeChannelHost& fake) {
  const std::string status = util::DumpJson({{"state", "Running"},
                                             {"hostname", "atlas"},
                                             {"version", "1.0.2"},
                                             {"ipv4", "100.64.0.1"},
                                             {"ipv6", "fd7a:115c:a1e0::1"},
                                             {"eventSeq", 12},
                                             {"dnsSuffix", "corv.example"},
                                             {"dnsServers", {"100.100.100.100"}}});
  fake.Script("status", {FakeReply::Text(status)});
  fake.SetStatusOnListen(status);
  fake.Script("selfStatus", {JsonReply({{"hostname", "atlas"},
                                        {"fqdn", "atlas.corv.example"},
                                        {"ipv4", "100.64.0.1"},
                                        {"ipv6", "fd7a:115c:a1e0::1"},
                                        {"backendState", "Running"},
                                        {"rxBytes", 2048},
                                        {"txBytes", 1024},
                                        {"uptimeSec", 3600},
                                        {"nodeID", "11"},
                                        {"userName", "ada"}})});
  Json peers = Json::array();
  peers.push_back({{"id", "21"},
                   {"hostname", "birch"},
                   {"os", "linux"},
                   {"online", true},
                   {"ipv4", "100.64.0.2"},
                   {"fqdn", "birch.corv.example"},
                   {"rxBytes", 512},
                   {"exitNodeOption", true}});
  peers.push_back({{"id", "22"},
                   {"hostname", "cedar"},
                   {"os", "windows"},
                   {"online", true},
                   {"ipv4", "100.64.0.3"},
                   {"relay", "fra"},
                   {"isShared", true},
                   {"shareId", 7},
                   {"sharedByEmail", "bob@example.com"}});
  peers.push_back({{"id", "23"},
                   {"hostname", "dune"},
                   {"os", "macos"},
                   {"online", false},
                   {"ipv4", "100.64.0.4"},
                   {"lastSeen", "2026-12-01T08:30:00.123456Z"},
                   {"macs", {"aa:bb:cc:dd:ee:ff", "11:22:33:44:55:66"}}});
  fake.Script("peers", {JsonReply(peers)});
}

void RemoteTree::Resume(FakeChannelHost& fake) {
  paused = false;
  while (fake.Release("sftpUpload") || fake.Release("sftpDownload")) {
  }
}

std::shared_ptr<RemoteTree> RemoteFiles(FakeChannelHost& fake) {
  auto tree = std::make_shared<RemoteTree>();
  tree->nodes = {{"/", {true, 0, 0}},
                 {"/docs", {true, 0, 1700000000}},
                 {"/docs/notes.txt", {false, 120, 1700000100}},
                 {"/hello.txt", {false, 5, 1700000200}}};
  RemoteTree* t = tree.get();
  fake.On("sftpList", [t](const LoggedCall& c) {
    std::string dir = Arg(c, "remotePath");
    auto it = t->nodes.find(dir);
    if (it == t->nodes.end() || !it->second.dir) return Refused("no such directory: " + dir);
    Json entries = Json::array();
    for (const auto& [path, n] : t->nodes) {
      if (path == "/" || Parent(path) != dir) continue;
      entries.push_back({{"name", BaseName(path)},
                         {"dir", n.dir},
                         {"size", n.size},
                         {"modUnix", n.modUnix},
                         {"mode", n.dir ? "drwxr-xr-x" : "-rw-r--r--"}});
    }
    return JsonReply({{"ok", true}, {"path", dir}, {"parent", Parent(dir)}, {"entries", entries}});
  });
  fake.On("sftpStat", [t](const LoggedCall& c) {
    std::string path = Arg(c, "remotePath");
    auto it = t->nodes.find(path);
    if (it == t->nodes.end()) return JsonReply({{"ok", true}, {"exists", false}});
    return JsonReply({{"ok", true},
                      {"exists", true},
                      {"dir", it->second.dir},
                      {"size", it->second.size},
                      {"modUnix", it->second.modUnix},
                      {"name", BaseName(path)}});
  });
  fake.On("sftpMkdir", [t](const LoggedCall& c) {
    std::string path = Arg(c, "remotePath");
    if (t->nodes.count(path)) return Refused("exists: " + path);
    t->nodes[path] = {true, 0, 1700000300};
    return Ok();
  });
  fake.On("sftpRename", [t](const LoggedCall& c) {
    auto it = t->nodes.find(Arg(c, "oldPath"));
    if (it == t->nodes.end()) return Refused("no such file");
    RemoteTree::Node n = it->second;
    t->nodes.erase(it);
    t->nodes[Arg(c, "newPath")] = n;
    return Ok();
  });
  fake.On("sftpDelete",
          [t](const LoggedCall& c) { return t->nodes.erase(Arg(c, "remotePath")) ? Ok() : Refused("no such file"); });
  auto transfer = [t, &fake](const LoggedCall& c, bool upload) {
    std::string remote = Arg(c, "remotePath");
    std::string id = Arg(c, "transferId");
    const int64_t total = upload ? 10 : (t->nodes.count(remote) ? t->nodes[remote].size : 0);
    auto progress = [&](int64_t bytes) {
      Json ev = {
          {"type", "sftpTransfers"},
          {"transfers", {{{"id", id}, {"op", upload ? "upload" : "download"}, {"bytes", bytes}, {"total", total}}}}};
      fake.EmitAll(util::DumpJson(ev));
    };
    progress(total / 2);
    if (upload) t->nodes[remote] = {false, total, 1700000400};
    Json done = {{"ok", true}, {"bytes", total}, {"path", upload ? remote : Arg(c, "localPath")}};
    if (t->paused) return FakeReply::Held(channel::MethodResult::Success(util::DumpJson(done)));
    progress(total);
    return JsonReply(done);
  };
  fake.On("sftpUpload", [transfer](const LoggedCall& c) { return transfer(c, true); });
  fake.On("sftpDownload", [transfer](const LoggedCall& c) { return transfer(c, false); });
  // A cancel ends a paused transfer, as the engine does.
  fake.On("sftpCancel", [&fake](const LoggedCall&) {
    const std::string cancelled = R"({"ok":false,"cancelled":true,"error":"transfer cancelled"})";
    bool any = fake.Release("sftpUpload", channel::MethodResult::Success(cancelled)) ||
               fake.Release("sftpDownload", channel::MethodResult::Success(cancelled));
    return JsonReply({{"ok", any}});
  });
  return tree;
}

namespace {

struct Shell {
  std::string output;  // everything written, echoed
  size_t read = 0;     // how much of it has been read
};

struct Shells {
  int64_t next = 1;
  std::map<int64_t, Shell> sessions;
};

Json Opened(int64_t id, int64_t start, bool resumed, bool reset) {
  return {{"sessionID", id}, {"resumable", true},    {"resumed", resumed},
          {"reset", reset},  {"startCursor", start}, {"resumeToken", "resume-" + std::to_string(id)}};
}

}  // namespace

void Terminal(FakeChannelHost& fake) {
  auto shells = std::make_shared<Shells>();
  fake.On("meshExecOpen", [shells](const LoggedCall&) {
    int64_t id = shells->next++;
    shells->sessions[id] = {};
    return JsonReply(Opened(id, 0, false, false));
  });
  fake.On("meshExecOpenV2", [shells](const LoggedCall& c) {
    Json o = Json::parse(Arg(c, "options"), nullptr, false);
    std::string token =
        o.is_object() && o.value("resumeToken", Json()).is_string() ? o["resumeToken"].get<std::string>() : "";
    for (auto& [id, sh] : shells->sessions) {
      if (token != "resume-" + std::to_string(id)) continue;
      int64_t after = o.value("after", Json()).is_number_integer() ? o["after"].get<int64_t>() : 0;
      sh.read = std::min<size_t>(static_cast<size_t>(std::max<int64_t>(after, 0)), sh.output.size());
      return JsonReply(Opened(id, static_cast<int64_t>(sh.read), true, false));
    }
    int64_t id = shells->next++;
    shells->sessions[id] = {};
    return JsonReply(Opened(id, 0, false, true));
  });
  fake.On("meshExecWrite", [shells](const LoggedCall& c) {
    auto it = shells->sessions.find(channel::Int64(c.arguments, "sessionID"));
    if (it == shells->sessions.end()) return Refused("unknown session");
    QByteArray data = QByteArray::fromBase64(QByteArray::fromStdString(Arg(c, "data")));
    it->second.output += data.toStdString();
    return Ok();
  });
  fake.On("meshExecRead", [shells](const LoggedCall& c) {
    auto it = shells->sessions.find(channel::Int64(c.arguments, "sessionID"));
    if (it == shells->sessions.end()) return JsonReply({{"status", "not_found"}, {"error", "unknown session"}});
    Shell& sh = it->second;
    std::string fresh = sh.output.substr(sh.read);
    sh.read = sh.output.size();
    return JsonReply({{"ok", true},
                      {"data", QByteArray::fromStdString(fresh).toBase64().toStdString()},
                      {"cursor", static_cast<int64_t>(sh.read)}});
  });
  fake.On("meshExecResize", [](const LoggedCall&) { return Ok(); });
  fake.On("meshExecClose", [](const LoggedCall&) { return Ok(); });
  fake.On("meshExecTerminate", [shells](const LoggedCall& c) {
    Json o = Json::parse(Arg(c, "options"), nullptr, false);
    for (auto it = shells->sessions.begin(); it != shells->sessions.end(); ++it) {
      if (o.is_object() && o.value("resumeToken", "") == "resume-" + std::to_string(it->first)) {
        shells->sessions.erase(it);
        return Ok();
      }
    }
    return Refused("unknown session");
  });
}

std::string CursorEvent(int64_t session, int64_t x, int64_t y) {
  return util::DumpJson({{"type", "cursor"},
                         {"session", session},
                         {"ok", true},
                         {"have", true},
                         {"visible", true},
                         {"id", 7},
                         {"x", x},
                         {"y", y},
                         {"w", 32},
                         {"h", 32},
                         {"hotX", 4},
                         {"hotY", 2}});
}

void DeskSession(FakeChannelHost& fake) {
  fake.Script("attachDeskEngine", {FakeReply::Null()});
  fake.Script("deskDetachEngine", {FakeReply::Null()});
  fake.Script(
      "deskStreamConnect",
      {JsonReply({{"ok", true},
                  {"sessionId", 1},
                  {"textureId", 42},
                  {"codec", "h264"},
                  {"width", 1920},
                  {"height", 1080},
                  {"scaleFactor", 2.0},
                  {"platform", "linux"},
                  {"audioSupported", true},
                  {"displays", {{{"id", 0}, {"name", "Main"}, {"width", 1920}, {"height", 1080}, {"primary", true}}}},
                  {"fileRecv", true},
                  {"fileRecvDir", "/home/ada/Downloads"}})});
  fake.Script("deskStreamStats", {JsonReply({{"ok", true},
                                             {"rtt", 12},
                                             {"fps", 59.9},
                                             {"bitrate", 8000},
                                             {"width", 1920},
                                             {"height", 1080},
                                             {"transport", "direct"},
                                             {"timing", {{"decodeMs", 3}, {"renderMs", 1.5}}}})});
  fake.On("deskStreamCursor", [](const LoggedCall& c) {
    Json j = Json::parse(CursorEvent(1, 10, 20));
    j.erase("type");
    if (channel::Int64(c.arguments, "knownId") != 7) j["data"] = "iVBORw0KGgo=";
    return JsonReply(j);
  });
  auto sent = std::make_shared<std::vector<std::string>>();
  fake.On("deskFileSend", [sent](const LoggedCall& c) {
    Json paths = Json::parse(Arg(c, "pathsJSON"), nullptr, false);
    Json ids = Json::array();
    for (const Json& p : paths.is_array() ? paths : Json::array()) {
      if (!p.is_string()) continue;
      sent->push_back(BaseName(p.get<std::string>()));
      ids.push_back("t" + std::to_string(sent->size()));
    }
    return JsonReply({{"ok", true}, {"batchId", "b1"}, {"ids", ids}});
  });
  fake.On("deskFileTransfersPoll", [sent](const LoggedCall&) {
    Json transfers = Json::array();
    for (size_t i = 0; i < sent->size(); ++i) {
      transfers.push_back({{"id", "t" + std::to_string(i + 1)},
                           {"name", (*sent)[i]},
                           {"status", "done"},
                           {"totalBytes", 100},
                           {"sentBytes", 100}});
    }
    return JsonReply({{"transfers", transfers}});
  });
  for (const char* m : {"deskStreamSendInput", "deskStreamClose", "deskFileCancel"}) fake.Script(m, {Ok()});
}

}  // namespace velmora::bridge::testing
