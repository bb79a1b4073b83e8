#include "hostinfo/hostinfo.h"

#include <gtest/gtest.h>

#include <map>

#include "version/version.h"

namespace halvern::hostinfo {
namespace {

using Env = std::map<std::string, std::string>;

TEST(HostinfoTest, EnvironmentTableFirstMatchWins) {
  const Env knative = {{"K_REVISION", "r"}, {"K_CONFIGURATION", "c"}, {"K_SERVICE", "s"}};
  struct Case {
    Env env;
    std::string want;
  };
  std::vector<Case> cases = {
      {{}, ""},
      {{{"PORT", "8080"}, {"DYNO", "web.1"}}, "hr"},
      {{{"PORT", "8080"}, {"DYNO", "web.1"}, {"K_REVISION", "r"}, {"K_CONFIGURATION", "c"}, {"K_SERVICE", "s"}},
       "kn"},
      {knative, ""},  // Knative needs PORT too
      {{{"PORT", ""}, {"DYNO", "web.1"}}, ""},  // set but empty counts as unset
      {{{"AWS_EXECUTION_ENV", "AWS_ECS_FARGATE"}}, "fg"},
      {{{"AWS_EXECUTION_ENV", "AWS_ECS_EC2"}}, ""},
      {{{"AWS_LAMBDA_FUNCTION_NAME", "f"},
        {"AWS_LAMBDA_FUNCTION_VERSION", "1"},
        {"AWS_LAMBDA_INITIALIZATION_TYPE", "on-demand"},
        {"AWS_LAMBDA_RUNTIME_API", "127.0.0.1:9001"},
        {"AWS_EXECUTION_ENV", "AWS_ECS_FARGATE"}},
       "lm"},
      {{{"APPSVC_RUN_ZIP", "1"}, {"WEBSITE_STACK", "x"}, {"WEBSITE_AUTH_AUTO_AAD", "y"}}, "az"},
      {{{"FLY_APP_NAME", "a"}, {"FLY_REGION", "ams"}}, "fly"},
      {{{"KUBERNETES_SERVICE_HOST", "10.0.0.1"}, {"KUBERNETES_SERVICE_PORT", "443"}}, "k8s"},
      {{{"QV_HOST_ENV", "dde"}}, "dde"},
      {{{"QV_HOST_ENV", "other"}}, ""},
      {{{"REPL_OWNER", "o"}, {"REPL_SLUG", "s"}}, "repl"},
      {{{"SUPERVISOR_TOKEN", "t"}}, "haao"},
      {{{"HASSIO_TOKEN", "t"}}, "haao"},
  };
  for (const Case& c : cases) {
    const auto lookup = [&c](const std::string& name) {
      auto it = c.env.find(name);
      return it == c.env.end() ? std::string() : it->second;
    };
    std::string vars;
    for (const auto& [k, v] : c.env) vars += k + "=" + v + " ";
    EXPECT_EQ(EnvTypeFrom(lookup), c.want) << vars;
  }
}

TEST(HostinfoTest, OSVersionFromOSRelease) {
  EXPECT_EQ(OSVersionFromOSRelease("NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n"), "12");
  EXPECT_EQ(OSVersionFromOSRelease("VERSION_ID=3.19.1\n"), "3.19.1");
  EXPECT_EQ(OSVersionFromOSRelease("NAME=Arch\nMY_VERSION_ID=1\n"), "");
}

TEST(HostinfoTest, NewFillsTheStaticFieldsAndRunsHooksInOrder) {
  std::vector<int> order;
  RegisterHostinfoNewHook([&order](corvcfg::Hostinfo& hi) {
    order.push_back(1);
    hi.DeviceModel = "set by a hook";
  });
  RegisterHostinfoNewHook([&order](corvcfg::Hostinfo&) { order.push_back(2); });

  // The package is the executable's name until one is recorded.
  EXPECT_EQ(Package(), "hostinfo_tests");
  corvcfg::Hostinfo before = New();
  EXPECT_EQ(before.Package, "hostinfo_tests");
  SetPackage("qvnet");
  corvcfg::Hostinfo hi = New();
  EXPECT_EQ(hi.Package, "qvnet");

  EXPECT_EQ(order, (std::vector<int>{1, 2, 1, 2}));
  EXPECT_EQ(hi.DeviceModel, "set by a hook");
  EXPECT_EQ(hi.IPNVersion, version::Long());
  EXPECT_EQ(hi.OS, version::OS());
  EXPECT_EQ(hi.OSVersion, GetOSVersion());
  EXPECT_EQ(hi.GoArch, "amd64");
  EXPECT_EQ(hi.GoArchVar, "v1");
  EXPECT_FALSE(hi.GoVersion.empty());
  EXPECT_FALSE(hi.Machine.empty());
  EXPECT_EQ(hi.Cloud, "");
  EXPECT_EQ(hi.App, "");
  EXPECT_EQ(hi.Hostname.find('.'), std::string::npos);
  EXPECT_FALSE(IsInVM86());
  EXPECT_EQ(FirewallMode(), "");
}

}  // namespace
}  // namespace halvern::hostinfo
