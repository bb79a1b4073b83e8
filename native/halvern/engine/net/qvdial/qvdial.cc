/*
 * Keeps the dialer's settings and the table of open system connections, and closes the TCP ones
 * that a network change affects. SystemDial stores each connection under an id and hands out a
 * SysConn, whose Close goes back through that id. Changes reach LinkChanged either from a monitor
 * callback or from a task on the event bus; SetNetMon and SetBus each drop the other source, so a
 * change is not handled twice. Whatever may wait for a running LinkChanged has to happen outside
 * mu_, which LinkChanged takes.
 */
#include "net/qvdial/qvdial.h"

#include <utility>

#include "base/check.h"
#include "base/sprintf.h"
#include "net/netio/forwarding_conn.h"
#include "net/qvdial/udp_conn.h"
#include "runtime/chan.h"
#include "runtime/task.h"
#include "util/clientmetric/clientmetric.h"

namespace halvern::qvdial {
namespace {

struct Counters {
  clientmetric::Metric* linkchange_closes = clientmetric::NewCounter("qvdial_linkchange_closes");
  clientmetric::Metric* no_default_route = clientmetric::NewCounter("qvdial_changedelta_no_default_route");
};

// The local static is built once, on the first call, even when several tasks make it together.
const Counters& GetCounters() {
  static const Counters c;
  return c;
}

// UDP connections and the initial state never count. Of the four triggers only the last looks at
// the connection itself, so when the default interface moves, a TCP connection is closed even if
// its local address still exists.
bool AffectedByChange(const netmon::ChangeDelta& d, const netio::Conn& c) {
  const netio::Addr local = c.LocalAddr(), remote = c.RemoteAddr();
  if (local.network != "tcp" || remote.network != "tcp" || d.IsInitialState) return false;
  return d.DefaultInterfaceChanged || d.HasPACOrProxyConfigChanged || d.DefaultRouteInterface.empty() ||
         d.InterfaceIPDisappeared(local.ip.addr());
}

// Callers hold mu_, so the close runs on its own task, where a slow one cannot block the dialer.
void CloseOnNewTask(std::shared_ptr<netio::Conn> c) {
  GoDetached("qvdial-close", [c = std::move(c)] { c->Close(); });
}

}  // namespace

// What SystemDial hands out: closing it forgets it in the dialer.
class SysConn final : public netio::ForwardingConn {
 public:
  SysConn(std::shared_ptr<netio::Conn> c, uint64_t id, std::weak_ptr<Dialer> d)
      : ForwardingConn(std::move(c)), id_(id), d_(std::move(d)) {}

  // Succeeds at once, also when a link change already closed it.
  Error Close() override {
    // The weak pointer lets a connection outlive its dialer; with the dialer gone there is no
    // table entry left to remove, and the connection is closed directly.
    if (auto d = d_.lock()) {
      d->CloseSysConn(id_);
    } else {
      c_->Close();
    }
    return {};
  }

 private:
  const uint64_t id_;
  const std::weak_ptr<Dialer> d_;
};

// Creates the counters now, so they exist before the first link change.
Dialer::Dialer() { GetCounters(); }

void Dialer::SetTUNName(std::string name) {
  MutexLock lk(mu_);
  tun_name_ = std::move(name);
}

void Dialer::SetNetMon(std::shared_ptr<netmon::Monitor> mon) {
  std::function<void()> old_unregister;
  {
    MutexLock lk(mu_);
    if (mon == net_mon_) return;
    // Taken out under the lock, so that only one caller can get to run it.
    old_unregister = std::exchange(net_mon_unregister_, nullptr);
  }
  // Unregistering waits for a callback in flight; on its own task it does not hold up the caller.
  if (old_unregister) GoDetached("qvdial-unregister", std::move(old_unregister));
  // The monitor's callback now carries link changes; the bus task would
  // report each one twice.
  CloseBusSubscription();
  std::function<void()> unregister;
  if (mon) {
    // Held weakly, so the monitor does not keep the dialer alive.
    std::weak_ptr<Dialer> weak = weak_from_this();
    unregister = mon->RegisterChangeCallback([weak](const netmon::ChangeDelta& d) {
      if (auto self = weak.lock()) self->LinkChanged(d);
    });
  }
  MutexLock lk(mu_);
  net_mon_ = std::move(mon);
  net_mon_unregister_ = std::move(unregister);
}

std::shared_ptr<netmon::Monitor> Dialer::NetMon() {
  MutexLock lk(mu_);
  return net_mon_;
}

void Dialer::SetBus(std::shared_ptr<eventbus::Bus> bus) {
  std::function<void()> unregister;
  std::shared_ptr<eventbus::Client> client;
  {
    MutexLock lk(mu_);
    if (bus == bus_) return;
    // The same bus again has already returned above, so only a different one, or null, gets here.
    if (bus_) Fatal("different eventbus has already been set");
    unregister = std::exchange(net_mon_unregister_, nullptr);
    bus_ = bus;
    client = event_client_ = bus->Client("qvdial.Dialer");
  }
  if (unregister) unregister();
  auto sub = eventbus::Subscribe<netmon::ChangeDelta>(client);
  std::weak_ptr<Dialer> weak = weak_from_this();
  auto monitor = client->Monitor([weak, sub](const std::shared_ptr<eventbus::Client>& c) {
    for (;;) {
      netmon::ChangeDelta d;
      // Index 0 is a received change; any other result means the client is done, and the task
      // ends.
      if (Select(Recv(sub->Events(), &d), Recv(c->Done())) != 0) return;
      if (auto self = weak.lock()) self->LinkChanged(d);
    }
  });
  MutexLock lk(mu_);
  event_bus_subs_ = std::move(monitor);
}

void Dialer::CloseBusSubscription() {
  eventbus::Monitor subs;
  {
    MutexLock lk(mu_);
    // event_client_ marks a live subscription, so a second call does nothing.
    if (!event_client_) return;
    event_client_.reset();
    subs = std::exchange(event_bus_subs_, eventbus::Monitor());
  }
  subs.Close();
}

void Dialer::SetRoutes(const std::vector<netip::Prefix>& mesh_routes, const std::vector<netip::Prefix>& local_routes) {
  if (mesh_routes.empty() && local_routes.empty()) {
    routes_.Store(nullptr);
    return;
  }
  RouteTable::Builder b;
  // Mesh prefixes go in first, so that a prefix in both lists ends up with the later value, false.
  // Readers see the old table or the new one, never a half-built one.
  for (const auto& p : mesh_routes) b.Insert(p, true);
  for (const auto& p : local_routes) b.Insert(p, false);
  auto table = std::make_shared<const RouteTable>(b.Build());
  if (Logf) Logf("qvdial: routes, %d prefixes", table->Size());
  routes_.Store(std::move(table));
}

void Dialer::SetResolveZividEZU(ResolveZividEZUFunc f) { resolve_zividezu_.Store(std::move(f)); }

void Dialer::SetExitDNSDoH(std::string url) {
  MutexLock lk(mu_);
  if (url == exit_dns_doh_base_) return;
  exit_dns_doh_base_ = std::move(url);
  if (!exit_dns_doh_base_.empty() && !dns_cache_) dns_cache_ = std::make_shared<dnscache::MessageCache>();
  // Answers from the previous resolver must not serve the new one. Clearing the URL empties the
  // cache but keeps the object.
  if (dns_cache_) dns_cache_->Flush();
}

void Dialer::ProbeLocks() { MutexLock lk(mu_); }

Result<std::shared_ptr<netio::Conn>> Dialer::SystemDial(const Context& ctx, const std::string& network,
                                                        const std::string& address) {
  std::shared_ptr<netmon::Monitor> mon;
  {
    MutexLock lk(mu_);
    if (!net_mon_) return Error::New("SystemDial requires a netmon.Monitor; call SetNetMon first");
    if (closed_) return netio::ErrClosed();
    mon = net_mon_;
  }
  // The first dial to get here fixes the logger and the monitor for all later system dials.
  std::call_once(netns_dialer_once_, [&] {
    const logger::Logf logf = Logf ? Logf : logger::Discard;
    netns_dialer_ = netns::NewDialer(logf, mon);
    netns_control_ = netns::BindingControl(logf, mon);
  });
  HV_ASSIGN_OR_RETURN(auto conn, network.starts_with("udp") ? DialUDP(ctx, network, address, netns_control_)
                                                            : netns_dialer_->DialContext(ctx, network, address));
  // Taken only after the dial, which may be slow; a failed dial has returned already and leaves no
  // entry.
  MutexLock lk(mu_);
  const uint64_t id = next_sys_conn_id_++;
  active_sys_conns_[id] = conn;
  return std::shared_ptr<netio::Conn>(std::make_shared<SysConn>(std::move(conn), id, weak_from_this()));
}

void Dialer::CloseSysConn(uint64_t id) {
  MutexLock lk(mu_);
  auto it = active_sys_conns_.find(id);
  // Not found means a link change or an earlier Close has already removed it.
  if (it == active_sys_conns_.end()) return;
  CloseOnNewTask(std::move(it->second));
  active_sys_conns_.erase(it);
}

void Dialer::LinkChanged(const netmon::ChangeDelta& delta) {
  // Counts the change itself, whether or not any connection is closed.
  if (delta.DefaultRouteInterface.empty()) GetCounters().no_default_route->Add(1);
  bool any_closed = false;
  MutexLock lk(mu_);
  for (auto it = active_sys_conns_.begin(); it != active_sys_conns_.end();) {
    if (!AffectedByChange(delta, *it->second)) {
      ++it;
      continue;
    }
    if (Logf) {
      Logf("qvdial: closing system connection %v->%v due to link change", it->second->LocalAddr().String(),
           it->second->RemoteAddr().String());
    }
    CloseOnNewTask(std::move(it->second));
    it = active_sys_conns_.erase(it);
    any_closed = true;
  }
  // Adds one per change, not per connection: two connections closed by one route move count as 1.
  if (any_closed) GetCounters().linkchange_closes->Add(1);
}

Error Dialer::Close() {
  CloseBusSubscription();
  std::function<void()> unregister;
  {
    MutexLock lk(mu_);
    closed_ = true;
    unregister = std::exchange(net_mon_unregister_, nullptr);
    for (auto& [id, c] : active_sys_conns_) c->Close();
    active_sys_conns_.clear();
  }
  // Outside mu_: unregistering waits for a link-change call in flight, which
  // takes mu_.
  if (unregister) unregister();
  PeerAPIHTTPClient()->CloseIdleConnections();
  return {};
}

}  // namespace halvern::qvdial
