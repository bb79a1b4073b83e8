#include "ipn/ipnlocal/ipnlocaltest/node.h"

#include "base/sprintf.h"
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
#include "wgengine/userspace.h"

namespace halvern::ipnlocaltest {

namespace {

void writeAddrs(wire::Writer& w, const wire::List<netip::Prefix>& addrs) {
  w.BeginArray();
  if (addrs) {
    for (const auto& p : *addrs) w.String(p.String());
  }
  w.EndArray();
}

}  // namespace

std::string NotifyLine(const ipn::Notify& n) {
  wire::Writer w;
  w.BeginObject();
  if (n.State) {
    w.Key("state");
    w.String(ipn::StateName(*n.State));
  }
  if (n.SelfChange.Valid()) {
    w.Key("self");
    writeAddrs(w, n.SelfChange->Addresses);
    w.Key("key");
    w.String(n.SelfChange->Key.String());
  }
  if (n.PeersChanged) {
    w.Key("peers");
    w.BeginArray();
    for (const auto& p : *n.PeersChanged) {
      if (!p.Valid()) continue;
      w.BeginObject();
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
  if (n.ErrMessage) {
    w.Key("error");
    w.String(*n.ErrMessage);
  }
  w.EndObject();
  return w.Take();
}

Result<std::unique_ptr<Node>> Node::Start(NodeOptions opts, std::function<void(const std::string&)> out) {
  std::unique_ptr<Node> n(new Node());
  const logger::Logf logf = opts.logf ? opts.logf : logger::Discard;
  n->opts_ = opts;
  n->out_ = std::move(out);
  n->bus_ = eventbus::Bus::New();
  n->sys_ = qvd::NewSystemWithBus(n->bus_);
  if (!opts.extraRootsPEM.empty()) {
    HV_ASSIGN_OR_RETURN(auto pool, tlsconn::CertPool::FromPEM(opts.extraRootsPEM));
    n->sys_->ExtraRootCAs = std::move(pool);
  }
  HV_ASSIGN_OR_RETURN(n->netMon_, netmon::Monitor::New(n->bus_, logger::WithPrefix(logf, "netmon: ")));
  n->netMon_->Start();
  auto dialer = std::make_shared<qvdial::Dialer>();
  dialer->SetNetMon(n->netMon_);
  HV_ASSIGN_OR_RETURN(auto tun, wireguard::LinuxTun::Create(opts.tunName, 1280));

  wgengine::Config c;
  c.Tun = tun;
  c.NetMon = n->netMon_;
  c.Dialer = dialer;
  c.HealthTracker = n->sys_->HealthTracker.Get();
  c.Metrics = std::make_shared<usermetric::Registry>();
  c.EventBus = n->bus_;
  c.ExtraRootCAs = n->sys_->ExtraRootCAs;
  c.ControlKnobs = n->sys_->ControlKnobs();
  qvd::System* sys = n->sys_.get();
  c.SetSubsystem = [sys](std::any v) { sys->Set(v); };
  HV_ASSIGN_OR_RETURN(n->engine_, wgengine::NewUserspaceEngine(logger::WithPrefix(logf, "engine: "), c));
  n->sys_->Set(n->engine_);

  HV_ASSIGN_OR_RETURN(auto store, ipn::store::NewFileStore(logf, opts.stateDir + "/corvaned.state"));
  n->sys_->Set(std::shared_ptr<ipn::StateStore>(store));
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
  added.Recv();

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
  if (!note.SelfChange.Valid() || !note.SelfChange->Addresses) return;
  {
    MutexLock l(mu_);
    if (addressed_) return;
    addressed_ = true;
  }
  // The privileged helper's part: addresses on the TUN, the mesh routed there.
  const logger::Logf logf = opts_.logf ? opts_.logf : logger::Discard;
  for (const auto& a : *note.SelfChange->Addresses) {
    if (Error err = nstest::Run({"ip", "addr", "add", a.String(), "dev", opts_.tunName})) {
      logf("ipnlocaltest: ip addr add %v: %v", a, err);
    }
  }
  for (const auto& argv : std::vector<std::vector<std::string>>{
           {"ip", "link", "set", opts_.tunName, "up"},
           {"ip", "route", "add", "100.64.0.0/10", "dev", opts_.tunName},
       }) {
    if (Error err = nstest::Run(argv)) logf("ipnlocaltest: %v: %v", argv, err);
  }
}

void Node::Shutdown() {
  {
    MutexLock l(mu_);
    if (shutDown_) return;
    shutDown_ = true;
  }
  if (cancelWatch_) cancelWatch_();
  watch_.Join();
  if (backend_) backend_->Shutdown();
  if (engine_) engine_->Close();
  if (netMon_) (void)netMon_->Close();
  if (bus_) bus_->Close();
}

Node::~Node() { Shutdown(); }

}  // namespace halvern::ipnlocaltest
