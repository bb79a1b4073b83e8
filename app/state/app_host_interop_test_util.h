// File: app/state/app_host_interop_test_util.h
//
// The app host of a test process, as the velmora program sets it up over a
// devnet: the engine library behind the window channels, the bridge client
// attached to them, and engine 0's services at the devnet's service with
// credentials in files. Interop tests run their screens and controllers
// over it.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <QSslCertificate>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/bridge/halvern/halvern.h"
#include "app/services/app_services.h"
#include "app/services/offline_services_test_util.h"
#include "app/util/pref_store.h"
#include "base/error.h"
#include "devnettest/devnet.h"
#include "host/channel/lanes.h"
#include "host/channel/qt_main_queue.h"
#include "host/halvern/c_bridge.h"
#include "host/halvern/embedded_qv_core.h"
#include "host/runner/window_host.h"
#include "qvtime/clock.h"

namespace velmora::state {

// Moves the calling thread (the GUI thread) into a network namespace and
// back when destroyed; threads it starts meanwhile stay there.
class InNetns {
 public:
  explicit InNetns(const std::string& name) {
    home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    entered_ = home_ >= 0 && target >= 0 && setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) close(target);
  }
  ~InNetns() {
    if (entered_) (void)setns(home_, CLONE_NEWNET);
    if (home_ >= 0) close(home_);
  }
  bool entered() const { return entered_; }

 private:
  int home_ = -1;
  bool entered_ = false;
};

// The two nodes of an interop test's devnet.
struct TwoNodes {
  halvern::nstest::Namespace a, b;
};

// Starts the devnet's servers with `opts` and joins two nodes to them:
// a at <subnet>.2 and b at <subnet>.3, in namespaces "<tag>a-<sfx>" and
// "<tag>b-<sfx>".
inline halvern::Result<TwoNodes> StartTwoNodeDevnet(halvern::devnettest::Servers& servers,
                                                    const halvern::devnettest::ServerOptions& opts,
                                                    const std::string& tag, const std::string& sfx) {
  if (halvern::Error err = servers.Start(opts)) return err;
  auto join = [&](const std::string& node, const std::string& host) {
    // Interface names have at most 15 characters.
    const std::string link = tag.substr(1) + node + sfx;
    return servers.Join(tag + node + "-" + sfx, ("v" + link).substr(0, 15), ("p" + link).substr(0, 15),
                        opts.subnet + host);
  };
  halvern::Result<halvern::nstest::Namespace> a = join("a", ".2");
  if (!a.ok()) return a.error();
  halvern::Result<halvern::nstest::Namespace> b = join("b", ".3");
  if (!b.ok()) return b.error();
  return TwoNodes{std::move(*a), std::move(*b)};
}

class InProcessAppHost {
 public:
  InProcessAppHost() = default;
  InProcessAppHost(const InProcessAppHost&) = delete;
  InProcessAppHost& operator=(const InProcessAppHost&) = delete;
  ~InProcessAppHost() { Stop(); }

  // The desk media of a host that others may view; none by default.
  using DeskMaker = std::function<std::shared_ptr<core::DeskMedia>(std::shared_ptr<channel::MainQueue>,
                                                                   std::shared_ptr<halvern::qvtime::Clock>)>;

  // The engine's state goes to dir/a, the credentials to dir/secrets.
  halvern::Error Start(const halvern::devnettest::Servers& servers, const std::string& dir,
                       std::shared_ptr<util::PrefStore> prefs, const DeskMaker& desk = {}) {
    auto clock = std::make_shared<halvern::qvtime::StdClock>();
    std::shared_ptr<channel::MainQueue> main = channel::NewQtMainQueue(clock);
    if (main == nullptr) return halvern::Error::New("no main queue");
    main_ = main;
    std::filesystem::create_directories(dir + "/a");
    core_ = core::EmbeddedQvCore::New({core::NewCBridgeLibrary(), main, clock, dir + "/a",
                                       desk ? desk(main, clock) : nullptr, nullptr,
                                       halvern::logger::FromLines([](std::string_view) {})});
    auto lanes = std::make_shared<channel::Lanes>(main, clock);
    windows_ = std::make_unique<runner::WindowHost>(runner::WindowHost::Options{
        main, core_, lanes, {}, {QString::fromStdString(dir + "/autostart.desktop"), QStringLiteral("/bin/true")}, {}});
    // The coordination server's certificate is the test CA's.
    setenv("SSL_CERT_FILE", servers.roots().c_str(), 1);
    bridge::Halvern::Attach(std::shared_ptr<channel::ChannelHost>(&windows_->channels(), [](channel::ChannelHost*) {}),
                            servers.https());
    services::AppServices::Configure({.baseUrl = servers.svc_url(),
                                      .extraRoots = QSslCertificate::fromPath(QString::fromStdString(servers.roots())),
                                      .prefs = std::move(prefs),
                                      .credentials = services::FileCredentials(dir + "/secrets")});
    return halvern::Error();
  }

  // The windows and the GUI thread's queue, for tests that open child
  // windows of their own; valid between Start and Stop.
  runner::WindowHost& windows() { return *windows_; }
  const std::shared_ptr<channel::MainQueue>& main() const { return main_; }

  // After everything that uses the services and the bridge client.
  void Stop() {
    if (!windows_) return;
    services::AppServices::Release(0);
    bridge::Halvern::Attach(nullptr, "");
    windows_.reset();
    if (core_) (void)core_->Down();
    core_.reset();
    main_.reset();
  }

 private:
  std::shared_ptr<channel::MainQueue> main_;
  std::shared_ptr<core::EmbeddedQvCore> core_;
  std::unique_ptr<runner::WindowHost> windows_;
};

}  // namespace velmora::state
