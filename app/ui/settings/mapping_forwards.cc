#include "app/ui/settings/mapping_forwards.h"

#include <utility>

namespace velmora::settings {
namespace {

using halvern::Result;
using util::Pending;
using util::Unit;

constexpr char kNotConnected[] = "not connected";

}  // namespace

MappingForwards::MappingForwards(bridge::Halvern& halvern, state::AppPrefs& prefs, FeatureConnection& connection,
                                 std::function<Pending<Unit>()> pruneRdpFiles, std::function<util::Timestamp()> now)
    : halvern_(halvern), prefs_(prefs), connection_(connection), pruneRdpFiles_(std::move(pruneRdpFiles)),
      now_(std::move(now)) {
  listener_ = connection_.AddListener([this] {
    if (TunnelRunning(connection_)) return Adopt(connection_.status().eventSeq);
    adoptedSeq_ = -1;
    if (ports_.empty()) return;
    ports_.clear();
    tokens_.clear();
    NotifyListeners();
  });
  if (TunnelRunning(connection_)) Adopt(connection_.status().eventSeq);
}

void MappingForwards::Adopt(int64_t eventSeq) {
  if (eventSeq == adoptedSeq_) return;
  adoptedSeq_ = eventSeq;
  // A failed read keeps what the map holds.
  halvern_.activeForwards(this, [this](Result<bridge::ActiveForwardsSnapshot> listed) {
    if (!listed.ok() || !TunnelRunning(connection_)) return;
    bool changed = false;
    for (const auto& [key, port] : listed->byTarget) {
      changed |= ports_[key] != port;
      ports_[key] = port;
    }
    for (const bridge::ActiveForwardEntry& e : listed->withToken) tokens_[e.target] = e.token;
    if (changed) NotifyListeners();
  });
}

MappingForwards::~MappingForwards() { connection_.RemoveListener(listener_); }

Pending<Unit> MappingForwards::tryOpenMapping(const state::PortMapping& mapping) {
  return Open(mapping.host, mapping.peerPort, mapping.localPort, false).Then(this, [](const auto&) {});
}

Pending<std::optional<std::string>> MappingForwards::reactivateForward(const std::string& host, bool rdp,
                                                                       std::optional<int> localPort, int peerPort) {
  return Open(host, peerPort, localPort, rdp);
}

Pending<std::optional<std::string>> MappingForwards::Open(const std::string& host, int peerPort,
                                                          std::optional<int> localPort, bool rdp) {
  const std::string key = host + ":" + std::to_string(peerPort);
  if (!TunnelRunning(connection_)) {
    return Record(key, rdp, kNotConnected).Then(this, [](const auto&) -> std::optional<std::string> {
      return kNotConnected;
    });
  }
  std::optional<int64_t> wanted;
  if (localPort) wanted = *localPort;
  return Pending<bridge::PortForward>::Of(this,
                                          [this, host, peerPort, wanted](QObject* ctx, auto done) {
                                            halvern_.openPortForward(host, peerPort, wanted, ctx, done);
                                          })
      .Then(this, [this, key, rdp, localPort](const Result<bridge::PortForward>& r) -> Pending<std::optional<std::string>> {
        std::optional<std::string> error;
        if (!r.ok()) {
          error = r.error().Message();
        } else if (!r->ok) {
          error = r->error.empty() ? std::string("forward refused") : r->error;
        }
        if (!error) {
          ports_[key] = r->localPort;
          tokens_[key] = r->token;
          NotifyListeners();
          // The port the engine chose is the mapping's from now on.
          if (!rdp && !localPort) {
            for (state::PortMapping m : prefs_.portMappings()) {
              if (m.key() != key) continue;
              m.localPort = static_cast<int>(r->localPort);
              (void)prefs_.addPortMapping(m);
            }
          }
        }
        return Record(key, rdp, error).Then(this, [error](const auto&) { return error; });
      });
}

Pending<Unit> MappingForwards::Record(const std::string& key, bool rdp, std::optional<std::string> error) {
  const util::Timestamp at = now_();
  auto update = [at, error](const std::optional<state::ForwardMeta>& meta) {
    state::ForwardMeta base = meta.value_or(state::ForwardMeta{.addedAt = at});
    if (!error) return base.copyWith({.consecutiveFailures = 0, .lastError = std::optional<std::string>(),
                                      .lastSuccessAt = std::optional<util::Timestamp>(at)});
    return base.copyWith({.consecutiveFailures = base.consecutiveFailures + 1, .lastError = error,
                          .lastFailureAt = std::optional<util::Timestamp>(at)});
  };
  return rdp ? prefs_.updateRdpForwardMeta(key, update) : prefs_.updatePortMappingMeta(key, update);
}

Pending<Unit> MappingForwards::closeForward(const std::string& key) {
  const auto token = tokens_.find(key);
  if (token == tokens_.end()) return Pending<Unit>::Ready(Unit());
  std::string t = token->second;
  tokens_.erase(token);
  ports_.erase(key);
  NotifyListeners();
  return Pending<Unit>::Of(this, [this, t](QObject* ctx, auto done) {
           halvern_.closePortForward(t, ctx, [done](halvern::Error e) {
             if (e.ok()) {
               done(Unit());
             } else {
               done(std::move(e));
             }
           });
         })
      .Then(this, [](const auto&) {});
}

}  // namespace velmora::settings
