// File: devnet/control/c2n_requests.h
//
// Control-to-node round trips: the server sends a node a c2n ping carrying
// one HTTP/1.1 request over its map stream, and the node posts its
// recorded response back over Noise to "/c2n/<id>". Only the machine the
// ping went to may answer it.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "corvcfg/ids.h"
#include "devnet/control/map_fanout.h"
#include "devnet/control/server_state.h"
#include "net/http2serve/server.h"
#include "types/key/machine.h"

namespace halvern::devcontrol {

class C2NRequests {
 public:
  // Both must outlive the requests.
  C2NRequests(ServerState& state, MapFanout& fanout) : state_(state), fanout_(fanout) {}
  C2NRequests(const C2NRequests&) = delete;
  C2NRequests& operator=(const C2NRequests&) = delete;

  // Sends node `id` `http_request` and waits up to `timeout` for the
  // node's response; that response.
  Result<std::string> RoundTrip(corvcfg::NodeID id, const std::string& http_request, Duration timeout)
      HV_EXCLUDES(mu_);
  // POST /c2n/<c2n_id> of `peer`: the answer to a round trip.
  void HandleAnswer(const key::MachinePublic& peer, const std::string& c2n_id, const std::string& body,
                    std::shared_ptr<http2serve::ResponseWriter> w) HV_EXCLUDES(mu_);

  // Wakes every round trip still waiting: the server is closing.
  void Close() HV_EXCLUDES(mu_);

 private:
  struct PendingC2N {
    key::MachinePublic machine;  // the only machine that may answer
    std::optional<std::string> answer;
  };

  ServerState& state_;
  MapFanout& fanout_;
  Mutex mu_;
  bool closed_ HV_GUARDED_BY(mu_) = false;
  std::map<std::string, std::shared_ptr<PendingC2N>> pending_ HV_GUARDED_BY(mu_);
  CondVar cv_;
};

}  // namespace halvern::devcontrol
