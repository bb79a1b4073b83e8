#include "ipn/conf.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace halvern::ipn {
namespace {

using netip::MustParsePrefix;

Result<MaskedPrefs> ToPrefs(std::string_view json) {
  ConfigVAlpha c;
  if (Error err = wire::Unmarshal(json, &c)) return err;
  return c.ToPrefs();
}

TEST(ConfigVAlphaTest, OnlyAVersionStartsTheNode) {
  Result<MaskedPrefs> m = ToPrefs(R"({"Version":"alpha0"})");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Pretty(), "MaskedPrefs{WantRunning=true AdvertiseServices=[] RelayServerPort=unset "
                         "RelayServerStaticEndpoints=[]}");
  EXPECT_FALSE(m->Prefs.AdvertiseServices.has_value());

  m = ToPrefs(R"({"Version":"alpha0","Enabled":false,"Locked":null,"acceptDNS":null})");
  ASSERT_TRUE(m.ok());
  EXPECT_FALSE(m->Prefs.WantRunning);
  EXPECT_TRUE(m->WantRunningSet);
  EXPECT_FALSE(m->CorpDNSSet);
}

TEST(ConfigVAlphaTest, EveryKeyBecomesItsEdit) {
  Result<MaskedPrefs> m = ToPrefs(R"({
    "Version": "alpha0", "ServerURL": "", "AuthKey": "k", "Enabled": true, "OperatorUser": "op",
    "Hostname": "h", "acceptDNS": false, "acceptRoutes": true, "exitNode": "100.64.0.7",
    "allowLANWhileUsingExitNode": true, "AdvertiseRoutes": [], "DisableSNAT": true, "AdvertiseServices": ["svc:a"],
    "AppConnector": {"Advertise": true}, "NetfilterMode": "nodivert", "NoStatefulFiltering": false,
    "PostureChecking": true, "RunSSHServer": true, "RunWebClient": false, "ShieldsUp": true, "RemoteConfig": true,
    "AutoUpdate": {"Check": false, "Apply": null}, "ServeConfigTemp": {"TCP": {"443": {"HTTPS": true}}},
    "StaticEndpoints": ["192.0.2.1:41641"], "RelayServerPort": 7, "RelayServerStaticEndpoints": ["192.0.2.2:7"]})");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(m->Pretty(),
            "MaskedPrefs{ControlURL=\"\" RouteAll=true ExitNodeIP=100.64.0.7 ExitNodeAllowLANAccess=true "
            "CorpDNS=false RunSSH=true RunWebClient=false WantRunning=true LoggedOut=false ShieldsUp=true "
            "Hostname=\"h\" AdvertiseRoutes=[] AdvertiseServices=[\"svc:a\"] NoSNAT=true "
            "NoStatefulFiltering=\"false\" NetfilterMode=nodivert OperatorUser=\"op\" "
            "AutoUpdate={Check=false Apply=unset} AppConnector={Advertise:true} PostureChecking=true "
            "RemoteConfig=true RelayServerPort=7 RelayServerStaticEndpoints=[192.0.2.2:7]}");
}

TEST(ConfigVAlphaTest, ExitNodesAndRoutes) {
  const struct {
    const char* json;
    const char* want;  // the edit's log form, or the error
  } cases[] = {
      {R"({"exitNode":"nStable"})", "ExitNodeID=\"nStable\""},
      {R"({"exitNode":""})", "ExitNodeID=\"\""},
      {R"({"exitNode":"fd7a::1"})", "ExitNodeIP=fd7a::1"},
      {R"({"AdvertiseRoutes":["10.0.0.0/8"],"AdvertiseExitNode":true})",
       "AdvertiseRoutes=[10.0.0.0/8 0.0.0.0/0 ::/0]"},
      {R"({"AdvertiseExitNode":true})", "AdvertiseRoutes=[0.0.0.0/0 ::/0]"},
      {R"({"AdvertiseRoutes":["10.0.0.0/8"],"AdvertiseExitNode":false})", "AdvertiseRoutes=[10.0.0.0/8]"},
      {R"({"AdvertiseRoutes":["10.0.0.1/8","192.168.1.0/24","fd00::1/64"]})",
       "route 10.0.0.1/8 has non-address bits set; expected 10.0.0.0/8\n"
       "route fd00::1/64 has non-address bits set; expected fd00::/64"},
      {R"({"NetfilterMode":"sometimes"})", "unknown netfilter mode \"sometimes\""},
  };
  for (const auto& c : cases) {
    Result<MaskedPrefs> m = ToPrefs(c.json);
    const std::string got = m.ok() ? m->Pretty() : m.error().Message();
    EXPECT_NE(got.find(c.want), std::string::npos) << c.json << "\n" << got;
  }
}

}  // namespace
}  // namespace halvern::ipn
