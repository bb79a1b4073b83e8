#include "feature/netlog/netlog.h"

#include "envknob/envknob.h"
#include "feature/feature.h"
#include "net/qvtun/wrapper.h"
#include "wgengine/engine.h"
#include "wgengine/magicsock/magicsock.h"

namespace halvern::netlogfeature {

namespace {

constexpr std::string_view kFeature = "netlog";

class tunDevice final : public netlog::Device {
 public:
  explicit tunDevice(std::shared_ptr<qvtun::Wrapper> w) : w_(std::move(w)) {}
  void SetConnectionCounter(netlogfunc::ConnectionCounter c) override { w_->SetConnectionCounter(std::move(c)); }

 private:
  const std::shared_ptr<qvtun::Wrapper> w_;
};

class sockDevice final : public netlog::Device {
 public:
  explicit sockDevice(std::shared_ptr<magicsock::Conn> c) : c_(std::move(c)) {}
  void SetConnectionCounter(netlogfunc::ConnectionCounter c) override { c_->SetConnectionCounter(std::move(c)); }

 private:
  const std::shared_ptr<magicsock::Conn> c_;
};

// The engine's current source, asked afresh on every look-up.
class engineSource final : public netlog::NodeSource {
 public:
  explicit engineSource(std::shared_ptr<wgengine::NetLogSource> s) : s_(std::move(s)) {}
  std::optional<corvcfg::NodeView> NodeByAddr(const netip::Addr& ip) override { return s_->NodeByAddr(ip); }
  corvcfg::NodeView SelfNode() override { return s_->SelfNode(); }

 private:
  const std::shared_ptr<wgengine::NetLogSource> s_;
};

logid::PrivateID parseID(const std::string& text) {
  logid::PrivateID id;
  if (text.empty() || id.UnmarshalText(text)) return logid::PrivateID();
  return id;
}

bool validIDs(const logid::PrivateID& a, const logid::PrivateID& b) { return !a.IsZero() && !b.IsZero(); }

}  // namespace

void Init() {
  if (!feature::Register(kFeature)) return;
  wgengine::HookNewNetLogger.Set(newNetLogger, kFeature);
}

std::shared_ptr<wgengine::NetLogger> newNetLogger(const wgengine::NetLoggerDeps& deps) {
  return std::make_shared<netLogger>(deps);
}

netLogger::netLogger(wgengine::NetLoggerDeps deps, std::string baseURL)
    : deps_(std::move(deps)), baseURL_(std::move(baseURL)) {}

bool netLogger::Reconfig(const router::Config& cfg, bool routerChanged) {
  std::shared_ptr<wgengine::NetLogSource> src = deps_.LogSource ? deps_.LogSource() : nullptr;
  logid::PrivateID nodeID, domainID;
  bool exitFlows = false;
  if (src) {
    auto [n, d] = src->NetLogIDs();
    nodeID = parseID(n);
    domainID = parseID(d);
    exitFlows = src->NetLogExitFlows();
  }
  const bool nowValid = validIDs(nodeID, domainID);
  const bool wasValid = validIDs(nodeID_, domainID_);
  const bool changed = nodeID.Compare(nodeID_) != 0 || domainID.Compare(domainID_) != 0 || exitFlows != logExitFlows_;
  nodeID_ = nodeID;
  domainID_ = domainID;
  logExitFlows_ = exitFlows;
  static const router::Config empty;
  shouldRun_ = nowValid && !router::Equal(&cfg, &empty) && !envknob::boolOr("QV_NO_LOGS_NO_SUPPORT", false);

  if (nowValid && wasValid && changed && logger_.Running()) {
    if (deps_.Logf) deps_.Logf("wgengine: Reconfig: shutting down network logger");
    stop();
  }
  if (shouldRun_ && !logger_.Running()) {
    if (deps_.Logf) {
      deps_.Logf("wgengine: Reconfig: starting up network logger (node:%s corvnet:%s)", nodeID_.Public().String(),
                 domainID_.Public().String());
    }
    if (Error err = logger_.Startup(netlog::StartupOptions{
            .logf = deps_.Logf,
            .source = src ? std::make_shared<engineSource>(src) : nullptr,
            .tun = deps_.Tun ? std::make_shared<tunDevice>(deps_.Tun) : nullptr,
            .sock = deps_.MagicConn ? std::make_shared<sockDevice>(deps_.MagicConn) : nullptr,
            .nodeLogID = nodeID_,
            .domainLogID = domainID_,
            .bus = deps_.Bus,
            .logExitFlows = logExitFlows_,
            .baseURL = baseURL_,
        })) {
      if (deps_.Logf) deps_.Logf("wgengine: Reconfig: error starting up network logger: %v", err);
    }
    applyRoutes(cfg);
    return changed;
  }
  if (routerChanged && logger_.Running()) applyRoutes(cfg);
  return changed;
}

void netLogger::applyRoutes(const router::Config& cfg) {
  logger_.ReconfigRoutes(cfg.LocalAddrs.value_or(std::vector<netip::Prefix>{}),
                         cfg.Routes.value_or(std::vector<netip::Prefix>{}),
                         cfg.SubnetRoutes.value_or(std::vector<netip::Prefix>{}));
}

void netLogger::ReconfigDone() {
  if (!shouldRun_ && logger_.Running()) {
    if (deps_.Logf) deps_.Logf("wgengine: Reconfig: shutting down network logger");
    stop();
  }
}

void netLogger::stop() {
  auto [ctx, cancel] = WithTimeout(Background(), std::chrono::seconds(5));
  if (Error err = logger_.Shutdown(ctx)) {
    if (deps_.Logf) deps_.Logf("wgengine: error shutting down network logger: %v", err);
  }
  cancel();
}

void netLogger::Shutdown() { stop(); }

}  // namespace halvern::netlogfeature
