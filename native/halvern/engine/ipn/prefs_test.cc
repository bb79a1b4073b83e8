/*
 * Checks preferences and edits end to end: log text, JSON, equality, applying edits, the exit node
 * and URL helpers and the shared view. Several tests lean on two records, NewPrefs as the baseline
 * and FullPrefs as its opposite in each listed field, and look at what an edit moves from one to
 * the other. Two tests expand HV_IPN_PREFS_FIELDS, so a new field joins them by itself but must
 * also get a value in FullPrefs. Exact strings pin the order and spelling of the output.
 */
#include "ipn/prefs.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace halvern::ipn {
namespace {

using netip::MustParseAddr;
using netip::MustParseAddrPort;
using netip::MustParsePrefix;

// Every field away from its NewPrefs default.
Prefs FullPrefs() {
  // Starts from a plain Prefs, so fields that NewPrefs turns on need opposite values here. A field
  // left equal to its default makes EachFlagChangesItsFieldAlone fail, because its edit would
  // change nothing visible.
  Prefs p;
  p.ControlURL = "https://ctl.example";
  p.RouteAll = true;
  p.ExitNodeID = "nExit";
  p.ExitNodeIP = MustParseAddr("100.64.0.9");
  p.AutoExitNode = "any";
  p.InternalExitNodePrior = "nPrior";
  p.ExitNodeAllowLANAccess = true;
  p.CorpDNS = false;
  p.RunSSH = true;
  p.RunWebClient = true;
  p.WantRunning = true;
  p.LoggedOut = true;
  p.ShieldsUp = true;
  p.AdvertiseTags = std::vector<std::string>{"tag:a", "tag:b"};
  p.Hostname = "box";
  p.NotepadURLs = true;
  p.ForceDaemon = true;
  p.Egg = true;
  p.AdvertiseRoutes = std::vector<netip::Prefix>{MustParsePrefix("10.0.0.0/8")};
  p.AdvertiseServices = std::vector<std::string>{"svc:web"};
  p.Sync = opt::NewBool(false);
  p.NoSNAT = true;
  p.NoStatefulFiltering = opt::NewBool(false);
  p.NetfilterMode = preftype::NetfilterNoDivert;
  p.OperatorUser = "alice";
  p.ProfileName = "work";
  // By default Check is on and Apply undecided; both halves are flipped so that each can be seen
  // to move separately.
  p.AutoUpdate = {false, opt::NewBool(true)};
  p.AppConnector.Advertise = true;
  p.PostureChecking = true;
  p.NetfilterKind = "nftables";
  p.RemoteConfig = true;
  p.DriveShares =
      std::vector<wire::Ref<drive::Share>>{drive::Share{"docs", "/home/a/docs", "alice", {1, 2}}, std::nullopt};
  p.RelayServerPort = uint16_t{40000};
  p.RelayServerStaticEndpoints = std::vector<netip::AddrPort>{MustParseAddrPort("192.0.2.1:7")};
  // Persist is filled so that an edit which copied it would show up against a baseline that has
  // none.
  p.Persist.emplace().NodeID = "nSelf";
  return p;
}

// Sets a flag, both halves of a record-valued one.
void SetWhole(bool& flag) { flag = true; }
// Overloading on the flag type lets the field macros call SetWhole for every field, whether its
// flag is a bool or the two-part mask.
void SetWhole(AutoUpdatePrefsMask& flag) { flag = {true, true}; }

TEST(PrefsTest, PrettyForms) {
  EXPECT_EQ(NewPrefs().Pretty(),
            "Prefs{ra=false dns=true want=false statefulFiltering=false update=check Persist=nil}");

  const struct {
    const char* name;
    void (*edit)(Prefs&);
    const char* want;
  } cases[] = {
      {"exit by IP wins over ID",
       [](Prefs& p) {
         p.ExitNodeID = "nX";
         p.ExitNodeIP = MustParseAddr("100.64.0.1");
       },
       "Prefs{ra=false dns=true want=false exit=100.64.0.1 lan=false statefulFiltering=false update=check "
       "Persist=nil}"},
      {"exit by ID, flags in order",
       [](Prefs& p) {
         p.ExitNodeID = "nX";
         p.ExitNodeAllowLANAccess = true;
         p.RemoteConfig = p.ShieldsUp = p.NotepadURLs = p.ForceDaemon = p.LoggedOut = p.RunWebClient = p.RunSSH = true;
         p.Sync = opt::NewBool(false);
       },
       "Prefs{ra=false dns=true want=false ssh=true webclient=true loggedout=true sync=false server=true notepad=true "
       "shields=true remoteconfig=true exit=nX lan=true statefulFiltering=false update=check Persist=nil}"},
      {"routes bring snat and filtering",
       [](Prefs& p) {
         p.AdvertiseRoutes = std::vector<netip::Prefix>{MustParsePrefix("10.0.0.0/8"), MustParsePrefix("::/0")};
         // Decided false with routes present gives statefulFiltering=true; snat=true appears as
         // well although this case never touches NoSNAT.
         p.NoStatefulFiltering = opt::NewBool(false);
         p.AutoExitNode = "any";
       },
       "Prefs{ra=false dns=true want=false auto=any routes=[10.0.0.0/8 ::/0] snat=true statefulFiltering=true "
       "update=check Persist=nil}"},
      {"texts, update, connector, relay",
       [](Prefs& p) {
         // An empty Bool and no routes remove the filtering item, while NoSNAT alone is enough to
         // bring snat=false.
         p.NoStatefulFiltering = opt::Bool();
         p.NoSNAT = true;
         p.AdvertiseTags = std::vector<std::string>{"tag:a", "tag:b"};
         p.AdvertiseServices = std::vector<std::string>{"svc:x"};
         p.ControlURL = "https://ctl.example/\"q\"";
         p.Hostname = "my box";
         p.OperatorUser = "bob";
         p.NetfilterKind = "nftables";
         p.AutoUpdate.Apply = opt::NewBool(true);
         p.AppConnector.Advertise = true;
         p.RelayServerPort = uint16_t{0};
         p.RelayServerStaticEndpoints =
             std::vector<netip::AddrPort>{MustParseAddrPort("192.0.2.1:7"), MustParseAddrPort("[2001:db8::1]:8")};
       },
       "Prefs{ra=false dns=true want=false snat=false tags=tag:a,tag:b services=svc:x "
       "url=\"https://ctl.example/\\\"q\\\"\" host=\"my box\" op=\"bob\" netfilterKind=nftables update=on "
       "appconnector=advertise relayServerPort=0 relayServerStaticEndpoints=[192.0.2.1:7 [2001:db8::1]:8] "
       "Persist=nil}"},
      {"default URL and no update",
       [](Prefs& p) {
         p.ControlURL = DefaultControlURL();
         p.AutoUpdate.Check = false;
         p.NoStatefulFiltering = opt::NewBool(false);
       },
       "Prefs{ra=false dns=true want=false update=off Persist=nil}"},
  };
  for (const auto& c : cases) {
    Prefs p = NewPrefs();
    c.edit(p);
    EXPECT_EQ(p.Pretty(), c.want) << c.name;
  }

  // Persist shows itself in its own key-free form.
  Prefs with_persist = NewPrefs();
  with_persist.Persist.emplace();
  EXPECT_EQ(with_persist.Pretty(), "Prefs{ra=false dns=true want=false statefulFiltering=false update=check " +
                                       with_persist.Persist->Pretty() + "}");
}

TEST(MaskedPrefsTest, PrettyForms) {
  MaskedPrefs m;
  m.Prefs.WantRunning = true;
  m.WantRunningSet = true;
  m.Prefs.AutoUpdate.Check = true;
  m.AutoUpdateSet.CheckSet = true;
  EXPECT_EQ(m.Pretty(), "MaskedPrefs{WantRunning=true AutoUpdate={Check=true}}");
  EXPECT_EQ(Pretty(nullptr), "MaskedPrefs{<nil>}");
  EXPECT_EQ(MaskedPrefs().Pretty(), "MaskedPrefs{}");

  MaskedPrefs all;
  all.Prefs = FullPrefs();
  // Unflagged fields also hold values from FullPrefs, for example Hostname, and must stay out of
  // the text. Output follows the field list, so NetfilterMode comes before AutoUpdate whatever the
  // order of setting.
  all.ControlURLSet = all.ExitNodeIDSet = all.ExitNodeIPSet = all.AdvertiseTagsSet = all.AdvertiseRoutesSet = true;
  all.SyncSet = all.NetfilterModeSet = all.AppConnectorSet = all.DriveSharesSet = all.RelayServerPortSet = true;
  all.AutoUpdateSet = {true, true};
  EXPECT_EQ(all.Pretty(),
            "MaskedPrefs{ControlURL=\"https://ctl.example\" ExitNodeID=\"nExit\" ExitNodeIP=100.64.0.9 "
            "AdvertiseTags=[\"tag:a\" \"tag:b\"] AdvertiseRoutes=[10.0.0.0/8] Sync=\"false\" NetfilterMode=nodivert "
            "AutoUpdate={Check=false Apply=true} AppConnector={Advertise:true} DriveShares=[\"docs\" nil] "
            "RelayServerPort=40000}");
  EXPECT_FALSE(all.SetsInternal());
  all.InternalExitNodePriorSet = true;
  EXPECT_TRUE(all.SetsInternal());
}

TEST(PrefsTest, JSONRoundTripsAndReadsOntoDefaults) {
  for (const Prefs& p : {NewPrefs(), FullPrefs()}) {
    const std::string b = p.ToBytes();
    Prefs back = NewPrefs();
    // The error tests false on success, so ASSERT_FALSE means the read worked. Reading goes onto
    // NewPrefs because keys omitted when empty leave the target's value alone.
    ASSERT_FALSE(PrefsFromBytes(b, &back)) << b;
    EXPECT_TRUE(back.Equals(p)) << b;
    EXPECT_EQ(back.ToBytes(), b);
  }

  const std::string b = NewPrefs().ToBytes();
  EXPECT_TRUE(b.starts_with("{\n\t\"ControlURL\": \"\",\n\t\"RouteAll\": false,\n\t\"ExitNodeID\": \"\",\n")) << b;
  // An undecided Apply is written as null, whereas the decided NoStatefulFiltering checked below
  // is a bare true.
  EXPECT_NE(b.find("\n\t\"AutoUpdate\": {\n\t\t\"Check\": true,\n\t\t\"Apply\": null\n\t},\n"), std::string::npos) << b;
  EXPECT_NE(b.find("\n\t\"ExitNodeIP\": \"\",\n"), std::string::npos);
  EXPECT_NE(b.find("\n\t\"NoStatefulFiltering\": true,\n"), std::string::npos);
  EXPECT_TRUE(b.ends_with("\n\t\"Config\": null\n}"));
  // These fields are empty in NewPrefs and carry an omit-when-empty option. NoStatefulFiltering
  // carries kOmitEmpty too but is decided, so its key is present.
  for (const char* omitted : {"AutoExitNode", "ForceDaemon", "Egg", "OperatorUser", "ProfileName", "RelayServerPort",
                              "RelayServerStaticEndpoints"}) {
    EXPECT_EQ(b.find(std::string("\"") + omitted + "\""), std::string::npos) << omitted;
  }

  // Old records lack newer keys; keys match in any case; null Sync is unset.
  Prefs old = NewPrefs();
  ASSERT_FALSE(PrefsFromBytes(R"({"wantrunning":true,"ROUTEALL":true,"Sync":null,"Unknown":[1]})", &old));
  EXPECT_TRUE(old.WantRunning);
  EXPECT_TRUE(old.RouteAll);
  // Its key is missing from the record, so the default survives the read.
  EXPECT_EQ(old.NoStatefulFiltering.String(), "true");
  EXPECT_EQ(old.Sync.String(), "unset");
  // Sync now reads as the text unset, but Equals takes that as the empty text, so only the two
  // flipped flags set old apart from the defaults.
  EXPECT_TRUE(old.Equals([] {
    Prefs p = NewPrefs();
    p.WantRunning = p.RouteAll = true;
    return p;
  }()));

  Prefs untouched = FullPrefs();
  // Empty input is a success that changes nothing, not a syntax error like the lone brace below.
  ASSERT_FALSE(PrefsFromBytes("", &untouched));
  EXPECT_TRUE(untouched.Equals(FullPrefs()));

  const struct {
    const char* json;
    const char* err;
  } bad[] = {
      {"{", "unexpected end of JSON input"},
      {R"({"Sync":"true"})", "json: cannot unmarshal string into field Prefs.Sync of type opt.Bool"},
      {R"({"WantRunning":1})", "json: cannot unmarshal number into field Prefs.WantRunning of type bool"},
      {R"({"RelayServerPort":70000})",
       "json: cannot unmarshal number 70000 into field Prefs.RelayServerPort of type unsigned integer"},
  };
  // Errors name the field by its path. A Bool accepts a bare true but not the quoted text, and
  // 70000 fails because a uint16_t ends at 65535.
  for (const auto& c : bad) {
    Prefs p = NewPrefs();
    EXPECT_EQ(PrefsFromBytes(c.json, &p).Message(), c.err) << c.json;
  }
}

TEST(MaskedPrefsTest, JSONHoldsPrefsAndTrueFlags) {
  MaskedPrefs m;
  m.Prefs = NewPrefs();
  m.WantRunningSet = true;
  m.AutoUpdateSet.ApplySet = true;
  const std::string j = *wire::Marshal(m);
  const auto doc = nlohmann::json::parse(j);
  EXPECT_EQ(doc["WantRunningSet"], true);
  EXPECT_EQ(doc["AutoUpdateSet"], nlohmann::json::parse(R"({"ApplySet":true})"));
  // A false flag is left out altogether, at the top level and inside AutoUpdateSet, where CheckSet
  // is missing from the expected object.
  EXPECT_FALSE(doc.contains("RouteAllSet"));
  EXPECT_EQ(doc["CorpDNS"], true);
  EXPECT_TRUE(j.ends_with(R"("Config":null,"WantRunningSet":true,"AutoUpdateSet":{"ApplySet":true}})")) << j;

  MaskedPrefs back;
  ASSERT_FALSE(wire::Unmarshal(j, &back));
  EXPECT_TRUE(wire::DeepEqual(back, m));
  ASSERT_FALSE(wire::Unmarshal(R"({"hostname":"h","HostnameSet":true,"autoupdateset":{"checkset":true}})", &back));
  EXPECT_EQ(back.Prefs.Hostname, "h");
  EXPECT_TRUE(back.HostnameSet);
  EXPECT_TRUE(back.AutoUpdateSet.CheckSet);

  // Every preference key but Config has its flag.
  MaskedPrefs all;
#define SET_FLAG(Name, Type, opts, Flag) SetWhole(all.Name##Set);
  HV_IPN_PREFS_FIELDS(SET_FLAG)
#undef SET_FLAG
  const auto flags = nlohmann::json::parse(*wire::Marshal(all));
  size_t keys = 0;
  // FullPrefs is needed because keys dropped when empty would otherwise be missing and escape the
  // check.
  const auto prefs = nlohmann::json::parse(*wire::Marshal(FullPrefs()));
  for (auto it = prefs.begin(); it != prefs.end(); ++it) {
    if (it.key() == "Config") continue;
    ++keys;
    EXPECT_TRUE(flags.contains(it.key() + "Set")) << it.key();
  }
  // The field list has 34 entries. Adding one means raising this number and giving FullPrefs a
  // non-empty value for it.
  EXPECT_EQ(keys, 34u);
}

// An edit with one flag changes that field alone; the two halves of
// AutoUpdate change separately; Persist never changes.
TEST(MaskedPrefsTest, EachFlagChangesItsFieldAlone) {
  const Prefs full = FullPrefs();
  const Prefs base = NewPrefs();
  // Compares with DeepEqual rather than Equals so that a change to Egg is seen, and so is each
  // change to the text of Sync.
  auto differing = [&](const Prefs& p) {
    std::vector<std::string> names;
#define DIFFERS(Name, Type, opts, Flag) \
  if (!wire::DeepEqual(p.Name, base.Name)) names.push_back(#Name);
    HV_IPN_PREFS_FIELDS(DIFFERS)
#undef DIFFERS
    if (p.Persist.has_value() != base.Persist.has_value()) names.push_back("Persist");
    return names;
  };
// Each field gets its own edit holding all of FullPrefs with one flag set. An ApplyEdits that
// copied too much gives extra names; one that copied nothing gives an empty list.
#define ONE_FLAG(Name, Type, opts, Flag)                        \
  {                                                             \
    MaskedPrefs m;                                              \
    m.Prefs = full;                                             \
    SetWhole(m.Name##Set);                                      \
    Prefs p = base;                                             \
    ApplyEdits(&p, m);                                          \
    EXPECT_EQ(differing(p), std::vector<std::string>{#Name});   \
  }
  HV_IPN_PREFS_FIELDS(ONE_FLAG)
#undef ONE_FLAG

  MaskedPrefs check;
  check.Prefs = full;
  check.AutoUpdateSet.CheckSet = true;
  Prefs p = base;
  ApplyEdits(&p, check);
  // Check takes false from full while Apply keeps the baseline's undecided empty text; the second
  // edit is the mirror image.
  EXPECT_FALSE(p.AutoUpdate.Check);
  EXPECT_EQ(p.AutoUpdate.Apply.String(), "");
  MaskedPrefs apply;
  apply.Prefs = full;
  apply.AutoUpdateSet.ApplySet = true;
  p = base;
  ApplyEdits(&p, apply);
  EXPECT_TRUE(p.AutoUpdate.Check);
  EXPECT_EQ(p.AutoUpdate.Apply.String(), "true");

  p = base;
  ApplyEdits(&p, MaskedPrefs{.Prefs = full});
  EXPECT_TRUE(differing(p).empty());
  // A null target ends the process rather than being reported as an error.
  EXPECT_DEATH(ApplyEdits(nullptr, MaskedPrefs()), "can't edit nil Prefs");
}

TEST(PrefsTest, Equality) {
  const Prefs full = FullPrefs();
  Prefs p = full;
  EXPECT_TRUE(p.Equals(full));
  p.Egg = false;
  EXPECT_TRUE(p.Equals(full));

  const struct {
    const char* name;
    void (*edit)(Prefs&);
    bool equal;
  } cases[] = {
      {"route order",
       [](Prefs& p) {
         p.AdvertiseRoutes = std::vector<netip::Prefix>{MustParsePrefix("::/0"), MustParsePrefix("10.0.0.0/8")};
       },
       false},
      {"absent list equals empty", [](Prefs& p) { p.AdvertiseTags.emplace(); }, true},
      {"sync unset equals empty", [](Prefs& p) { p.Sync = opt::Bool("unset"); }, true},
      {"filtering compared as text", [](Prefs& p) { p.NoStatefulFiltering = opt::Bool("unset"); }, false},
      {"apply unset equals undecided text", [](Prefs& p) { p.AutoUpdate.Apply = opt::Bool("maybe"); }, true},
      {"apply decided", [](Prefs& p) { p.AutoUpdate.Apply = opt::NewBool(false); }, false},
      {"zone of exit IP", [](Prefs& p) { p.ExitNodeIP = MustParseAddr("fe80::1%eth0"); }, false},
      {"relay port set to 0", [](Prefs& p) { p.RelayServerPort = uint16_t{0}; }, false},
      {"persist", [](Prefs& p) { p.Persist.emplace(); }, false},
  };
  // An unset Sync or an undecided Apply equals the default, but NoStatefulFiltering is compared as
  // text, so unset differs from true. Presence counts too: port 0 is not the same as no port.
  for (const auto& c : cases) {
    Prefs a = NewPrefs();
    Prefs b = NewPrefs();
    // Only one side is edited and the comparison runs both ways, so a rule that treats left and
    // right differently fails.
    c.edit(a);
    EXPECT_EQ(a.Equals(b), c.equal) << c.name;
    EXPECT_EQ(b.Equals(a), c.equal) << c.name;
  }

  Prefs a = NewPrefs();
  Prefs b = NewPrefs();
  a.DriveShares = std::vector<wire::Ref<drive::Share>>{drive::Share{"d", "/d", "", {9}}, std::nullopt};
  b.DriveShares = std::vector<wire::Ref<drive::Share>>{drive::Share{"d", "/d", "", {9}}, std::nullopt};
  EXPECT_TRUE(a.Equals(b));
  // Shares compare by content, since the two lists are built separately; one bookmark byte, 9
  // against 8, is enough to differ.
  b.DriveShares->front()->BookmarkData = {8};
  EXPECT_FALSE(a.Equals(b));

  // Two null pointers are equal, a record and a null pointer are not, and two empty views are
  // equal as well.
  EXPECT_TRUE(Equals(nullptr, nullptr));
  EXPECT_FALSE(Equals(&full, nullptr));
  EXPECT_TRUE(PrefsView().Equals(PrefsView()));
  EXPECT_TRUE(PrefsView(full).Equals(PrefsView(FullPrefs())));
}

// Answers "LoginURL" with a fixed result and everything else with defaults.
class LoginURLPolicy final : public policyclient::NoPolicyClient {
 public:
  explicit LoginURLPolicy(Result<std::string> login) : login_(std::move(login)) {}
  Result<std::string> GetString(const pkey::Key& key, std::string def) override {
    // An error result for LoginURL is passed on as it is, which lets a test act out a policy store
    // that can't be read.
    return key.String() == "LoginURL" ? login_ : def;
  }

 private:
  Result<std::string> login_;
};

TEST(PrefsTest, ExitNodeAndURLHelpers) {
  Prefs p;
  p.AdvertiseRoutes = std::vector<netip::Prefix>{MustParsePrefix("10.0.0.0/8"), MustParsePrefix("::/0")};
  // The IPv6 default route alone does not make an exit node; the IPv4 one is needed as well.
  EXPECT_FALSE(p.AdvertisesExitNode());
  p.SetAdvertiseExitNode(true);
  EXPECT_EQ(p.AdvertiseRoutes, (std::vector<netip::Prefix>{MustParsePrefix("10.0.0.0/8"),
                                                            MustParsePrefix("0.0.0.0/0"), MustParsePrefix("::/0")}));
  EXPECT_TRUE(p.AdvertisesExitNode());
  // Turning it off takes out both default routes and leaves the ordinary one.
  p.SetAdvertiseExitNode(false);
  EXPECT_EQ(p.AdvertiseRoutes, std::vector<netip::Prefix>{MustParsePrefix("10.0.0.0/8")});

  EXPECT_NE(DefaultControlURL(), LegacyLoginURL());
  EXPECT_TRUE(DefaultControlURL().ends_with(".invalid"));
  EXPECT_TRUE(IsLoginServerSynonym(LegacyLoginURL()));
  EXPECT_FALSE(IsLoginServerSynonym("https://ctl.example"));
  policyclient::NoPolicyClient none;
  // An empty URL and both built-in URLs resolve to DefaultControlURL, yet the admin page for all
  // three is under LegacyLoginURL.
  for (const std::string& url : {std::string(), LegacyLoginURL(), DefaultControlURL()}) {
    p.ControlURL = url;
    EXPECT_EQ(p.ControlURLOrDefault(none), DefaultControlURL()) << url;
    EXPECT_EQ(p.AdminPageURL(none), LegacyLoginURL() + "/admin") << url;
  }
  p.ControlURL = "https://ctl.example";
  EXPECT_EQ(PrefsView(p).ControlURLOrDefault(none), "https://ctl.example");
  EXPECT_EQ(p.AdminPageURL(none), "https://ctl.example/admin");

  // A configured login URL wins; a policy that cannot be read is ignored.
  LoginURLPolicy policy(std::string("https://policy.example"));
  EXPECT_EQ(p.ControlURLOrDefault(policy), "https://policy.example");
  LoginURLPolicy legacy(LegacyLoginURL());
  // The policy is consulted ahead of ControlURL, and its answer passes through the same synonym
  // mapping, so the legacy URL comes out as the default.
  EXPECT_EQ(p.ControlURLOrDefault(legacy), DefaultControlURL());
  LoginURLPolicy broken(Error::New("policy store unreadable"));
  EXPECT_EQ(p.ControlURLOrDefault(broken), "https://ctl.example");

  p.RunSSH = true;
  EXPECT_TRUE(p.ShouldSSHBeRunning());
}

TEST(PrefsViewTest, ReadsSharedRecordAndFillsOnce) {
  const PrefsView v(FullPrefs());
  EXPECT_EQ(v.Hostname(), "box");
  EXPECT_EQ(v.AdvertiseTags().Len(), 2u);
  EXPECT_EQ(v.Persist().NodeID(), "nSelf");
  EXPECT_FALSE(PrefsView(NewPrefs()).Persist().Valid());
  EXPECT_TRUE(v.AsStruct()->Equals(FullPrefs()));

  PrefsView empty;
  EXPECT_EQ(*empty.MarshalJSON(), "null");
  // Empty input succeeds and leaves the view unfilled, so the next read is still allowed. Once a
  // real record is in, even {} is refused.
  ASSERT_FALSE(empty.UnmarshalJSON(""));
  EXPECT_FALSE(empty.Valid());
  ASSERT_FALSE(empty.UnmarshalJSON(*v.MarshalJSON()));
  EXPECT_TRUE(empty.Equals(v));
  EXPECT_EQ(empty.UnmarshalJSON("{}").Message(), "already initialized");
}

}  // namespace
}  // namespace halvern::ipn
