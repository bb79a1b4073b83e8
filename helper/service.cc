#include "helper/service.h"

#include <unistd.h>

#include <atomic>
#include <future>
#include <optional>
#include <utility>

namespace velmora::helper {
namespace {

HelperError ServiceError(int64_t code, std::string message) {
  return HelperError{"HelperService", code, std::move(message)};
}

Reply TextReply(uint64_t id, std::string text) { return Reply{id, std::nullopt, std::move(text)}; }

Reply Unavailable(uint64_t id, Op op) {
  return Reply{id, ServiceError(-3, std::string(DeclOf(op).name) + ": no netlink in this helper"), std::nullopt};
}

}  // namespace

Request BoundToPeer(Request req, const Peer& peer) {
  switch (req.op) {
    case Op::kChownStateDir:
      req.args["uid"] = static_cast<int64_t>(peer.uid);
      break;
    case Op::kPerformUpdate:
      req.args["appPid"] = static_cast<int64_t>(peer.pid);
      req.args["loginUid"] = static_cast<int64_t>(peer.uid);
      req.args["loginGid"] = static_cast<int64_t>(peer.gid);
      break;
    default:
      break;
  }
  return req;
}

HelperService::HelperService(ServiceOptions opts)
    : opts_(std::move(opts)), status_(opts_.status_file_path), strand_("helper-service", opts_.clock) {}

HelperService::~HelperService() = default;

void HelperService::RunOnStrand(std::function<void()> fn) {
  std::promise<void> done;
  strand_.Async([&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

void HelperService::UserLeft(uid_t uid, const std::function<bool()>& still_gone) {
  if (!opts_.net) return;
  RunOnStrand([&] {
    if (still_gone()) opts_.net->Release(uid);
  });
}

HelperService::Answer HelperService::Handle(Request req, const Peer& peer) {
  req = BoundToPeer(std::move(req), peer);
  const uint64_t id = req.id;
  switch (req.op) {
    case Op::kPing: {
      std::string text = "pong pid=" + std::to_string(getpid()) + " uid=" + std::to_string(geteuid());
      opts_.log("ping -> " + text);
      return {TextReply(id, std::move(text))};
    }
    case Op::kVersion:
      return {TextReply(id, std::string(VelmoraHelperConstants::kHelperBuildVersion))};
    case Op::kStartBridge:
      // The arguments carry an auth key: they are never logged.
      return {Reply{id,
                    ServiceError(-1,
                                 "startBridge is no longer implemented in the helper; the App must use openTun() "
                                 "and run halvern itself. Upgrade the velmora app."),
                    std::nullopt}};
    case Op::kStopBridge:
      return {StopBridge(id)};
    case Op::kGetStatus:
      return {TextReply(id, R"({"state":"Stopped","version":"velmora-helper/uninitialized"})")};
    case Op::kOpenIngressForward:
    case Op::kCloseIngressForward:
      return {TextReply(id, R"({"ok":false,"error":"bridge not started"})")};
    case Op::kCachedIPsJSON:
      // No engine is linked into the helper, so it has no address cache.
      return {TextReply(id, R"({"ipv4":"","ipv6":""})")};
    case Op::kChownStateDir: {
      std::optional<HelperError> err =
          net::ChownStateDir(req.Text("stateDir"), req.Int("uid"), opts_.accounts, opts_.log);
      return {Reply{id, std::move(err), std::nullopt}};
    }
    case Op::kOpenTun: {
      if (!opts_.net) return {Unavailable(id, req.op)};
      net::NetService::TunOutcome t = opts_.net->OpenTun(req.Int("mtu"), {peer.uid, peer.connection});
      return {Reply{id, std::move(t.error), std::nullopt}, t.fd};
    }
    case Op::kAddCorvnetRoutes:
    case Op::kAssignAddress:
    case Op::kAddExitNodeRoutes:
    case Op::kRemoveExitNodeRoutes:
      if (!opts_.net) return {Unavailable(id, req.op)};
      return {NetworkChange(req, peer)};
    case Op::kPerformUpdate: {
      if (!opts_.updates) {
        return {Reply{id, ServiceError(-3, std::string(DeclOf(req.op).name) + ": not in this build"), std::nullopt}};
      }
      std::optional<std::string> refused = opts_.updates->Begin(
          req.Text("stagingAppPath"), {.pid = peer.pid, .uid = peer.uid, .gid = peer.gid});
      if (!refused) return {Reply{id, std::nullopt, std::nullopt}};
      return {Reply{id, HelperError{"VelmoraUpdate", -1, std::move(*refused)}, std::nullopt}};
    }
  }
  return {Reply{id, ServiceError(-3, "unknown operation"), std::nullopt}};
}

Reply HelperService::NetworkChange(const Request& req, const Peer& peer) {
  std::optional<HelperError> err;
  const net::Owner who{peer.uid, peer.connection};
  RunOnStrand([&] {
    net::NetService& n = *opts_.net;
    switch (req.op) {
      case Op::kAssignAddress:
        err = n.AssignAddress(req.Text("interfaceName"), req.Text("address"), req.Int("prefixLen"), who);
        break;
      case Op::kAddCorvnetRoutes:
        err = n.AddCorvnetRoutes(req.Text("interfaceName"), req.TextList("prefixes"), who);
        break;
      case Op::kAddExitNodeRoutes:
        err = n.AddExitNodeRoutes(req.Text("interfaceName"), who);
        break;
      default:
        err = n.RemoveExitNodeRoutes(req.Text("interfaceName"), who);
        break;
    }
  });
  return Reply{req.id, std::move(err), std::nullopt};
}

// The teardown runs to its end on the strand; whichever of it and the timer
// comes first answers, so the peer hears back within the limit even while a
// long operation holds the strand.
Reply HelperService::StopBridge(uint64_t id) {
  struct Race {
    std::atomic<bool> replied{false};  // by the first of the two to answer
    std::promise<void> answered;
  };
  auto race = std::make_shared<Race>();
  std::future<void> answered = race->answered.get_future();
  auto log = opts_.log;
  std::shared_ptr<halvern::qvtime::TimerController> timer = opts_.clock->AfterFunc(opts_.stop_reply_after, [race, log] {
    if (!race->replied.exchange(true)) {
      log("stopBridge: reply timed out after 8s; replying anyway");
      race->answered.set_value();
    }
  });
  strand_.Async([this, race, timer] {
    Teardown();
    if (!race->replied.exchange(true)) {
      timer->Stop();
      race->answered.set_value();
    }
  });
  answered.wait();
  return Reply{id, std::nullopt, std::nullopt};
}

void HelperService::Teardown() {
  status_.Write(R"({"state":"Stopped"})");
  opts_.log("HelperService torn down");
}

}  // namespace velmora::helper
