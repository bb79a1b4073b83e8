// Ping, logout and the network-change operations.
#include <nlohmann/json.hpp>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_internal.h"

namespace halvern::bridge {
namespace {

std::string OpEnvelope(const Error& err) {
  nlohmann::json j;
  j["ok"] = !err;
  if (err) j["error"] = err.Message();
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string PingDoc(bool ok, double latency_ms, const std::string& via, const std::string& error) {
  nlohmann::ordered_json j;
  j["ok"] = ok;
  if (latency_ms != 0) j["latencyMs"] = latency_ms;
  if (!via.empty()) j["via"] = via;
  if (!error.empty()) j["error"] = error;
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

std::string Bridge::Ping(const std::string& target, int32_t timeout_ms) {
  std::shared_ptr<MeshServer> srv;
  {
    MutexLock l(mu_);
    if (run_) srv = run_->srv;
  }
  if (!srv) return PingDoc(false, 0, "", "tunnel not running");
  if (Error err = srv->Start()) return PingDoc(false, 0, "", "no LocalClient: " + err.Message());
  Result<netip::Addr> ip = netip::ParseAddr(target);
  if (!ip.ok()) return PingDoc(false, 0, "", "bad target: " + ip.error().Message());
  const Duration limit = std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 5000);
  auto [ctx, cancel] = WithTimeout(Background(), limit);
  Result<ipnstate::PingResult> r = srv->Ping(ctx, *ip, "disco");
  cancel();
  if (!r.ok()) return PingDoc(false, 0, "", r.error().Message());
  if (!r->Err.empty()) return PingDoc(false, 0, "", r->Err);
  return PingDoc(true, r->LatencySeconds * 1000, r->ZUZURegionCode.empty() ? r->Endpoint : r->ZUZURegionCode, "");
}

std::string Bridge::Logout() {
  Result<std::shared_ptr<MeshServer>> srv = StartedServer();
  if (!srv.ok()) return OpEnvelope(srv.error());
  return OpEnvelope((*srv)->Logout(Background()));
}

std::string Bridge::RebindMagicsock() {
  Result<std::shared_ptr<MeshServer>> srv = StartedServer();
  if (!srv.ok()) return OpEnvelope(srv.error());
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(3));
  Error err = (*srv)->DebugAction(ctx, "rebind");
  cancel();
  return OpEnvelope(err);
}

std::string Bridge::NetworkChanged() { return RebindMagicsock(); }

}  // namespace halvern::bridge
