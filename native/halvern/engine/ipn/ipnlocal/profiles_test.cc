#include "ipn/ipnlocal/profiles.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <regex>
#include <set>

#include "base/basetest/temp_dir.h"
#include "base/sprintf.h"
#include "ipn/store/file_store.h"
#include "ipn/store/mem/mem.h"
#include "types/key/node.h"
#include "util/clientmetric/clientmetric.h"

namespace halvern::ipnlocal {
namespace {

namespace fs = std::filesystem;
using ipn::LoginProfile;
using ipn::LoginProfileView;
using ipn::PrefsView;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Passes everything to a real store, noting the keys written and failing
// the writes of keys with a chosen prefix.
class RecordingStore final : public ipn::StateStore {
 public:
  explicit RecordingStore(std::shared_ptr<ipn::StateStore> inner) : inner_(std::move(inner)) {}

  Result<std::string> ReadState(const ipn::StateKey& key) override { return inner_->ReadState(key); }
  Error WriteState(const ipn::StateKey& key, std::optional<std::string_view> value) override {
    if (!fail_prefix.empty() && key.starts_with(fail_prefix)) return Error::New("injected write failure");
    written.insert(key);
    return inner_->WriteState(key, value);
  }
  // The value, or "<absent>".
  std::string Get(const ipn::StateKey& key) {
    Result<std::string> v = inner_->ReadState(key);
    return v.ok() ? *v : "<absent>";
  }

  std::set<ipn::StateKey> written;
  std::string fail_prefix;

 private:
  std::shared_ptr<ipn::StateStore> inner_;
};

PrefsView LoggedIn(int64_t user, const std::string& login, const std::string& node,
                   const std::string& control = "https://control.example") {
  ipn::Prefs p = ipn::NewPrefs();
  p.ControlURL = control;
  p.WantRunning = true;
  p.Hostname = "host-" + node;
  persist::Persist& ps = p.Persist.emplace();
  ps.PrivateNodeKey = key::NewNode();
  ps.UserProfile.ID = corvcfg::UserID(user);
  ps.UserProfile.LoginName = login;
  ps.NodeID = corvcfg::StableNodeID(node);
  return PrefsView(std::move(p));
}

PrefsView With(const PrefsView& base, const std::function<void(ipn::Prefs&)>& edit) {
  ipn::Prefs p = *base.AsStruct();
  edit(p);
  return PrefsView(std::move(p));
}

LoginProfile Saved(const std::string& id, int64_t user, const std::string& node, int64_t created_unix) {
  LoginProfile p;
  p.ID = id;
  p.Key = "profile-" + id;
  p.Name = "user" + std::to_string(user) + "@example";
  p.UserProfile.ID = corvcfg::UserID(user);
  p.UserProfile.LoginName = p.Name;
  p.NodeID = corvcfg::StableNodeID(node);
  p.ControlURL = "https://control.example";
  if (created_unix != 0) p.Created = Time::Unix(created_unix, 0);
  return p;
}

int64_t Metric(std::string_view name) {
  for (const clientmetric::Metric* m : *clientmetric::Metrics()) {
    if (m->Name() == name) return m->Value();
  }
  ADD_FAILURE() << "no metric " << name;
  return 0;
}

class RecordingListener final : public ProfileChangeListener {
 public:
  void NotifyProfileChange(const LoginProfileView& profile, const PrefsView& prefs, bool same_node) override {
    events.push_back(Sprintf("profile %s %s same_node=%v", profile->ID, prefs->Hostname, same_node));
  }
  void NotifyProfilePrefsChanged(const LoginProfileView& profile, const PrefsView& old_prefs,
                                 const PrefsView& new_prefs) override {
    events.push_back(Sprintf("prefs %s %s->%s", profile->ID, old_prefs->Hostname, new_prefs->Hostname));
  }
  std::vector<std::string> events;
};

enum class Kind { kMem, kFile };

class ProfilesTest : public ::testing::TestWithParam<Kind> {
 protected:
  // Also called again by a test that wants a fresh store.
  void SetUp() override {
    tmp_.emplace("profiles_test");
    dir_ = tmp_->str();
    inner_.reset();
    logs_.clear();
    Reopen();
  }

  // The store as a restarted engine finds it: the same memory store, or
  // the state file read afresh.
  void Reopen() {
    if (GetParam() == Kind::kMem) {
      if (!inner_) inner_ = *ipn::store::mem::New(logger::Discard, "");
    } else {
      Result<std::shared_ptr<ipn::store::FileStore>> fs = ipn::store::NewFileStore(logger::Discard, dir_ + "/state");
      ASSERT_TRUE(fs.ok()) << fs.error().String();
      inner_ = *fs;
    }
    store_ = std::make_shared<RecordingStore>(inner_);
  }

  std::unique_ptr<ProfileManager> Open(const std::string& goos = "linux") {
    Result<std::unique_ptr<ProfileManager>> pm =
        NewProfileManagerWithGOOS(store_, logger::FromLines([this](std::string_view l) { logs_.emplace_back(l); }),
                                  health::Tracker(), goos);
    EXPECT_TRUE(pm.ok()) << pm.error().String();
    return pm.ok() ? std::move(*pm) : nullptr;
  }

  void Seed(const ipn::StateKey& key, const std::string& value) {
    ASSERT_FALSE(inner_->WriteState(key, value));
  }
  void SeedProfiles(const std::vector<LoginProfile>& profiles) {
    KnownProfiles known;
    for (const LoginProfile& p : profiles) {
      known.emplace(p.ID, LoginProfileView(p));
      Seed(p.Key, LoggedIn(p.UserProfile.ID.value(), p.UserProfile.LoginName, p.NodeID.str()).ToBytes());
    }
    Seed("_profiles", *MarshalKnownProfiles(known));
  }

  std::string LogText() const {
    std::string all;
    for (const std::string& l : logs_) all += l + "\n";
    return all;
  }

  std::optional<basetest::TempDir> tmp_;
  std::string dir_;
  std::shared_ptr<ipn::StateStore> inner_;
  std::shared_ptr<RecordingStore> store_;
  std::vector<std::string> logs_;
};

INSTANTIATE_TEST_SUITE_P(Stores, ProfilesTest, ::testing::Values(Kind::kMem, Kind::kFile),
                         [](const auto& info) { return info.param == Kind::kMem ? "Mem" : "File"; });

TEST_P(ProfilesTest, FreshDeviceRunsOnUnsavedEmptyProfileAndWritesNothing) {
  auto pm = Open();
  ASSERT_TRUE(pm);
  EXPECT_TRUE(pm->CurrentProfile()->ID.empty());
  EXPECT_FALSE(pm->CurrentPrefs()->WantRunning);
  EXPECT_TRUE(pm->CurrentPrefs()->LoggedOut);

  // Preferences before a login stay in memory.
  PrefsView edited = With(pm->CurrentPrefs(), [](ipn::Prefs& p) { p.Hostname = "before-login"; });
  ASSERT_FALSE(pm->SetPrefs(edited, {}));
  EXPECT_EQ(pm->CurrentPrefs()->Hostname, "before-login");
  EXPECT_THAT(store_->written, IsEmpty());
  EXPECT_THAT(pm->AllProfilesFor(""), IsEmpty());
}

TEST_P(ProfilesTest, FirstLoginSavesOneProfileThatSurvivesRestart) {
  auto pm = Open();
  ASSERT_TRUE(pm);
  ASSERT_FALSE(pm->SetPrefs(LoggedIn(7, "ann@example", "n1"), {"zivid.example", "example.com", "Example"}));

  const LoginProfileView cur = pm->CurrentProfile();
  EXPECT_TRUE(std::regex_match(cur->ID, std::regex("[0-9a-f]{4}"))) << cur->ID;
  EXPECT_EQ(cur->Key, "profile-" + cur->ID);
  EXPECT_FALSE(cur->Created.IsZero());
  EXPECT_EQ(cur->Name, "ann@example");
  EXPECT_EQ(cur->UserProfile.DisplayName, "ann@example");
  EXPECT_EQ(cur->NetworkProfile.DomainName, "example.com");
  EXPECT_THAT(store_->written, UnorderedElementsAre("_profiles", cur->Key, "_current-profile"));
  EXPECT_EQ(store_->Get("_current-profile"), cur->Key);
  ASSERT_EQ(pm->AllProfilesFor("").size(), 1u);

  Reopen();
  auto again = Open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->CurrentProfile()->ID, cur->ID);
  EXPECT_TRUE(again->CurrentPrefs()->WantRunning);
  EXPECT_EQ(again->CurrentPrefs()->Hostname, "host-n1");
  EXPECT_THAT(store_->written, IsEmpty());

  // The preferences hold a private key; only their log form may be logged.
  EXPECT_THAT(LogText(), HasSubstr("using backend prefs for \"" + cur->Key + "\""));
  EXPECT_THAT(LogText(), Not(HasSubstr("privkey:")));
}

TEST_P(ProfilesTest, LoginOfKnownUserMergesDuplicatesIntoOldest) {
  // Two older profiles of user 7 at the same server, one of user 8 saved
  // without a creation time.
  SeedProfiles({Saved("000a", 7, "n1", 1600000000), Saved("000b", 7, "n2", 1700000000), Saved("000c", 8, "n3", 0)});
  auto pm = Open();
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->AllProfilesFor("").front()->ID, "000c");  // zero time sorts first

  ASSERT_FALSE(pm->SetPrefs(LoggedIn(7, "user7@example", "n9"), {}));
  EXPECT_EQ(pm->CurrentProfile()->ID, "000a");
  EXPECT_EQ(pm->CurrentProfile()->NodeID.str(), "n9");
  EXPECT_EQ(pm->CurrentPrefs()->Hostname, "host-n9");
  EXPECT_THAT(store_->Get("profile-000a"), HasSubstr("host-n9"));
  EXPECT_EQ(store_->Get("profile-000b"), "<absent>");
  EXPECT_EQ(store_->Get("_current-profile"), "profile-000a");

  Result<KnownProfiles> known = UnmarshalKnownProfiles(store_->Get("_profiles"));
  ASSERT_TRUE(known.ok());
  EXPECT_THAT(known->size(), 2u);
  EXPECT_TRUE(known->contains("000a") && known->contains("000c"));
  EXPECT_TRUE(known->at("000c")->Created.IsZero());
  // The zero creation time stays out of the saved table.
  const std::string table = store_->Get("_profiles");
  EXPECT_EQ(table.find("\"Created\""), table.rfind("\"Created\""));
}

TEST_P(ProfilesTest, SwitchingByID) {
  SeedProfiles({Saved("000a", 7, "n1", 1600000000), Saved("000b", 8, "n2", 1700000000)});
  Seed("_current-profile", "profile-000a");
  Seed("profile-000b", With(LoggedIn(8, "user8@example", "n2"), [](ipn::Prefs& p) {
                         p.AutoUpdate.Apply.Set(true);
                       }).ToBytes());
  auto pm = Open();
  ASSERT_TRUE(pm);
  ASSERT_EQ(pm->CurrentProfile()->ID, "000a");

  Result<ProfileManager::Switched> same = pm->SwitchToProfileByID("000a");
  ASSERT_TRUE(same.ok());
  EXPECT_FALSE(same->changed);

  Result<ProfileManager::Switched> unknown = pm->SwitchToProfileByID("ffff");
  EXPECT_TRUE(Is(unknown.error(), ErrProfileNotFound()));
  EXPECT_EQ(pm->CurrentProfile()->ID, "000a");

  Result<ProfileManager::Switched> other = pm->SwitchToProfileByID("000b");
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->changed);
  EXPECT_EQ(pm->CurrentProfile()->ID, "000b");
  EXPECT_EQ(pm->CurrentPrefs()->Hostname, "host-n2");
  // This build cannot update itself.
  EXPECT_EQ(pm->CurrentPrefs()->AutoUpdate.Apply.String(), "");
  EXPECT_EQ(store_->Get("_current-profile"), "profile-000b");
}

TEST_P(ProfilesTest, DeletingCurrentProfileSwitchesToEmptyOne) {
  auto pm = Open();
  ASSERT_TRUE(pm);
  ASSERT_FALSE(pm->SetPrefs(LoggedIn(7, "ann@example", "n1"), {}));
  const LoginProfileView was = pm->CurrentProfile();

  EXPECT_EQ(Metric("profiles_count"), 1);
  const int64_t deletes = Metric("profiles_delete");

  EXPECT_TRUE(Is(pm->DeleteProfile("ffff"), ErrProfileNotFound()));
  ASSERT_FALSE(pm->DeleteProfile(was->ID));
  EXPECT_EQ(Metric("profiles_count"), 0);
  EXPECT_EQ(Metric("profiles_delete"), deletes + 1);
  EXPECT_TRUE(pm->CurrentProfile()->ID.empty());
  EXPECT_TRUE(pm->CurrentPrefs()->LoggedOut);
  EXPECT_EQ(store_->Get(was->Key), "<absent>");
  EXPECT_EQ(store_->Get("_profiles"), "{}");
  EXPECT_THAT(pm->AllProfilesFor(""), IsEmpty());
}

TEST_P(ProfilesTest, DeletingAllProfilesOfUser) {
  SeedProfiles({Saved("000a", 7, "n1", 1600000000), Saved("000b", 8, "n2", 1700000000)});
  Seed("_current-profile", "profile-000b");
  auto pm = Open();
  ASSERT_TRUE(pm);
  ASSERT_FALSE(pm->DeleteAllProfilesForUser());
  EXPECT_TRUE(pm->CurrentProfile()->ID.empty());
  EXPECT_EQ(store_->Get("profile-000a"), "<absent>");
  EXPECT_EQ(store_->Get("profile-000b"), "<absent>");
  EXPECT_EQ(store_->Get("_profiles"), "{}");
}

TEST_P(ProfilesTest, MigratesLegacyDaemonPrefs) {
  Seed("_daemon", With(LoggedIn(7, "ann@example", "n1"), [](ipn::Prefs& p) {
                    p.ControlURL = ipn::LegacyLoginURL();
                  }).ToBytes());
  auto pm = Open();
  ASSERT_TRUE(pm);
  const LoginProfileView cur = pm->CurrentProfile();
  EXPECT_EQ(cur->ID.size(), 4u);
  EXPECT_EQ(cur->Name, "ann@example");
  EXPECT_EQ(pm->CurrentPrefs()->Hostname, "host-n1");
  // The legacy address of our own server means the default one.
  EXPECT_EQ(pm->CurrentPrefs()->ControlURL, "");
  EXPECT_THAT(store_->written, UnorderedElementsAre("_profiles", cur->Key, "_current-profile"));
  EXPECT_THAT(LogText(), HasSubstr("migrating \"_daemon\" profile to new format"));
}

TEST_P(ProfilesTest, LegacyPrefsWithoutLoginAreNotSaved) {
  Seed("_daemon", ipn::NewPrefs().ToBytes());
  auto pm = Open();
  ASSERT_TRUE(pm);
  EXPECT_TRUE(pm->CurrentProfile()->ID.empty());
  EXPECT_THAT(store_->written, IsEmpty());
}

TEST_P(ProfilesTest, SavedAttestationKeyThisPlatformCannotLoadIsDropped) {
  LoginProfile saved = Saved("000a", 7, "n1", 1600000000);
  SeedProfiles({saved});
  std::string prefs = LoggedIn(7, "user7@example", "n1").ToBytes();
  const std::string config = "\"Config\": {";
  ASSERT_NE(prefs.find(config), std::string::npos) << prefs;
  prefs.insert(prefs.find(config) + config.size(), "\"AttestationKey\": {\"sealed\": \"abc\"},");
  Seed(saved.Key, prefs);
  Seed("_current-profile", saved.Key);

  auto pm = Open();
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->CurrentProfile()->ID, "000a");
  EXPECT_EQ(pm->CurrentPrefs()->Hostname, "host-n1");
  EXPECT_TRUE(pm->CurrentPrefs().Persist()->AttestationKey.IsZero());
  EXPECT_THAT(LogText(), HasSubstr("failed to parse savedPrefs with attestation key (error: "));
  EXPECT_THAT(LogText(), HasSubstr("will proceed without using the old attestation key"));
}

TEST_P(ProfilesTest, UnreadableSavedStateFailsConstruction) {
  struct Case {
    const char* name;
    std::vector<std::pair<ipn::StateKey, std::string>> seed;
    const char* want;
  };
  const Case cases[] = {
      {"profiles not JSON", {{"_profiles", "{"}}, "unmarshaling known profiles: "},
      {"prefs not JSON",
       {{"_profiles", *MarshalKnownProfiles({{"000a", LoginProfileView(Saved("000a", 7, "n1", 1))}})},
        {"profile-000a", "not json"},
        {"_current-profile", "profile-000a"}},
       "failed to load profile prefs for user7@example (000a): parsing saved prefs: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    for (const auto& [k, v] : c.seed) Seed(k, v);
    Result<std::unique_ptr<ProfileManager>> pm =
        NewProfileManagerWithGOOS(store_, logger::Discard, health::Tracker(), "linux");
    ASSERT_FALSE(pm.ok());
    EXPECT_THAT(pm.error().String(), HasSubstr(c.want));
  }
}

TEST_P(ProfilesTest, OtherLocalUsersProfilesAreDenied) {
  LoginProfile alice = Saved("000a", 7, "n1", 1600000000);
  alice.LocalUserID = "alice";
  SeedProfiles({alice});
  Seed("_current-profile", "user-bob");  // no such key: a new profile of bob
  auto pm = Open();
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->CurrentUserID(), "bob");
  EXPECT_TRUE(Is(pm->ProfileByID("000a").error(), ErrProfileAccessDenied()));
  EXPECT_TRUE(Is(pm->DeleteProfile("000a"), ErrProfileAccessDenied()));
  EXPECT_THAT(pm->AllProfilesFor("bob"), IsEmpty());

  ASSERT_FALSE(pm->SetPrefs(LoggedIn(9, "bob@example", "n2"), {}));
  EXPECT_EQ(pm->CurrentProfile()->LocalUserID, "bob");
  EXPECT_EQ(store_->Get("_current/bob"), pm->CurrentProfile()->Key);
  EXPECT_EQ(pm->AllProfilesFor("").size(), 2u);
}

TEST_P(ProfilesTest, TellsListenerOfProfileAndPrefsChanges) {
  SeedProfiles({Saved("000a", 7, "n1", 1600000000)});
  auto pm = Open();
  ASSERT_TRUE(pm);
  RecordingListener listener;
  pm->SetExtensionHost(&listener);

  // A login of user 7 moves to the saved profile, which then takes the new
  // node in place.
  const PrefsView login = LoggedIn(7, "user7@example", "n9");
  ASSERT_FALSE(pm->SetPrefs(login, {}));
  ASSERT_FALSE(pm->SetPrefs(login, {}));
  ASSERT_FALSE(pm->SetPrefs(With(login, [](ipn::Prefs& p) { p.Hostname = "renamed"; }), {}));
  EXPECT_THAT(listener.events, ::testing::ElementsAre("profile 000a host-n9 same_node=false",
                                                      "profile 000a host-n9 same_node=true",
                                                      "prefs 000a host-n9->renamed"));
}

TEST_P(ProfilesTest, WindowsStartsFromUnattendedKey) {
  SeedProfiles({Saved("000a", 7, "n1", 1600000000), Saved("000b", 8, "n2", 1700000000)});
  Seed("_current-profile", "profile-000a");
  Seed("server-mode-start-key", "profile-000b");
  auto pm = Open("windows");
  ASSERT_TRUE(pm);
  EXPECT_EQ(pm->CurrentProfile()->ID, "000b");

  const PrefsView prefs = pm->CurrentPrefs();
  ASSERT_FALSE(pm->SetPrefs(With(prefs, [](ipn::Prefs& p) { p.ForceDaemon = false; }), {}));
  EXPECT_EQ(store_->Get("server-mode-start-key"), "<absent>");
  ASSERT_FALSE(pm->SetPrefs(With(prefs, [](ipn::Prefs& p) { p.ForceDaemon = true; }), {}));
  EXPECT_EQ(store_->Get("server-mode-start-key"), "profile-000b");
}

// A failed write changes nothing: not memory, not the other keys.
TEST_P(ProfilesTest, FailedWriteKeepsPreviousProfileAndPrefs) {
  struct Case {
    const char* failing;  // key prefix
    bool edit_writes_it;  // whether the edit below rewrites that key
  };
  for (const Case& c : {Case{"_profiles", true}, Case{"profile-", true}, Case{"_current-profile", false}}) {
    SCOPED_TRACE(c.failing);
    TearDown();
    SetUp();
    auto pm = Open();
    ASSERT_TRUE(pm);

    const LoginProfileView empty = pm->CurrentProfile();
    const PrefsView empty_prefs = pm->CurrentPrefs();
    store_->fail_prefix = c.failing;
    EXPECT_THAT(pm->SetPrefs(LoggedIn(7, "ann@example", "n1"), {}).String(), HasSubstr("injected write failure"));
    EXPECT_EQ(pm->CurrentProfile().get(), empty.get());
    EXPECT_EQ(pm->CurrentPrefs().get(), empty_prefs.get());
    EXPECT_THAT(pm->AllProfilesFor(""), IsEmpty());
    for (const std::string& k : store_->written) EXPECT_EQ(store_->Get(k), "<absent>") << k;

    store_->fail_prefix.clear();
    ASSERT_FALSE(pm->SetPrefs(LoggedIn(7, "ann@example", "n1"), {}));
    const LoginProfileView saved = pm->CurrentProfile();
    const PrefsView saved_prefs = pm->CurrentPrefs();
    const std::vector<ipn::StateKey> keys = {"_profiles", saved->Key, "_current-profile"};
    std::vector<std::string> before;
    for (const auto& k : keys) before.push_back(store_->Get(k));

    store_->fail_prefix = c.failing;
    PrefsView edited = With(saved_prefs, [](ipn::Prefs& p) {
      p.ProfileName = "renamed";
      p.Hostname = "edited";
    });
    Error err = pm->SetPrefs(edited, {});
    Error del = pm->DeleteProfile(saved->ID);
    if (c.edit_writes_it) {
      EXPECT_THAT(err.String(), HasSubstr("injected write failure"));
      EXPECT_THAT(del.String(), HasSubstr("injected write failure"));
      EXPECT_EQ(pm->CurrentProfile().get(), saved.get());
      EXPECT_EQ(pm->CurrentPrefs().get(), saved_prefs.get());
      EXPECT_EQ(pm->AllProfilesFor("").size(), 1u);
      for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(store_->Get(keys[i]), before[i]) << keys[i];
      if (c.failing == std::string("profile-")) {
        EXPECT_TRUE(pm->SetProfilePrefsNoPermCheck(saved, edited));
        EXPECT_EQ(pm->CurrentPrefs().get(), saved_prefs.get());
        EXPECT_EQ(store_->Get(saved->Key), before[1]);
      }
    } else {
      EXPECT_FALSE(err);
      EXPECT_FALSE(del);
    }
  }
}

}  // namespace
}  // namespace halvern::ipnlocal
