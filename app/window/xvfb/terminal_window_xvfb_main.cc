// The terminal window against a real peer, on a real X server:
//
//   ns srv: bridge 10.74.0.1/24, devnet-zuzu, devnet-control, devnet-svc
//   ns A:   10.74.0.2, this process: the velmora app as `velmora
//           --open-window ssh:nodeb` starts it, signed in to an account,
//           on an Xvfb of its own; keys come through xdotool
//   ns B:   10.74.0.3, `velmora --no-ui` as nodeb of the same account,
//           bash its shell
//
// With B's remote commands off, the window's first connection shows the
// red error and the setup guide; "Try again" once they are on connects.
// Then: "cd /tmp" gives the chip "tmp"; printf of the euro sign's bytes
// shows it once; less quits back to the screen it left; and a command
// whose output comes while the A-B link is cut for 25 s shows the
// "reconnecting…" badge, then its output once, nothing missing, when the
// link is back. Exits 0 on success, 1 on a failure, 77 when root, the
// tools or Xvfb are missing.
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/bridge/halvern/launch_options.h"
#include "app/state/app_host_interop_test_util.h"
#include "app/window/entry.h"
#include "app/window/xvfb/headless_node.h"
#include "app/window/xvfb/terminal_window_probe.h"
#include "base/sprintf.h"
#include "devnettest/devnet.h"
#include "host/runner/app_main.h"
#include "app/window/xvfb/qt_on_xvfb.h"
#include "nlohmann/json.hpp"
#include "platform/nstest/nstest.h"
#include "build_paths.h"

namespace {

using namespace velmora;
namespace devnettest = halvern::devnettest;
namespace nstest = halvern::nstest;
using nlohmann::json;
using std::chrono::seconds;
using Look = xvfb::TerminalWindowLook;

// Hang guards: three times what a quiet machine needs.
constexpr seconds kNodeWait{90};
constexpr seconds kStepWait{30};
// The cut outlasts the client's keepalive (15 s, answered within 5 s).
constexpr seconds kCut{25};
// After the cut: the reconnect backoff's next try (up to 16 s) and its open.
constexpr seconds kBackWait{150};

int Skip(const std::string& why) {
  std::printf("skipped: %s\n", why.c_str());
  return 77;
}

int SetUpFailed(const std::string& what, const halvern::Error& err) {
  std::printf("FAILED: %s: %s\n", what.c_str(), err.Message().c_str());
  return 1;
}

// The account both nodes belong to: A's sign-in and B's key.
struct Account {
  std::string token, user, controlUrl, authKey;
};

// A request to devnet-svc from the servers' namespace; a bearer goes in a
// header file, never on a command line.
halvern::Result<json> CallSvc(const devnettest::Servers& servers, const std::string& dir, const std::string& url,
                              const std::string& method, const json& body, const std::string& bearer) {
  const std::string hdr = dir + "/svc-auth.hdr";
  std::ofstream(hdr) << "Authorization: Bearer " << bearer << "\n";
  chmod(hdr.c_str(), 0600);
  std::string out;
  std::vector<std::string> argv = {"curl", "-sS", "--fail", "--max-time", "30", "--cacert", servers.roots()};
  argv.insert(argv.end(), {"-X", method, "-H", "@" + hdr, "-H", "Content-Type: application/json"});
  if (!body.is_null()) argv.insert(argv.end(), {"--data-binary", body.dump()});
  argv.push_back(url);
  if (halvern::Error err = servers.ns().Exec(argv, &out)) return halvern::Errorf("%s %s: %v", method, url, err);
  json doc = json::parse(out, nullptr, false);
  if (doc.is_discarded()) return halvern::Errorf("%s %s: not JSON: %s", method, url, out);
  return doc;
}

halvern::Result<Account> NewAccount(const devnettest::Servers& servers, const std::string& dir) {
  const json listen = json::parse(devnettest::ReadFile(dir + "/svc/listen.json"), nullptr, false);
  std::string admin = devnettest::ReadFile(dir + "/svc/admin.token");
  while (!admin.empty() && admin.back() == '\n') admin.pop_back();
  const json login = {{"email", "terminal" + nstest::UniqueSuffix() + "@example.com"}, {"password", "long-password"}};
  HV_ASSIGN_OR_RETURN(json made, CallSvc(servers, dir, "http://" + listen.value("admin", "") + "/admin/accounts",
                                         "POST", login, admin));
  HV_ASSIGN_OR_RETURN(json session, CallSvc(servers, dir, servers.svc_url() + "/api/v1/auth/login", "POST", login, ""));
  Account a;
  a.token = session.value("token", "");
  a.user = session.value("user", json::object()).dump();
  HV_ASSIGN_OR_RETURN(json connect,
                      CallSvc(servers, dir, servers.svc_url() + "/api/v1/me/connect", "GET", nullptr, a.token));
  a.controlUrl = connect.value("control_url", servers.https());
  a.authKey = connect.value("auth_key", "");
  if (a.token.empty() || a.authKey.empty()) return halvern::Errorf("no sign-in for the account %s", made.dump());
  return a;
}

// A's folders, and this process's environment pointed at them: English,
// light, the engine in userspace, connecting at start, and the account's
// sign-in where an older version kept it (the app moves it into its secret
// store).
void PrepareHome(const std::string& home, const Account& account) {
  for (const char* d : {"config/velmora", "data/velmora/auth", "state", "cache", "runtime"}) {
    std::filesystem::create_directories(home + "/" + d);
  }
  chmod((home + "/runtime").c_str(), 0700);
  std::ofstream(home + "/config/velmora/preferences.json") << json{
      {"velmora.useSystemTun", false},
      {"velmora.autoConnectOnLaunch", true},
      {"velmora.localeTag", "en"},
      {"velmora.themeMode", "light"}}.dump();
  std::ofstream(home + "/data/velmora/auth/velmora.jwt") << account.token;
  std::ofstream(home + "/data/velmora/auth/velmora.user") << account.user;
  for (const char* f : {"velmora.jwt", "velmora.user"}) chmod((home + "/data/velmora/auth/" + f).c_str(), 0600);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home + "/config").c_str(), 1);
  setenv("XDG_DATA_HOME", (home + "/data").c_str(), 1);
  setenv("XDG_STATE_HOME", (home + "/state").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home + "/cache").c_str(), 1);
  setenv("XDG_RUNTIME_DIR", (home + "/runtime").c_str(), 1);
  // No session bus: the secret store is the 0600 file.
  unsetenv("DBUS_SESSION_BUS_ADDRESS");
}

// A value read on the GUI thread, from another thread.
template <typename F>
auto OnGui(F f) {
  decltype(f()) out{};
  QMetaObject::invokeMethod(
      qApp, [&] { out = f(); }, Qt::BlockingQueuedConnection);
  return out;
}

// The checks, on a thread of their own: they read the window on the GUI
// thread and type through the X server as a user would.
class Scenario {
 public:
  Scenario(xvfb::HeadlessNode& b, const devnettest::Servers& servers, std::string bPort, std::string shots)
      : b_(b), servers_(servers), b_port_(std::move(bPort)), shots_(std::move(shots)) {}

  // Empty when every check passed, else the first failure.
  std::string Run() {
    (void)(GuideWhileRemoteCommandsOff() && TryAgainConnects() && ChipFollowsCd() && EuroShowsOnce() &&
           LessRestoresTheScreen() && OutputDuringACutArrivesOnce());
    return failure_;
  }

 private:
  bool Fail(const std::string& why) {
    if (failure_.empty()) failure_ = why + "\nlast seen:\n" + Transcript(last_);
    return false;
  }
  static std::string Transcript(const Look& look) {
    std::string out;
    for (const std::string& line : look.lines) out += "  | " + line + "\n";
    return out + "  chip \"" + look.chip.toStdString() + "\", badge \"" + look.badge.toStdString() + "\"";
  }

  // Looks until `done` holds; false once `limit` has passed.
  bool WaitFor(const std::string& what, seconds limit, const std::function<bool(const Look&)>& done) {
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
      last_ = OnGui(xvfb::LookAtTerminalWindow);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      if (done(last_)) {
        std::printf("   (%s after %.1f s of at most %lld)\n", what.c_str(), took.count() / 1000.0,
                    static_cast<long long>(limit.count()));
        return true;
      }
      if (took > limit) return Fail("timed out waiting for " + what);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  bool Xdo(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    std::string out;
    if (halvern::Error err = nstest::Run(args, &out, {.timeout_seconds = 30})) return Fail(err.Message());
    return true;
  }
  void Shots(const std::string& step) {
    OnGui([&] {
      xvfb::SaveTerminalWindowShots(shots_, step);
      return 0;
    });
  }
  bool Ask(const std::string& command, std::string* answer = nullptr) {
    halvern::Result<std::string> got = b_.Ask(command);
    if (!got.ok()) return Fail(got.error().Message());
    std::printf("   nodeb: %s -> %s\n", command.c_str(), got->c_str());
    if (answer != nullptr) *answer = *got;
    return true;
  }

  // Types `command` at the prompt and presses Return once its echo shows,
  // so that the shell has it all; true once the cursor left the line.
  bool Enter(const std::string& command) {
    const Look before = last_;
    const std::string echoed = before.lines.back() + " " + command;
    const size_t at = before.cursorLine;
    return Xdo({"windowfocus", "--sync", std::to_string(before.window)}) && Xdo({"type", "--delay", "30", command}) &&
           WaitFor("the echo of \"" + command + "\"", kStepWait,
                   [&](const Look& l) { return l.lines.size() > at && l.lines[at] == echoed; }) &&
           Xdo({"key", "Return"}) &&
           WaitFor("the shell to take the line", kStepWait, [&](const Look& l) { return l.cursorLine > at; });
  }
  // What the screen must read once `command` ran at the prompt of `before`:
  // every line as it was, the command after the prompt, its output, and
  // the next prompt.
  static std::vector<std::string> After(const Look& before, const std::string& command,
                                        const std::vector<std::string>& output, const std::string& prompt) {
    std::vector<std::string> want(before.lines.begin(), before.lines.end() - 1);
    want.push_back(before.lines.back() + " " + command);
    want.insert(want.end(), output.begin(), output.end());
    want.push_back(prompt);
    return want;
  }
  static bool AtPrompt(const Look& l, const std::vector<std::string>& want) {
    return !l.altScreen && l.lines.size() == want.size() && l.cursorLine + 1 == want.size() && l.lines == want;
  }

  bool GuideWhileRemoteCommandsOff() {
    std::printf("== the first connection while nodeb's remote commands are off\n");
    if (!WaitFor("the setup guide and the red error", kNodeWait,
                 [](const Look& l) { return l.shown && l.guide && !l.errorLine.empty(); })) {
      return false;
    }
    std::printf("   terminal: %s\n", last_.errorLine.c_str());
    Shots("guide");
    if (!last_.errorRed) return Fail("the error's \"!\" is not red");
    if (last_.live) return Fail("a session is open although the guide shows");
    return true;
  }

  bool TryAgainConnects() {
    std::printf("== remote commands on, then \"Try again\"\n");
    std::string status;
    if (!Ask(R"(call 0 enableMeshExec {"enable":true})") || !Ask("call 0 meshExecStatus", &status)) return false;
    if (!json::parse(status, nullptr, false).value("running", false)) return Fail("nodeb's remote commands are off");
    const QPoint at = last_.tryAgain;
    // No window manager: the raise puts the guide above the other windows.
    return Xdo({"windowraise", std::to_string(last_.guideWindow)}) &&
           Xdo({"mousemove", std::to_string(at.x()), std::to_string(at.y())}) && Xdo({"click", "1"}) &&
           WaitFor("a shell at its prompt in the home folder", kNodeWait, [](const Look& l) {
             return !l.guide && l.live && l.chip == "home" && !l.lines.empty() && !l.lines.back().empty() &&
                    l.cursorLine + 1 == l.lines.size();
           });
  }

  bool ChipFollowsCd() {
    std::printf("== cd /tmp\n");
    const Look before = last_;
    return Enter("cd /tmp") && WaitFor("the chip \"tmp\" at the next prompt", kStepWait, [&](const Look& l) {
             return l.chip == "tmp" && l.lines.size() == before.lines.size() + 1 && l.lines.back() == "tmp #";
           });
  }

  bool EuroShowsOnce() {
    std::printf("== the euro sign's three bytes\n");
    const Look before = last_;
    const std::string command = R"(printf '\342\202\254\n')";
    const std::vector<std::string> want = After(before, command, {"€"}, before.lines.back());
    if (!Enter(command)) return false;
    if (!WaitFor("the prompt after printf", kStepWait, [&](const Look& l) {
          return !l.lines.empty() && l.lines.size() >= want.size() && l.lines.back() == want.back();
        })) {
      return false;
    }
    Shots("tmp");
    return last_.lines == want || Fail("the screen after printf is not the one before, the command, € and a prompt");
  }

  bool LessRestoresTheScreen() {
    std::printf("== less, then q\n");
    const Look before = last_;
    const std::string command = "seq 100 | less";
    const std::vector<std::string> want = After(before, command, {}, before.lines.back());
    return Enter(command) &&
           WaitFor("less on the alternate screen", kStepWait,
                   [](const Look& l) {
                     return l.altScreen && std::find(l.lines.begin(), l.lines.end(), "1") != l.lines.end();
                   }) &&
           Xdo({"key", "q"}) &&
           WaitFor("the screen less left, intact", kStepWait, [&](const Look& l) { return AtPrompt(l, want); });
  }

  bool OutputDuringACutArrivesOnce() {
    std::printf("== sleep 8; echo back, with the link cut for %lld s\n", static_cast<long long>(kCut.count()));
    const Look before = last_;
    const std::string command = "sleep 8; echo back";
    const std::vector<std::string> want = After(before, command, {"back"}, before.lines.back());
    if (!Enter(command)) return false;
    const auto cut = std::chrono::steady_clock::now();
    if (halvern::Error err = servers_.ns().Exec({"ip", "link", "set", b_port_, "down"})) return Fail(err.Message());
    const bool badge = WaitFor("the badge \"reconnecting…\"", kCut,
                               [](const Look& l) { return l.badge == QString::fromUtf8("reconnecting…"); });
    if (badge) Shots("reconnecting");
    std::this_thread::sleep_until(cut + kCut);
    if (halvern::Error err = servers_.ns().Exec({"ip", "link", "set", b_port_, "up"})) return Fail(err.Message());
    std::printf("   the link is back after %lld s\n", static_cast<long long>(kCut.count()));
    if (!badge) return false;
    if (!WaitFor("\"back\" and the next prompt", kBackWait, [&](const Look& l) {
          return l.badge.isEmpty() && l.lines.size() >= want.size() && l.lines.back() == want.back();
        })) {
      return false;
    }
    Shots("back");
    return last_.lines == want ||
           Fail("the screen after the cut is not the one before, the command, back and a prompt");
  }

  xvfb::HeadlessNode& b_;
  const devnettest::Servers& servers_;
  const std::string b_port_;
  const std::string shots_;
  Look last_;
  std::string failure_;
};

}  // namespace

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (geteuid() != 0) return Skip("needs root (network namespaces)");
  if (std::string why = nstest::Unavailable({"ip", "curl", "xdotool", "Xvfb", "bash", "less", "seq"}); !why.empty()) {
    return Skip(why);
  }
  char tmpl[] = "/tmp/terminal-xvfb-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return Skip("no temporary folder");
  const std::string dir = tmpl;
  const std::string sfx = nstest::UniqueSuffix();
  std::printf("== devnet-zuzu, devnet-control and devnet-svc; files in %s\n", dir.c_str());
  devnettest::Servers servers;
  if (halvern::Error err = servers.Start({.dir = dir,
                                          .ns_name = "h131srv-" + sfx,
                                          .subnet = "10.74.0",
                                          .control_program = DEVNET_CONTROL_PROGRAM,
                                          .zuzu_program = DEVNET_ZUZU_PROGRAM,
                                          .svc_program = DEVNET_SVC_PROGRAM,
                                          .wait = kNodeWait})) {
    return SetUpFailed("servers", err);
  }
  const std::string bPort = ("p131b" + sfx).substr(0, 15);
  auto nsA = servers.Join("h131a-" + sfx, ("v131a" + sfx).substr(0, 15), ("p131a" + sfx).substr(0, 15), "10.74.0.2");
  auto nsB = servers.Join("h131b-" + sfx, ("v131b" + sfx).substr(0, 15), bPort, "10.74.0.3");
  halvern::Result<Account> account = NewAccount(servers, dir);
  for (const halvern::Result<nstest::Namespace>* ns : {&nsA, &nsB}) {
    if (!ns->ok()) return SetUpFailed("namespace", ns->error());
  }
  if (!account.ok()) return SetUpFailed("account", account.error());

  std::printf("== nodeb: velmora --no-ui, remote commands off\n");
  const std::string bHome = dir + "/b/home";
  std::filesystem::create_directories(bHome + "/run");
  chmod((bHome + "/run").c_str(), 0700);
  auto b = xvfb::HeadlessNode::Start(*nsB, VELMORA_PROGRAM, dir + "/b",
                                     {"HOME=" + bHome, "SHELL=/bin/bash", "XDG_DATA_HOME=" + bHome + "/.local/share",
                                      "XDG_CONFIG_HOME=" + bHome + "/.config", "XDG_CACHE_HOME=" + bHome + "/.cache",
                                      "XDG_RUNTIME_DIR=" + bHome + "/run", "SSL_CERT_FILE=" + servers.roots()});
  if (!b.ok()) return SetUpFailed("nodeb", b.error());
  const auto running = [&] {
    halvern::Result<std::string> status = (*b)->Ask("call 0 status");
    return status.ok() && json::parse(*status, nullptr, false).value("state", "") == "Running";
  };
  halvern::Result<std::string> up = (*b)->Ask("up " + account->controlUrl + " " + account->authKey + " nodeb");
  halvern::Result<std::string> off = (*b)->Ask(R"(call 0 enableMeshExec {"enable":false})");
  if (!up.ok() || !devnettest::WaitUntil(running, kNodeWait) || !off.ok()) {
    return SetUpFailed("nodeb", halvern::Error::New("not Running; its log: " + devnettest::ReadFile(dir + "/b/log")));
  }

  std::printf("== nodea: the app on an X server of its own, opening ssh:nodeb\n");
  // Everything A starts from here on, its X server too, is in its namespace.
  state::InNetns inA(nsA->name());
  if (!inA.entered()) return Skip("cannot enter " + nsA->name());
  std::string why;
  std::unique_ptr<xvfb::QtOnXvfb> x = xvfb::QtOnXvfb::Start("1280x800x24", &why);
  if (!x) return Skip("no X server: " + why);
  setenv("SSL_CERT_FILE", servers.roots().c_str(), 1);
  PrepareHome(dir + "/a", *account);
  // The engine's log goes to a file: the checks' lines stay readable.
  std::fflush(stderr);
  if (FILE* log = std::fopen((dir + "/a/log").c_str(), "a")) {
    dup2(fileno(log), STDERR_FILENO);
    std::fclose(log);
  }

  window::AppEntry entry(bridge::LaunchOptions{servers.svc_url(), servers.roots(), "", "ssh:nodeb"});
  std::string failure = "the app ended before the checks";
  std::thread checks;
  const int rc = runner::RunVelmora(
      argc, argv, nullptr,
      {[&](runner::WindowHost& windows, runner::TrayBackend& tray, std::shared_ptr<channel::MainQueue> main) {
        entry.Started(windows, tray, std::move(main));
        checks = std::thread([&] {
          failure = Scenario(**b, servers, bPort, VELMORA_SHOTS_DIR).Run();
          // Not quit(): that asks the windows first, and the terminal
          // window answers a close by detaching before it goes.
          QMetaObject::invokeMethod(
              qApp, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
        });
      }});
  if (checks.joinable()) checks.join();
  if (!failure.empty()) {
    std::printf("FAILED: %s\n(files in %s; the app's log is a/log)\n", failure.c_str(), dir.c_str());
    return 1;
  }
  std::printf("ok: every check passed (app exit %d); screenshots in %s\n", rc, VELMORA_SHOTS_DIR);
  std::filesystem::remove_all(dir);
  return 0;
}
