/*
 * RoundTrip files an entry under a random id, pushes a ping whose URL ends in that id, and sleeps
 * until HandleAnswer, called for the node's post, fills the entry in. The entries and the closed
 * flag are shared under one mutex, which is not held during the push. Close ends the sleep early.
 */
#include "devnet/control/c2n_requests.h"

#include <chrono>

#include "base/sprintf.h"
#include "corvcfg/map.h"
#include "devnet/control/noise_reply.h"
#include "util/rands/rands.h"

namespace halvern::devcontrol {

Result<std::string> C2NRequests::RoundTrip(corvcfg::NodeID id, const std::string& http_request, Duration timeout) {
  HV_ASSIGN_OR_RETURN(NodeRecord n, state_.store().NodeByID(id));
  const std::string c2n_id = rands::HexString(32);
  auto pending = std::make_shared<PendingC2N>();
  pending->machine = n.Machine;
  {
    MutexLock lk(mu_);
    if (closed_ || state_.Closed()) return Error::New("server closed");
    // Filed before the push, because a quick node may answer before PushMapResponse returns and
    // would then get the 404.
    pending_[c2n_id] = pending;
  }
  corvcfg::MapResponse msg;
  corvcfg::PingRequest ping;
  ping.URL = state_.opts().public_url + "/c2n/" + c2n_id;
  ping.URLIsNoise = true;
  ping.Types = "c2n";
  ping.Payload.assign(http_request.begin(), http_request.end());
  msg.PingRequest = ping;
  Error err = fanout_.PushMapResponse(id, msg);
  MutexLock lk(mu_);
  if (!err) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(timeout);
    // SignalAll wakes every round trip, so each checks again for its own answer.
    while (!pending->answer && !closed_) {
      if (!cv_.WaitUntil(mu_, deadline)) break;
    }
  }
  // Erased on failure and timeout too; a later answer finds no entry.
  pending_.erase(c2n_id);
  if (err) return err;
  if (!pending->answer) return Errorf("node %d sent no c2n answer within %v", id.value(), timeout);
  return *pending->answer;
}

void C2NRequests::HandleAnswer(const key::MachinePublic& peer, const std::string& c2n_id, const std::string& body,
                               std::shared_ptr<http2serve::ResponseWriter> w) {
  MutexLock lk(mu_);
  auto it = pending_.find(c2n_id);
  if (it == pending_.end()) return ReplyError(*w, 404, "no such c2n request");
  if (it->second->machine != peer) return ReplyError(*w, 403, "c2n request of another machine");
  // The first answer stands; a repeat gets 200 but changes nothing.
  if (!it->second->answer) it->second->answer = body;
  cv_.SignalAll();
  Reply(*w, 200, "", "");
}

void C2NRequests::Close() {
  MutexLock lk(mu_);
  closed_ = true;
  cv_.SignalAll();
}

}  // namespace halvern::devcontrol
