#include "halvern/bridge/system_proxy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_test_util.h"

namespace halvern::bridge {
namespace {

using bridgetest::BridgeFixture;
using bridgetest::ReadAll;

// A `networksetup` that appends its arguments ("|"-joined) to "log", lists
// two usable services among skipped ones, and fails a subcommand whose
// "fail<subcommand>" file exists.
struct FakeNetworksetup {
  halvern::basetest::TempDir tmp{"bridge_test"};
  std::string dir = tmp.str();
  FakeNetworksetup() {
    const std::string script = dir + "/networksetup";
    std::ofstream(script) << "#!/bin/sh\n"
                             "d=$(dirname \"$0\")\n"
                             "line=\"\"; for a in \"$@\"; do line=\"$line|$a\"; done\n"
                             "echo \"${line#|}\" >> \"$d/log\"\n"
                             "if [ -e \"$d/fail$1\" ]; then echo \"** Error: $1 refused\" >&2; exit 4; fi\n"
                             "if [ \"$1\" = -listallnetworkservices ]; then\n"
                             "  printf 'An asterisk (*) denotes that a network service is disabled.\\n"
                             "Wi-Fi\\n  Thunderbolt Bridge  \\n*Disabled\\nVPN/Corp\\nA&B\\nhost:port\\n\\n'\n"
                             "fi\n";
    ::chmod(script.c_str(), 0755);
  }
  std::string Path() const { return dir + ":" + std::getenv("PATH"); }
  void Fail(const std::string& sub) { std::ofstream(dir + "/fail" + sub) << ""; }
  std::vector<std::string> Log() {
    std::vector<std::string> out;
    std::istringstream in(ReadAll(dir + "/log"));
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    ::unlink((dir + "/log").c_str());
    return out;
  }
};

std::vector<std::string> OnLines(const std::string& svc) {
  return {"-setwebproxystate|" + svc + "|on",
          "-setsecurewebproxystate|" + svc + "|on",
          "-setsocksfirewallproxystate|" + svc + "|on",
          "-setwebproxy|" + svc + "|127.0.0.1|8015",
          "-setsecurewebproxy|" + svc + "|127.0.0.1|8015",
          "-setsocksfirewallproxy|" + svc + "|127.0.0.1|8015",
          "-setproxybypassdomains|" + svc + "|127.0.0.1|::1"};
}

std::vector<std::string> OffLines(const std::string& svc) {
  return {"-setwebproxystate|" + svc + "|off", "-setsecurewebproxystate|" + svc + "|off",
          "-setsocksfirewallproxystate|" + svc + "|off"};
}

std::vector<std::string> Cat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

constexpr std::string_view kOK = R"({"ok":true,"applied":true,"available":true})";

TEST(BridgeSystemProxy, NetworksetupCommandLines) {
  FakeNetworksetup ns;
  BridgeFixture f([&](BridgeOptions& o) { o.proxy_tool = std::make_shared<NetworksetupTool>(ns.Path()); });

  EXPECT_EQ(f.b->SetSystemProxy(true, "127.0.0.1:8015"), kOK);
  EXPECT_EQ(ns.Log(), Cat({{"-listallnetworkservices"}, OnLines("Wi-Fi"), OnLines("Thunderbolt Bridge")}));
  const std::string logs = f.b->Logs(0);
  EXPECT_NE(logs.find(R"(proxy: setSystemProxy skip svc=\"A&B\")"), std::string::npos) << logs;
  EXPECT_EQ(logs.find("Disabled"), std::string::npos);  // a disabled service is not even a candidate
  EXPECT_NE(logs.find(R"(proxy: setSystemProxy skip svc=\"VPN/Corp\")"), std::string::npos);

  // An empty host is the loopback address; disabling ignores the address.
  EXPECT_EQ(f.b->SetSystemProxy(true, ":8015"), kOK);
  EXPECT_EQ(ns.Log()[4], "-setwebproxy|Wi-Fi|127.0.0.1|8015");
  EXPECT_EQ(f.b->SetSystemProxy(false, "garbage"), kOK);
  EXPECT_EQ(ns.Log(), Cat({{"-listallnetworkservices"}, OffLines("Wi-Fi"), OffLines("Thunderbolt Bridge")}));

  struct Bad {
    std::string url, want;
  } bad[] = {
      {"", R"({"ok":false,"applied":false,"available":true,"error":"proxyUrl is empty"})"},
      {"127.0.0.1", R"({"ok":false,"applied":false,"available":true,"error":"invalid proxyUrl: address 127.0.0.1: )"
                    R"(missing port in address"})"},
  };
  for (const Bad& c : bad) EXPECT_EQ(f.b->SetSystemProxy(true, c.url), c.want) << c.url;
  EXPECT_TRUE(ns.Log().empty());

  // Down after a failed enable still switches the proxies off.
  EXPECT_FALSE(f.b->Down());
  EXPECT_EQ(ns.Log(), Cat({{"-listallnetworkservices"}, OffLines("Wi-Fi"), OffLines("Thunderbolt Bridge")}));
  EXPECT_FALSE(f.b->Down());
  EXPECT_TRUE(ns.Log().empty());

  // A failing command names its step and carries the tool's output; a
  // failing list falls back to Wi-Fi and Ethernet.
  ns.Fail("-setsecurewebproxy");
  EXPECT_EQ(f.b->SetSystemProxy(true, "127.0.0.1:8015"),
            R"({"ok":false,"applied":false,"available":true,"error":"setsecurewebhostport Wi-Fi: exit status 4: )"
            R"(** Error: -setsecurewebproxy refused"})");
  ns.Log();
  ns.Fail("-listallnetworkservices");
  ns.Fail("-setproxybypassdomains");
  ::unlink((ns.dir + "/fail-setsecurewebproxy").c_str());
  EXPECT_EQ(f.b->SetSystemProxy(true, "127.0.0.1:8015"), kOK);
  std::vector<std::string> want = Cat({{"-listallnetworkservices"}, OnLines("Wi-Fi"), OnLines("Ethernet")});
  EXPECT_EQ(ns.Log(), want);
  EXPECT_NE(f.b->Logs(0).find("falling back to Wi-Fi/Ethernet"), std::string::npos);
  EXPECT_NE(f.b->Logs(0).find(R"(proxy: set bypass domains on \"Ethernet\" (tunActive=false): exit status 4)"),
            std::string::npos);
}

TEST(BridgeSystemProxy, NoUsableServiceAndNoTool) {
  FakeNetworksetup ns;
  std::ofstream(ns.dir + "/networksetup") << "#!/bin/sh\necho 'An asterisk (*) marks'; echo '*Off'; echo 'a/b'\n";
  BridgeFixture f([&](BridgeOptions& o) { o.proxy_tool = std::make_shared<NetworksetupTool>(ns.Path()); });
  EXPECT_EQ(f.b->SetSystemProxy(false, ""),
            R"({"ok":false,"applied":false,"available":false,"error":"no usable network services found"})");
  NetworksetupTool none("/nonexistent");
  Result<std::string> r = none.Run({"-listallnetworkservices"}, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "exec: \"networksetup\": executable file not found in $PATH");
}

TEST(BridgeSystemProxy, ProgramsAreCutOffAfterTheirLimit) {
  ProgramResult r = RunProgram("/bin/sleep", {"30"}, {}, false, std::chrono::milliseconds(200));
  EXPECT_EQ(r.err.Message(), "timed out");
  r = RunProgram("/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, {}, true, std::chrono::seconds(10));
  EXPECT_EQ(r.err.Message(), "exit status 3");
  EXPECT_EQ(r.out, "out\nerr\n");
}

// gsettings against a keyfile in a directory of its own.
struct Keyfile {
  halvern::basetest::TempDir tmp{"bridge_test"};
  std::string dir = tmp.str();
  std::vector<std::string> Env() const { return {"GSETTINGS_BACKEND=keyfile", "XDG_CONFIG_HOME=" + dir}; }
  std::string Get(const std::string& schema, const std::string& key) {
    ProgramResult r = RunProgram(FindInPath("gsettings"), {"get", schema, key}, Env(), false, std::chrono::seconds(10));
    EXPECT_FALSE(r.err) << r.err.Message();
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  void Set(const std::string& schema, const std::string& key, const std::string& v) {
    ProgramResult r = RunProgram(FindInPath("gsettings"), {"set", schema, key, v}, Env(), false, std::chrono::seconds(10));
    EXPECT_FALSE(r.err) << r.err.Message();
  }
};

bool HaveProxySchema() {
  const std::string gs = FindInPath("gsettings");
  return !gs.empty() &&
         !RunProgram(gs, {"list-keys", "org.gnome.system.proxy"}, {}, false, std::chrono::seconds(10)).err;
}

TEST(BridgeSystemProxy, GsettingsEnableDisableAndRecovery) {
  if (!HaveProxySchema()) GTEST_SKIP() << "gsettings or the org.gnome.system.proxy schema is missing";
  Keyfile kf;
  kf.Set("org.gnome.system.proxy", "mode", "'manual'");
  kf.Set("org.gnome.system.proxy.http", "host", "'old.example'");
  kf.Set("org.gnome.system.proxy.http", "port", "3128");
  auto tool = std::make_shared<GsettingsTool>(kf.Env());
  BridgeFixture f([&](BridgeOptions& o) { o.proxy_tool = tool; });

  EXPECT_EQ(f.b->SetSystemProxy(true, "127.0.0.1:8015"), kOK);
  EXPECT_EQ(kf.Get("org.gnome.system.proxy", "mode"), "'manual'");
  for (const char* kind : {"http", "https", "socks"}) {
    const std::string schema = std::string("org.gnome.system.proxy.") + kind;
    EXPECT_EQ(kf.Get(schema, "host"), "'127.0.0.1'") << kind;
    EXPECT_EQ(kf.Get(schema, "port"), "8015") << kind;
  }
  EXPECT_EQ(kf.Get("org.gnome.system.proxy", "ignore-hosts"), "['127.0.0.1', '::1']");
  const std::string saved = f.EngineDir() + "/system_proxy_saved.json";
  struct stat sb {};
  ASSERT_EQ(::stat(saved.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  // A second enable keeps the settings from before the first.
  EXPECT_EQ(f.b->SetSystemProxy(true, "127.0.0.1:8016"), kOK);

  EXPECT_EQ(f.b->SetSystemProxy(false, ""), kOK);
  EXPECT_EQ(kf.Get("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_EQ(kf.Get("org.gnome.system.proxy.http", "host"), "'old.example'");
  EXPECT_EQ(kf.Get("org.gnome.system.proxy.http", "port"), "3128");
  EXPECT_EQ(kf.Get("org.gnome.system.proxy", "ignore-hosts"), "['localhost', '127.0.0.0/8', '::1']");
  EXPECT_NE(::access(saved.c_str(), F_OK), 0);

  // A run that ends without Down leaves the settings on our proxy; the
  // next start of a bridge on the same state puts them back.
  {
    auto crashed = std::make_shared<Bridge>(f.dir, BridgeOptions{.proxy_tool = std::make_shared<GsettingsTool>(kf.Env())});
    EXPECT_EQ(crashed->SetSystemProxy(true, "127.0.0.1:8015"), kOK);
  }
  EXPECT_EQ(kf.Get("org.gnome.system.proxy.http", "host"), "'127.0.0.1'");
  ASSERT_FALSE(f.b->Up("https://control.test", "", "node1"));
  EXPECT_EQ(kf.Get("org.gnome.system.proxy.http", "host"), "'old.example'");
  EXPECT_EQ(kf.Get("org.gnome.system.proxy", "mode"), "'manual'");
  EXPECT_NE(::access(saved.c_str(), F_OK), 0);
  EXPECT_FALSE(f.b->Down());
}

TEST(BridgeSystemProxy, SavedSettingsParsing) {
  Result<std::vector<SavedProxySetting>> ok =
      ParseSavedProxySettings(R"({"org.gnome.system.proxy mode":"'none'","other key":"'x'"})");
  ASSERT_TRUE(ok.ok());
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].key, "mode");
  EXPECT_FALSE(ParseSavedProxySettings("[]").ok());
  EXPECT_FALSE(ParseSavedProxySettings(R"({"org.gnome.system.proxy mode":7})").ok());
}

}  // namespace
}  // namespace halvern::bridge
