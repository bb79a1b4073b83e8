// File: qvd/system.h
//
// `System`: the container through which the parts of one engine instance
// find each other. The embeddable server creates it with `NewSystem`, hands
// `Set` to the userspace engine, which files its TUN wrapper, magic socket,
// DNS manager, router, dialer and network monitor, and then files the engine,
// the userspace TCP/IP glue and the state store itself. The backend and the
// other parts read the slots with `Get`.
//
//   std::unique_ptr<qvd::System> sys = qvd::NewSystem();
//   conf.SetSubsystem = [s = sys.get()](std::any v) { s->Set(v); };
//   ...
//   sys->Set(engine);
//   std::shared_ptr<ipn::StateStore> store = sys->StateStore.Get();
//
// Each slot is filled once (subsystem.h); every misuse is fatal. There is no
// lock: the container is filled during start-up, before other tasks read it,
// and afterwards only read. The parts it holds do their own locking.
#pragma once

#include <any>
#include <memory>
#include <string>
#include <type_traits>

#include "control/controlknobs/controlknobs.h"
#include "health/health.h"
#include "ipn/conffile/conffile.h"
#include "ipn/state_store.h"
#include "logtail/http.h"
#include "net/dns/manager.h"
#include "net/netmon/monitor.h"
#include "net/qvdial/qvdial.h"
#include "net/qvtun/wrapper.h"
#include "net/tlsconn/certificate.h"
#include "proxymap/proxymap.h"
#include "qvd/netstack.h"
#include "qvd/subsystem.h"
#include "util/eventbus/eventbus.h"
#include "util/syspolicy/policyclient/policyclient.h"
#include "util/usermetric/usermetric.h"
#include "wgengine/engine.h"
#include "wgengine/magicsock/magicsock.h"
#include "wgengine/router/router.h"

namespace halvern::drive {
// The file-sharing file systems; no part of this build files them.
class FileSystemForLocal;
class FileSystemForRemote;
}  // namespace halvern::drive

namespace halvern::qvd {

namespace internal {
// The first of Is that T implements, else T itself.
template <typename T, typename... Is>
struct FirstInterface : std::type_identity<T> {};
template <typename T, typename I, typename... Is>
struct FirstInterface<T, I, Is...>
    : std::conditional_t<std::is_convertible_v<T*, I*>, std::type_identity<I>, FirstInterface<T, Is...>> {};
}  // namespace internal

class System {
 public:
  System() = default;  // empty; NewSystemWithBus fills the bus and tracker
  System(const System&) = delete;
  System& operator=(const System&) = delete;

  SubSystem<std::shared_ptr<eventbus::Bus>> Bus;
  SubSystem<std::shared_ptr<qvdial::Dialer>> Dialer;
  SubSystem<std::shared_ptr<dns::Manager>> DNSManager;
  SubSystem<std::shared_ptr<wgengine::Engine>> Engine;
  SubSystem<std::shared_ptr<netmon::Monitor>> NetMon;
  SubSystem<std::shared_ptr<magicsock::Conn>> MagicSock;
  SubSystem<bool> NetstackRouter;  // the router is the userspace stack
  SubSystem<std::shared_ptr<router::Router>> Router;
  SubSystem<std::shared_ptr<qvtun::Wrapper>> Tun;
  SubSystem<std::shared_ptr<ipn::StateStore>> StateStore;
  SubSystem<std::shared_ptr<NetstackImpl>> Netstack;
  SubSystem<std::shared_ptr<drive::FileSystemForLocal>> DriveForLocal;
  SubSystem<std::shared_ptr<drive::FileSystemForRemote>> DriveForRemote;
  SubSystem<std::shared_ptr<policyclient::Client>> PolicyClient;
  SubSystem<health::Tracker> HealthTracker;
  // Requests over the coordination channel; the backend files itself.
  SubSystem<std::shared_ptr<logtail::RoundTripper>> NoiseRoundTripper;

  // Plain fields, filled directly by their owners.
  std::shared_ptr<const tlsconn::CertPool> ExtraRootCAs;    // none: the system's roots only
  std::shared_ptr<const conffile::Config> InitialConfig;    // none: start from stored preferences
  std::string SocketPath;                                   // the local API socket

  // Files v in the slot its type picks: first the parts held by pointer to
  // their own class (bus, TUN wrapper, DNS manager, network monitor, magic
  // socket, health tracker, dialer), then the interfaces in the order Engine,
  // Router, StateStore, NetstackImpl, the two drive file systems, policy
  // client. `v` must hold exactly the slot's type (std::shared_ptr<...> of
  // that class or interface, health::Tracker by value). A TUN wrapper around
  // the fake TUN device marks the container as netstack-only. Anything else,
  // and a null pointer, is fatal "unknown type %T"; a second, different value
  // for a slot is fatal "%v is already set".
  void Set(const std::any& v);

  // Typed form: a class behind one of the interfaces files under the first
  // interface it implements (the drive file systems, declared only, take
  // their own type); everything else as Set(std::any).
  template <typename T>
  void Set(std::shared_ptr<T> v) {
    using Slot = typename internal::FirstInterface<T, wgengine::Engine, router::Router, ipn::StateStore, NetstackImpl,
                                                   policyclient::Client>::type;
    Set(std::any(std::shared_ptr<Slot>(std::move(v))));
  }

  // PolicyClient when set, else the process's client (defaults for every read).
  policyclient::Client& PolicyClientOrDefault() const;

  // The engine runs without a real TUN device.
  bool IsNetstack() const { return only_netstack_; }
  // NetstackRouter is set and true, or the engine is netstack-only.
  bool IsNetstackRouter() const;

  // The one instance every part shares.
  proxymap::Mapper* ProxyMapper() { return &proxy_map_; }
  const std::shared_ptr<controlknobs::Knobs>& ControlKnobs() const { return control_knobs_; }
  usermetric::Registry* UserMetricsRegistry() { return &user_metrics_registry_; }

 private:
  bool only_netstack_ = false;
  proxymap::Mapper proxy_map_;
  usermetric::Registry user_metrics_registry_;
  const std::shared_ptr<controlknobs::Knobs> control_knobs_ = std::make_shared<controlknobs::Knobs>();
};

// A container with a new bus (default options), as NewSystemWithBus.
std::unique_ptr<System> NewSystem();

// A new container holding bus and a new health tracker on it; a null bus is
// fatal "nil eventbus".
std::unique_ptr<System> NewSystemWithBus(std::shared_ptr<eventbus::Bus> bus);

}  // namespace halvern::qvd
