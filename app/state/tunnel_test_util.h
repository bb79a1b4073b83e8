// File: app/state/tunnel_test_util.h
//
// For tests of the shell: a connection whose status, peers and file counts
// the test sets, counting connects and disconnects (a disconnect may hang)
// and logging the sign-out's steps.
#pragma once

#include <string>
#include <vector>

#include "app/state/tunnel_control.h"

namespace velmora::state {

class FakeTunnel final : public TunnelControl {
 public:
  const bridge::TunnelStatus& status() const override { return status_; }
  const bridge::SelfStatus& selfStatus() const override { return self_; }
  const std::vector<bridge::PeerInfo>& peers() const override { return peers_; }
  int64_t incomingWaiting() const override { return waiting_; }
  int64_t incomingSeen() const override { return seen_; }

  // Completes at once but leaves status_ alone; a test that wants a connected state must also call
  // Set.
  util::Pending<util::Unit> connect() override {
    connects++;
    return util::Pending<util::Unit>::Ready(util::Unit{});
  }
  util::Pending<util::Unit> disconnect() override {
    disconnects++;
    // Nothing keeps this completer, so no code is left that could finish the pending; the call has
    // already been counted.
    if (hang_disconnect) return util::Completer<util::Unit>().pending();
    return util::Pending<util::Unit>::Ready(util::Unit{});
  }
  // Only writes the log: disconnect() is not called, so disconnects stays as it was and
  // hang_disconnect has no effect here.
  util::Pending<util::Unit> signOut() override {
    log.push_back("disconnect");
    log.push_back("clearRoutePrefs");
    return util::Pending<util::Unit>::Ready(util::Unit{});
  }

  // The address is replaced on each call, so Set(state) alone clears an earlier one.
  void Set(bridge::TunnelState state, std::string ipv4 = "") {
    status_.state = state;
    status_.ipv4 = std::move(ipv4);
    NotifyListeners();
  }
  // Both counts are stored before the single notification, so a listener does not see a new
  // waiting count beside an old seen count.
  void SetFiles(int64_t waiting, int64_t seen) {
    waiting_ = waiting;
    seen_ = seen;
    NotifyListeners();
  }
  void SetPeers(std::vector<bridge::PeerInfo> peers) {
    peers_ = std::move(peers);
    NotifyListeners();
  }
  // Unlike the setters above, this does not notify listeners.
  void SetNodeId(std::string id) { self_.nodeID = std::move(id); }

  int connects = 0;
  int disconnects = 0;
  bool hang_disconnect = false;
  std::vector<std::string> log;

 private:
  bridge::TunnelStatus status_;
  bridge::SelfStatus self_;
  std::vector<bridge::PeerInfo> peers_;
  int64_t waiting_ = 0;
  int64_t seen_ = 0;
};

}  // namespace velmora::state
