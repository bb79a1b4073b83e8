// File: devnet/control/web_checks.h
//
// The device web client's identity check over Noise: a node asks whether
// the viewer at one of its peers owns it, and waits until the owner
// confirms at the check's page (or the admin does). A wait parks its
// response writer and returns; the completion, the end of the request or
// Close answers it, so no task is held while a check is open.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "corvcfg/ids.h"
#include "devnet/control/server_state.h"
#include "net/http2serve/server.h"
#include "runtime/context.h"
#include "types/key/machine.h"

namespace halvern::devcontrol {

class WebChecks {
 public:
  // `state` must outlive the checks.
  explicit WebChecks(ServerState& state) : state_(state) {}
  WebChecks(const WebChecks&) = delete;
  WebChecks& operator=(const WebChecks&) = delete;

  // POST /machine/webclient/... of `peer`: starts a check or waits for one.
  void Handle(const key::MachinePublic& peer, const Context& ctx, const std::string& path,
              std::shared_ptr<http2serve::ResponseWriter> w) HV_EXCLUDES(mu_);
  // The page of a check, and its completion by the owner of the checked
  // node (a login name) or, with an empty user, by the admin. Status and
  // body.
  std::pair<int, std::string> CheckPage(const std::string& id) HV_EXCLUDES(mu_);
  std::pair<int, std::string> Complete(const std::string& id, const std::string& user) HV_EXCLUDES(mu_);

  // Answers every parked wait: the server is closing.
  void Close() HV_EXCLUDES(mu_);

 private:
  struct WebClientWait {
    std::shared_ptr<http2serve::ResponseWriter> w;
    // Held so that the request's end reaches the wait's callback.
    Context ctx;
  };
  struct WebClientCheck {
    corvcfg::NodeID src;
    corvcfg::NodeID dst;
    bool complete = false;
    std::vector<std::shared_ptr<WebClientWait>> waits;
  };
  // Takes wait out of check id's waits; false when it is no longer there
  // (answered already).
  bool UnparkLocked(const std::string& id, const std::shared_ptr<WebClientWait>& wait) HV_REQUIRES(mu_);

  ServerState& state_;
  Mutex mu_;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  std::map<std::string, WebClientCheck> checks_ HV_GUARDED_BY(mu_);
};

}  // namespace halvern::devcontrol
