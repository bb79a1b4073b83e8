// File: host/halvern/embedded_qv_core.h
//
// `EmbeddedQvCore`: the one object between the windows' UI engines and the
// in-process bridge. It makes the bridge on first use and keeps it for the
// life of the process, paces the engine's status stream (the coalescer: the
// newest document wins, at most one delivery per 100 ms, delivered on the
// GUI thread) and fans engine events out to the sinks of the listening
// window engines, named by their engine token.
//
// No method may be called on the GUI thread when it reaches the bridge
// (EnsureBridge, the wrappers, Down, CorvnetPrefixes): the bridge may block.
// Its locks are never held together, and none is held while a sink, a
// listener or the bridge runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "base/time.h"
#include "host/channel/main_queue.h"
#include "host/halvern/bridge_api.h"
#include "host/halvern/desk_media.h"
#include "host/halvern/network_watcher.h"
#include "host/halvern/path_monitor.h"
#include "qvtime/clock.h"
#include "runtime/serial/serial_queue.h"
#include "types/logger/logger.h"

namespace velmora::core {

class EmbeddedQvCore : public std::enable_shared_from_this<EmbeddedQvCore> {
 public:
  using Sink = std::function<void(const std::string&)>;

  static constexpr halvern::Duration kEmitThrottle = 100 * halvern::kMillisecond;

  struct Options {
    std::shared_ptr<BridgeLibrary> library;
    std::shared_ptr<channel::MainQueue> main;
    std::shared_ptr<halvern::qvtime::Clock> clock;
    std::string state_dir;  // PrepareStateDir()'s, normally
    // The process's desk media, handed to each new bridge before anyone
    // else sees it; null: the bridge gets none.
    std::shared_ptr<DeskMedia> desk;
    // The network path monitor of each network watcher; null when none can
    // be had (the watcher is then left out).
    std::function<std::unique_ptr<PathMonitor>()> path_monitor;
    halvern::logger::Logf logf;
  };
  static std::shared_ptr<EmbeddedQvCore> New(Options options);
  // The desktop's options: the engine framework's C interface, the system
  // clock, netlink for the network watcher and the standard log.
  static Options DesktopOptions(std::shared_ptr<channel::MainQueue> main, std::shared_ptr<DeskMedia> desk,
                                std::string state_dir);
  ~EmbeddedQvCore();

  // Names the GUI thread's queue of the process's core and its desk media
  // (none: null), at start-up, once the QCoreApplication exists
  // (qt_main_queue.h) and before the first Shared(); only the first call
  // counts. Both can only be made there, and this package stays free of Qt.
  static void InstallShared(std::shared_ptr<channel::MainQueue> main, std::shared_ptr<DeskMedia> desk = nullptr);
  // The process's one core, over the engine framework's C interface, the
  // system clock, the installed queue and the prepared state directory: made
  // on the first call after InstallShared (null before it), from any thread,
  // and never destroyed. Making it makes no engine call.
  static std::shared_ptr<EmbeddedQvCore> Shared();

  // The bridge, made and wired on the first call that succeeds; null while
  // none can be made (the next call tries again).
  BridgeApi* EnsureBridge();

  // The directory the bridge keeps its state under.
  const std::string& state_dir() const { return opt_.state_dir; }
  // The TUN descriptor of the current start, -1 when the engine uses its
  // userspace stack. The bridge owns an adopted descriptor: this is only its
  // number, never closed here.
  int32_t tun_fd() const { return tun_fd_.load(); }
  void set_tun_fd(int32_t fd) { tun_fd_.store(fd); }

  // The bridge's answers, or the fixed ones without a bridge.
  std::string Status();
  std::string Version();
  std::string SftpCancel(const std::string& transfer_id);
  std::string EnableMeshFS(bool enable, bool writable, const std::string& root_dir);
  std::string MeshExecRead(int32_t session);
  std::string MeshExecClose(int32_t session);
  std::string ActiveForwards();
  std::string CorvdropSend(const std::string& peer_id, const std::string& file_path, const std::string& file_name);

  // Stops the network watcher and the engine; the bridge's error text, or
  // nothing on success or when no bridge was made (none is made here).
  std::optional<std::string> Down();
  // The cached own mesh addresses; {"ipv4":"","ipv6":""} before a bridge exists.
  std::string CachedIPsJSON();
  // The mesh prefixes in CIDR text; empty without a bridge or on a malformed answer.
  std::vector<std::string> CorvnetPrefixes();
  // Replaces the network watcher with a fresh one, started; after each
  // successful start of the engine.
  void StartNetworkWatcher();

  // The event sinks of one listening window engine, registered by owner (its
  // plugin instance) under its token; they replace owner's earlier ones
  // under that token. A window engine that listens before it has its own
  // token shares token 0 with the main window without displacing it.
  void SetSinks(int64_t token, const void* owner, Sink status, Sink cursor);
  // Removes the sinks that owner registered under token.
  void RemoveSinks(int64_t token, const void* owner);
  // Removes every sink registered under token.
  void DetachEngineSink(int64_t token);

  // The desk media; null when the core has none.
  DeskMedia* desk() const { return opt_.desk.get(); }
  // A remote-desktop window's engine: its texture registry is recorded
  // under token, and the renderers of the sessions it opens register there.
  void AttachDeskEngine(int64_t token, std::shared_ptr<texture::TextureRegistry> registry);
  // Forgets the window's registry and tears down the renderers and the
  // audio of the sessions drawn on it.
  void DetachDeskEngine(int64_t token);
  // Ends one viewer session's renderer and audio; nothing for an unknown id.
  void TearDownDeskSession(int32_t session);

  // Installs the engine listeners once the bridge exists; until one call has
  // installed all three, a later call tries again.
  void InstallEngineListeners();
  // A status document from the engine: through the coalescer.
  void EnqueueEmit(std::string doc);
  // Whether the coalescer holds a delivery it has not handed over yet.
  bool EmitPending();
  // Calls every status sink with doc (copied out of the map first).
  void FanOutStatus(const std::string& doc);

 private:
  struct Sinks {
    Sink status;
    Sink cursor;
  };
  using SinkKey = std::pair<int64_t, uintptr_t>;  // token, owner
  explicit EmbeddedQvCore(Options options);
  void DeliverEmit();
  // A cursor event goes to the window that renders its session, else to
  // every listening window engine.
  void RouteCursor(const std::string& doc);
  std::vector<Sink> CopySinks(Sink Sinks::*which);
  // The bridge's answer through fn, or fallback without a bridge.
  template <typename F>
  std::string WithBridge(F fn, const char* fallback) {
    BridgeApi* b = EnsureBridge();
    return b != nullptr ? fn(*b) : std::string(fallback);
  }

  const Options opt_;
  std::atomic<int32_t> tun_fd_{-1};

  halvern::Mutex bridge_mu_;
  std::unique_ptr<BridgeApi> bridge_ HV_GUARDED_BY(bridge_mu_);

  halvern::Mutex listener_mu_;
  bool listeners_installed_ HV_GUARDED_BY(listener_mu_) = false;
  bool listeners_installing_ HV_GUARDED_BY(listener_mu_) = false;

  halvern::Mutex emit_mu_;
  std::optional<std::string> emit_latest_ HV_GUARDED_BY(emit_mu_);
  bool emit_scheduled_ HV_GUARDED_BY(emit_mu_) = false;
  std::optional<halvern::Time> emit_last_deliver_ HV_GUARDED_BY(emit_mu_);
  std::unique_ptr<halvern::SerialQueue> emit_queue_;

  halvern::Mutex watcher_mu_;
  std::unique_ptr<NetworkWatcher> watcher_ HV_GUARDED_BY(watcher_mu_);

  halvern::Mutex engines_mu_;
  std::map<SinkKey, Sinks> engines_ HV_GUARDED_BY(engines_mu_);
};

}  // namespace velmora::core
