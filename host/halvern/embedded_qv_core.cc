#include "host/halvern/embedded_qv_core.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include <nlohmann/json.hpp>

#include "host/halvern/no_bridge.h"

namespace velmora::core {

using halvern::MutexLock;

std::shared_ptr<EmbeddedQvCore> EmbeddedQvCore::New(Options options) {
  return std::shared_ptr<EmbeddedQvCore>(new EmbeddedQvCore(std::move(options)));
}

EmbeddedQvCore::EmbeddedQvCore(Options options)
    : opt_(std::move(options)), emit_queue_(std::make_unique<halvern::SerialQueue>("emit-throttle", opt_.clock)) {}

EmbeddedQvCore::~EmbeddedQvCore() {
  if (opt_.desk) opt_.desk->UnwireBridge();
}

BridgeApi* EmbeddedQvCore::EnsureBridge() {
  MutexLock l(bridge_mu_);
  if (bridge_) return bridge_.get();
  std::unique_ptr<BridgeApi> b = opt_.library->NewBridge(opt_.state_dir);
  if (!b) return nullptr;
  if (opt_.desk) opt_.desk->WireBridge(*b);
  bridge_ = std::move(b);
  return bridge_.get();
}

std::string EmbeddedQvCore::Status() {
  return WithBridge([](BridgeApi& b) { return b.Status(); }, kStatusUnavailable);
}

std::string EmbeddedQvCore::Version() {
  return WithBridge([](BridgeApi& b) { return b.Version(); }, kVersionUnavailable);
}

std::string EmbeddedQvCore::SftpCancel(const std::string& transfer_id) {
  return WithBridge([&](BridgeApi& b) { return b.SftpCancel(transfer_id); }, kBridgeUnavailable);
}

std::string EmbeddedQvCore::EnableMeshFS(bool enable, bool writable, const std::string& root_dir) {
  return WithBridge([&](BridgeApi& b) { return b.EnableMeshFS(enable, writable, root_dir); }, kBridgeUnavailable);
}

std::string EmbeddedQvCore::MeshExecRead(int32_t session) {
  return WithBridge([&](BridgeApi& b) { return b.MeshExecRead(session); }, kMeshExecReadUnavailable);
}

std::string EmbeddedQvCore::MeshExecClose(int32_t session) {
  return WithBridge([&](BridgeApi& b) { return b.MeshExecClose(session); }, kMeshExecCloseUnavailable);
}

std::string EmbeddedQvCore::ActiveForwards() {
  return WithBridge([](BridgeApi& b) { return b.ActiveForwardsJSON(); }, kForwardsUnavailable);
}

std::string EmbeddedQvCore::CorvdropSend(const std::string& peer_id, const std::string& file_path,
                                         const std::string& file_name) {
  return WithBridge([&](BridgeApi& b) { return b.CorvdropSend(peer_id, file_path, file_name); },
                    kBridgeUnavailable);
}

std::optional<std::string> EmbeddedQvCore::Down() {
  std::unique_ptr<NetworkWatcher> watcher;
  {
    MutexLock l(watcher_mu_);
    watcher = std::move(watcher_);
  }
  if (watcher) watcher->Stop();
  watcher.reset();
  BridgeApi* b;
  {
    MutexLock l(bridge_mu_);
    b = bridge_.get();
  }
  if (b == nullptr) return std::nullopt;
  halvern::Error err = b->Down();
  // The bridge closed an adopted descriptor with the engine.
  tun_fd_.store(-1);
  if (!err) return std::nullopt;
  return err.Message();
}

std::string EmbeddedQvCore::CachedIPsJSON() {
  {
    MutexLock l(bridge_mu_);
    if (!bridge_) return kNoCachedIPs;
  }
  return opt_.library->CachedIPsJSON(opt_.state_dir, "velmora");
}

std::vector<std::string> EmbeddedQvCore::CorvnetPrefixes() {
  const std::string text = WithBridge([](BridgeApi& b) { return b.CorvnetPrefixesJSON(); }, "[]");
  nlohmann::json j = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> out;
  if (!j.is_array()) return out;
  for (const auto& e : j) {
    if (!e.is_string()) return {};
    out.push_back(e.get<std::string>());
  }
  return out;
}

void EmbeddedQvCore::StartNetworkWatcher() {
  std::unique_ptr<NetworkWatcher> old;
  {
    MutexLock l(watcher_mu_);
    old = std::move(watcher_);
  }
  if (old) old->Stop();
  old.reset();
  std::unique_ptr<PathMonitor> monitor = opt_.path_monitor ? opt_.path_monitor() : nullptr;
  if (!monitor) {
    opt_.logf("velmora: no network path monitor; the engine will not rebind on network changes");
    return;
  }
  auto rebind = [weak = weak_from_this()]() -> std::string {
    auto core = weak.lock();
    if (!core) return R"({"ok":false,"error":"core gone"})";
    BridgeApi* b = core->EnsureBridge();
    return b != nullptr ? b->RebindMagicsock() : kBridgeUnavailable;
  };
  auto watcher = std::make_unique<NetworkWatcher>(std::move(monitor), std::move(rebind), opt_.clock,
                                                  halvern::logger::WithPrefix(opt_.logf, "network: "));
  watcher->Start();
  MutexLock l(watcher_mu_);
  // A concurrent start may have stored one meanwhile; the newer one wins.
  old = std::move(watcher_);
  watcher_ = std::move(watcher);
}

void EmbeddedQvCore::SetSinks(int64_t token, const void* owner, Sink status, Sink cursor) {
  MutexLock l(engines_mu_);
  engines_[{token, reinterpret_cast<uintptr_t>(owner)}] = Sinks{std::move(status), std::move(cursor)};
}

void EmbeddedQvCore::RemoveSinks(int64_t token, const void* owner) {
  MutexLock l(engines_mu_);
  engines_.erase({token, reinterpret_cast<uintptr_t>(owner)});
}

void EmbeddedQvCore::DetachEngineSink(int64_t token) {
  MutexLock l(engines_mu_);
  engines_.erase(engines_.lower_bound({token, 0}), engines_.upper_bound({token, UINTPTR_MAX}));
}

void EmbeddedQvCore::InstallEngineListeners() {
  {
    MutexLock l(listener_mu_);
    if (listeners_installed_ || listeners_installing_) return;
    listeners_installing_ = true;
  }
  BridgeApi* b = EnsureBridge();
  if (b != nullptr) {
    std::weak_ptr<EmbeddedQvCore> weak = weak_from_this();
    b->SetListener([weak](std::string_view doc) {
      if (auto core = weak.lock()) core->EnqueueEmit(std::string(doc));
    });
    b->SetCursorListener([weak](std::string_view doc) {
      if (auto core = weak.lock()) core->RouteCursor(std::string(doc));
    });
    b->SetDeskViewersListener([weak](std::string_view doc) {
      if (auto core = weak.lock()) core->FanOutStatus(std::string(doc));
    });
  }
  MutexLock l(listener_mu_);
  listeners_installing_ = false;
  listeners_installed_ = b != nullptr;
}

void EmbeddedQvCore::EnqueueEmit(std::string doc) {
  halvern::Time now;
  std::optional<halvern::Time> last;
  {
    MutexLock l(emit_mu_);
    emit_latest_ = std::move(doc);  // a document still waiting is dropped
    if (emit_scheduled_) return;  // the pending delivery carries this one
    emit_scheduled_ = true;
    now = opt_.clock->Now();
    last = emit_last_deliver_;
  }
  if (last) {
    const halvern::Duration since = now.Sub(*last);
    if (since < kEmitThrottle) {
      emit_queue_->AsyncAfter(kEmitThrottle - since, [weak = weak_from_this()] {
        if (auto core = weak.lock()) core->DeliverEmit();
      });
      return;
    }
  }
  DeliverEmit();
}

bool EmbeddedQvCore::EmitPending() {
  MutexLock l(emit_mu_);
  return emit_scheduled_;
}

void EmbeddedQvCore::DeliverEmit() {
  std::string doc;
  {
    MutexLock l(emit_mu_);
    if (!emit_latest_) {
      emit_scheduled_ = false;
      return;
    }
    doc = std::move(*emit_latest_);
    emit_latest_.reset();
    emit_last_deliver_ = opt_.clock->Now();
  }
  opt_.main->Post([weak = weak_from_this(), doc = std::move(doc)] {
    if (auto core = weak.lock()) core->FanOutStatus(doc);
  });
  {
    MutexLock l(emit_mu_);
    if (!emit_latest_) {
      emit_scheduled_ = false;
      return;
    }
  }
  // A newer document came while this one was handed over.
  emit_queue_->AsyncAfter(kEmitThrottle, [weak = weak_from_this()] {
    if (auto core = weak.lock()) core->DeliverEmit();
  });
}

std::vector<EmbeddedQvCore::Sink> EmbeddedQvCore::CopySinks(Sink Sinks::*which) {
  std::vector<Sink> out;
  MutexLock l(engines_mu_);
  out.reserve(engines_.size());
  for (const auto& [key, sinks] : engines_) {
    if (sinks.*which) out.push_back(sinks.*which);
  }
  return out;
}

void EmbeddedQvCore::FanOutStatus(const std::string& doc) {
  for (const Sink& s : CopySinks(&Sinks::status)) s(doc);
}

void EmbeddedQvCore::AttachDeskEngine(int64_t token, std::shared_ptr<texture::TextureRegistry> registry) {
  if (opt_.desk) opt_.desk->AttachEngine(token, std::move(registry));
}

void EmbeddedQvCore::DetachDeskEngine(int64_t token) {
  if (!opt_.desk) return;
  for (int32_t session : opt_.desk->DetachEngine(token)) opt_.desk->CloseAudioSession(session);
}

void EmbeddedQvCore::TearDownDeskSession(int32_t session) {
  if (!opt_.desk) return;
  opt_.desk->CloseRenderer(session);
  opt_.desk->CloseAudioSession(session);
}

void EmbeddedQvCore::RouteCursor(const std::string& doc) {
  // The owner is looked up before enginesMu: the sink takes its own lock.
  std::optional<int64_t> owner;
  if (opt_.desk) {
    nlohmann::json j = nlohmann::json::parse(doc, nullptr, /*allow_exceptions=*/false);
    if (j.is_object()) {
      auto session = j.find("session");
      // A number outside the session ids' range names no session.
      const double id = session != j.end() && session->is_number() ? session->get<double>() : NAN;
      if (id >= INT32_MIN && id <= INT32_MAX) owner = opt_.desk->EngineTokenOfSession(static_cast<int32_t>(id));
    }
  }
  Sink only;
  if (owner) {
    MutexLock l(engines_mu_);
    for (auto it = engines_.lower_bound({*owner, 0}); it != engines_.end() && it->first.first == *owner; ++it) {
      if (it->second.cursor) {
        only = it->second.cursor;
        break;
      }
    }
  }
  if (only) {
    only(doc);
    return;
  }
  for (const Sink& s : CopySinks(&Sinks::cursor)) s(doc);
}

}  // namespace velmora::core
