/*
 * Assembles a whole node in the calling process, turns its notifications into JSON lines and
 * answers text commands about it. Start builds from the bottom up: bus and system, network
 * monitor, TUN device, engine, then the backend, which is handed the shared system holding the
 * earlier pieces. Two watches are in place before the backend is started, and both feed the one
 * output callback from tasks of their own. Shutdown goes the other way: it ends the watches first,
 * then closes backend, engine, monitor and bus.
 */
#include "ipn/ipnlocal/ipnlocaltest/node.h"

#include <set>
#include <sstream>

#include "base/sprintf.h"
#include "ipn/ipnlocal/network_lock_qka.h"
#include "ipn/ipnstate/ipnstate.h"
#include "ipn/store/file_store.h"
#include "net/netmon/monitor.h"
#include "net/qvdial/qvdial.h"
#include "net/tlsconn/certificate.h"
#include "platform/nstest/nstest.h"
#include "platform/wireguard/linux_tun.h"
#include "qvd/system.h"
#include "types/logid/logid.h"
#include "types/wire/json.h"
#include "util/usermetric/usermetric.h"
#include "wgengine/router/router.h"
#include "wgengine/userspace.h"

namespace halvern::ipnlocaltest {

namespace {

// A null list still writes [], so the key written just before it gets an array as its value either
// way.
void writeAddrs(wire::Writer& w, const wire::List<netip::Prefix>& addrs) {
  w.BeginArray();
  if (addrs) {
    for (const auto& p : *addrs) w.String(p.String());
  }
  w.EndArray();
}

// Puts the configured addresses on the TUN device with the ip tool; never
// removes any (the tests keep one set of addresses per run).
class tunRouter final : public router::Router {
 public:
  tunRouter(std::string tun, logger::Logf logf) : tun_(std::move(tun)), logf_(std::move(logf)) {}

  Error Close() override { return Error(); }
  Error Up() override { return Error(); }
  Error Set(const router::Config* cfg) override {
    // Without an address list nothing happens at all: the link and the routes wait for the first
    // config that carries one.
    if (!cfg || !cfg->LocalAddrs) return Error();
    // Held while the ip commands run too, so two overlapping calls cannot mix their steps.
    MutexLock l(mu_);
    for (const auto& p : *cfg->LocalAddrs) {
      // insert reports false for an address seen before, so a later config with the same list runs
      // no command for it; "ip addr add" would fail on a duplicate.
      if (!added_.insert(p.String()).second) continue;
      std::vector<std::string> argv = {"ip", "addr", "add", p.String(), "dev", tun_};
      // Without duplicate detection the address is usable at once.
      if (p.addr().Is6()) argv.push_back("nodad");
      HV_RETURN_IF_ERROR(nstest::Run(argv));
    }
    if (routed_) return Error();
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "set", tun_, "up"},
             {"ip", "route", "replace", "100.64.0.0/10", "dev", tun_},
             {"ip", "-6", "route", "replace", "fd7a:115c:a1e0::/48", "dev", tun_},
         }) {
      HV_RETURN_IF_ERROR(nstest::Run(argv));
    }
    // Set only once all three commands have succeeded. After a failure the next call runs the
    // whole list again, which "route replace" tolerates where "route add" would not.
    routed_ = true;
    logf_("ipnlocaltest: addresses on %s", tun_);
    return Error();
  }

 private:
  const std::string tun_;
  const logger::Logf logf_;
  Mutex mu_;
  std::set<std::string> added_ HV_GUARDED_BY(mu_);
  bool routed_ HV_GUARDED_BY(mu_) = false;
};

}  // namespace

std::string NotifyLine(const ipn::Notify& n) {
  wire::Writer w;
  w.BeginObject();
  if (n.State) {
    w.Key("state");
    w.String(ipn::StateName(*n.State));
  }
  // The node's own key comes straight after its addresses and before any peer. LockNodeProc::Self
  // in the interop test takes the first "key" after "self", so this order must stay.
  if (n.SelfChange.Valid()) {
    w.Key("self");
    writeAddrs(w, n.SelfChange->Addresses);
    w.Key("key");
    w.String(n.SelfChange->Key.String());
  }
  // A list that is set but empty gives "peers":[], while an empty removal list below gives no key.
  if (n.PeersChanged) {
    w.Key("peers");
    w.BeginArray();
    for (const auto& p : *n.PeersChanged) {
      if (!p.Valid()) continue;
      w.BeginObject();
      w.Key("id");
      w.Int(p->ID.value());
      w.Key("name");
      w.String(p->Name);
      w.Key("key");
      w.String(p->Key.String());
      w.Key("addrs");
      writeAddrs(w, p->Addresses);
      w.EndObject();
    }
    w.EndArray();
  }
  if (n.PeersRemoved && !n.PeersRemoved->empty()) {
    w.Key("removed");
    w.BeginArray();
    for (const corvcfg::NodeID& id : *n.PeersRemoved) w.Int(id.value());
    w.EndArray();
  }
  if (n.ErrMessage) {
    w.Key("error");
    w.String(*n.ErrMessage);
  }
  w.EndObject();
  return w.Take();
}

std::string DeltaLine(const ipn::Notify& n) {
  const bool patch = n.PeerChangedPatch && !n.PeerChangedPatch->empty();
  const bool state = n.PeerState && !n.PeerState->empty();
  // The empty string tells the delta watch to print nothing for this notification.
  if (!patch && !state) return "";
  wire::Writer w;
  w.BeginObject();
  if (patch) {
    w.Key("patch");
    wire::Encode(w, n.PeerChangedPatch);
  }
  if (state) {
    w.Key("peerState");
    wire::Encode(w, n.PeerState);
  }
  w.EndObject();
  return w.Take();
}

Result<std::unique_ptr<Node>> Node::Start(NodeOptions opts, std::function<void(const std::string&)> out) {
  // An early return below destroys n, and its destructor runs Shutdown; the null checks there
  // cover the pieces not made yet.
  std::unique_ptr<Node> n(new Node());
  const logger::Logf logf = opts.logf ? opts.logf : logger::Discard;
  n->opts_ = opts;
  n->out_ = std::move(out);
  n->bus_ = eventbus::Bus::New();
  n->sys_ = qvd::NewSystemWithBus(n->bus_);
  if (!opts.extraRootsPEM.empty()) {
    HV_ASSIGN_OR_RETURN(auto pool, tlsconn::CertPool::FromPEM(opts.extraRootsPEM));
    // Must precede the engine's config, which copies ExtraRootCAs from the system further down.
    n->sys_->ExtraRootCAs = std::move(pool);
  }
  HV_ASSIGN_OR_RETURN(n->netMon_, netmon::Monitor::New(n->bus_, logger::WithPrefix(logf, "netmon: ")));
  n->netMon_->Start();
  auto dialer = std::make_shared<qvdial::Dialer>();
  dialer->SetNetMon(n->netMon_);
  HV_ASSIGN_OR_RETURN(auto tun, wireguard::LinuxTun::Create(opts.tunName, 1280));

  wgengine::Config c;
  c.Tun = tun;
  c.Router = std::make_shared<tunRouter>(opts.tunName, logf);
  c.NetMon = n->netMon_;
  c.Dialer = dialer;
  c.HealthTracker = n->sys_->HealthTracker.Get();
  c.Metrics = std::make_shared<usermetric::Registry>();
  c.EventBus = n->bus_;
  c.ExtraRootCAs = n->sys_->ExtraRootCAs;
  c.ControlKnobs = n->sys_->ControlKnobs();
  c.RespondToPing = opts.respondToPing;
  // A plain pointer, because the node owns the system. sys_ is declared before engine_ and
  // backend_, so it is destroyed after the node's own references to them.
  qvd::System* sys = n->sys_.get();
  c.SetSubsystem = [sys](std::any v) { sys->Set(v); };
  HV_ASSIGN_OR_RETURN(n->engine_, wgengine::NewUserspaceEngine(logger::WithPrefix(logf, "engine: "), c));
  n->sys_->Set(n->engine_);

  HV_ASSIGN_OR_RETURN(auto store, ipn::store::NewFileStore(logf, opts.stateDir + "/corvaned.state"));
  n->sys_->Set(std::shared_ptr<ipn::StateStore>(store));
  ipnlocal::RegisterNetworkLock();
  HV_ASSIGN_OR_RETURN(n->backend_, ipnlocal::NewLocalBackend(logf, logid::PublicID(), sys, 0));
  n->backend_->SetVarRoot(opts.stateDir);

  auto [ctx, cancel] = WithCancel(Background());
  n->cancelWatch_ = cancel;
  DoneChan added(0);
  Node* self = n.get();
  n->watch_ = Go("ipnlocaltest-watch", [self, ctx = ctx, added] {
    self->backend_->WatchNotifications(
        ctx, ipn::NotifyInitialState | ipn::NotifyPeerChanges | ipn::NotifyNoPrivateKeys,
        [added] { added.Close(); },
        [self](const std::shared_ptr<const ipn::Notify>& note) {
          self->onNotify(*note);
          return true;
        });
  });
  // Waits until the watch reports itself added, so that no notification from the backend's Start
  // below can slip past it.
  added.Recv();
  DoneChan deltaAdded(0);
  // Shares the first watch's context, so the one cancelWatch_ ends both. It runs on a second task,
  // so out can be called from two tasks at once and has to cope with that.
  n->deltaWatch_ = Go("ipnlocaltest-delta-watch", [self, ctx = ctx, deltaAdded] {
    self->backend_->WatchNotifications(
        ctx, ipn::NotifyPeerPatches | ipn::NotifyPeerWireGuardState | ipn::NotifyNoPrivateKeys,
        [deltaAdded] { deltaAdded.Close(); },
        [self](const std::shared_ptr<const ipn::Notify>& note) {
          const std::string line = DeltaLine(*note);
          if (!line.empty() && self->out_) self->out_(line);
          return true;
        });
  });
  deltaAdded.Recv();

  ipn::Options o;
  ipn::Prefs p = ipn::NewPrefs();
  p.WantRunning = true;
  p.ControlURL = opts.controlURL;
  p.Hostname = opts.hostname;
  o.UpdatePrefs = p;
  o.AuthKey = opts.authKey;
  HV_RETURN_IF_ERROR(n->backend_->Start(o));
  return n;
}

void Node::onNotify(const ipn::Notify& note) {
  if (out_) out_(NotifyLine(note));
}

std::string Node::Command(const std::string& line, int64_t seq) {
  std::istringstream in(line);
  std::string cmd, arg1, arg2;
  in >> cmd >> arg1 >> arg2;
  wire::Writer w;
  w.BeginObject();
  w.Key("reply");
  w.String(cmd);
  w.Key("seq");
  w.Int(seq);
  // Closes the object and takes the text, so its result has to be returned at once, and it may be
  // called only where no key is waiting for its value.
  auto fail = [&](const std::string& msg) {
    w.Key("error");
    w.String(msg);
    w.EndObject();
    return w.Take();
  };
  if (cmd == "status") {
    ipnstate::StatusBuilder sb;
    sb.WantPeers = true;
    backend_->UpdateStatus(sb);
    w.Key("status");
    wire::Encode(w, *sb.Status());
  } else if (cmd == "whois" || cmd == "ping") {
    Result<netip::Addr> ip = netip::ParseAddr(arg1);
    if (!ip.ok()) return fail(ip.error().Message());
    if (cmd == "whois") {
      auto who = backend_->WhoIs("tcp", netip::AddrPort(*ip, 0));
      if (!who) return fail("no match for IP");
      w.Key("node");
      w.String(who->node.Valid() ? who->node->Name : "");
      w.Key("user");
      w.String(who->profile.Valid() ? who->profile->LoginName : "");
    } else {
      auto [ctx, cancel] = WithTimeout(Background(), 10 * kSecond);
      Result<ipnstate::PingResult> r = backend_->Ping(ctx, *ip, corvcfg::PingType(arg2), 0);
      cancel();
      // This is a ping that gave no result at all. One that ran but failed can still carry its own
      // Err inside "result", so a reader has to look at both.
      if (!r.ok()) return fail(r.error().Message());
      w.Key("result");
      wire::Encode(w, *r);
    }
  } else {
    return fail(Sprintf("unknown command %q", cmd));
  }
  w.EndObject();
  return w.Take();
}

void Node::Shutdown() {
  {
    MutexLock l(mu_);
    // The destructor calls this again after an explicit Shutdown, and the second call ends here.
    // The lock covers the flag only, so the joins below run without it.
    if (shutDown_) return;
    shutDown_ = true;
  }
  // Cancelled before the joins, which wait for the watch tasks to return. Those tasks use a raw
  // pointer to this node and its backend_, so both must be gone before the backend is shut down.
  if (cancelWatch_) cancelWatch_();
  watch_.Join();
  deltaWatch_.Join();
  if (backend_) backend_->Shutdown();
  if (engine_) engine_->Close();
  if (netMon_) (void)netMon_->Close();
  if (bus_) bus_->Close();
}

Node::~Node() { Shutdown(); }

}  // namespace halvern::ipnlocaltest
