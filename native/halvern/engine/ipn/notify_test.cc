/*
 * Pins the exact text, JSON and error strings of the notification types, so a changed word, key or
 * member order fails here. Table cases cover the watch options' names and the order in which their
 * validation rules apply. The Notify tests fill members step by step and check both forms of one
 * message: the log form, which hides sensitive values, and the JSON form, which carries them.
 */
#include "ipn/notify.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace halvern::ipn {
namespace {

TEST(NotifyWatchOptTest, TextForms) {
  const struct {
    uint64_t bits;
    const char* want;
  } cases[] = {
      {0x4006, "(ipn.NotifyInitialState | ipn.NotifyInitialPrefs | ipn.NotifyInitialStatus)"},
      {0x2, "ipn.NotifyInitialState"},
      {0x100000, "ipn.NotifyWatchOpt(0x100000)"},
      {0x100001, "(ipn.NotifyWatchEngineUpdates | ipn.NotifyWatchOpt(0x100000))"},
      {0x80000, "ipn.NotifySuspendWhenBehind"},
      {0, "ipn.NotifyWatchOpt(0x0)"},
  };
  // Known bits come out in ascending order, and parentheses appear only when there are several
  // parts: 0x4006 is 0x2, 0x4 and 0x4000. Bits without a name are gathered in one last hexadecimal
  // part.
  for (const auto& c : cases) EXPECT_EQ(NotifyWatchOpt(c.bits).String(), c.want);

  // 0x5006 is 16384 + 4096 + 4 + 2 = 20486. JSON carries it as a quoted string, not as a number.
  EXPECT_EQ(NotifyWatchOpt(0x5006).MarshalText(), "20486");
  EXPECT_EQ(*wire::Marshal(NotifyWatchOpt(0x5006)), "\"20486\"");
  NotifyWatchOpt o;
  ASSERT_FALSE(o.UnmarshalText("20486"));
  EXPECT_EQ(o, NotifyWatchOpt(0x5006));
  ASSERT_FALSE(o.UnmarshalText("18446744073709551615"));
  EXPECT_EQ(o.bits(), ~uint64_t{0});
  // The value holds all ones from the parse above, so a partial write by a failed parse would
  // show. 18446744073709551616 is one past the 64-bit maximum, and "1 " shows that trailing text
  // is refused too.
  for (const char* bad : {"-1", "0x10", "", "18446744073709551616", "1 "}) {
    EXPECT_TRUE(o.UnmarshalText(bad)) << bad;
    EXPECT_EQ(o.bits(), ~uint64_t{0}) << bad;
  }
}

// Cases that break two rules fix which error wins: the rate limit bit before the network map bit,
// and the absent initial state before the no-disconnect conflict. An empty err means the options
// are accepted, as with the unnamed bit 0x100000.
TEST(NotifyWatchOptTest, Validation) {
  const struct {
    NotifyWatchOpt opt;
    const char* err;
  } cases[] = {
      {ObsoleteNotifyRateLimit | ObsoleteNotifyInitialNetMap,
       "the NotifyRateLimit IPN bus subscription bit is no longer supported"},
      {ObsoleteNotifyInitialNetMap,
       "the NotifyInitialNetMap IPN bus subscription bit is no longer supported; seed from NotifyInitialStatus "
       "instead"},
      {NotifySuspendWhenBehind | NotifyInProcessNoDisconnect, "NotifySuspendWhenBehind requires NotifyInitialState"},
      {NotifySuspendWhenBehind | NotifyInitialState | NotifyInProcessNoDisconnect,
       "NotifySuspendWhenBehind is incompatible with NotifyInProcessNoDisconnect"},
      {NotifySuspendWhenBehind | NotifyInitialState, ""},
      {NotifyWatchOpt(0x100000) | NotifyInProcessNoDisconnect, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidateNotifyWatchOpt(c.opt).Message(), c.err) << c.opt.String();
}

TEST(PeerWireGuardStateTest, TextForms) {
  EXPECT_EQ(PeerWireGuardStateEstablished.String(), "established");
  EXPECT_EQ(PeerWireGuardState(7).String(), "PeerWireGuardState(7)");
  PeerWireGuardState s = PeerWireGuardStateExpired;
  // Names match by exact case, and the failed parse leaves the earlier value in place.
  EXPECT_EQ(s.UnmarshalText("Established").Message(), "unknown PeerWireGuardState \"Established\"");
  EXPECT_EQ(s, PeerWireGuardStateExpired);
  ASSERT_FALSE(s.UnmarshalText("handshake"));
  EXPECT_EQ(s, PeerWireGuardStateHandshake);
  // A zero Time is still written, as the first instant of year 1.
  PeerState ps{PeerWireGuardStateNone, Time()};
  EXPECT_EQ(*wire::Marshal(ps), R"({"PeerWireGuardState":"none","PeerWireGuardStateAt":"0001-01-01T00:00:00Z"})");
}

TEST(NotifyTest, LogForms) {
  EXPECT_EQ(Notify().String(), "Notify{}");
  Notify running;
  running.State = State::Running;
  EXPECT_EQ(running.String(), "Notify{state=Running}");
  Notify url;
  url.BrowseToURL = "https://login.example/secret";
  url.FilesWaiting.emplace();
  EXPECT_EQ(url.String(), "Notify{URL=<...> FilesWaiting}");

  Notify all;
  all.Version = "1.2.3";
  all.SessionID = "s1";
  all.ErrMessage = "bad \"x\"";
  all.Suspended = true;
  all.LoginFinished.emplace();
  all.State = State::NeedsLogin;
  all.Prefs = PrefsView(NewPrefs());
  corvcfg::Node self;
  self.StableID = "nSelf";
  all.SelfChange = corvcfg::NodeView(self);
  all.PeerChangedPatch.emplace();
  all.PeerState.emplace()["nPeer"] = PeerState{};
  all.Engine = EngineStatus{.RBytes = 1, .WBytes = 2, .NumLive = 3, .LiveZUZUs = 4};
  // Presence counts, not content: an empty URL still prints as URL=<...>. Version, SessionID,
  // UserProfiles and DriveShares are set here too but do not appear in the expected text.
  all.BrowseToURL = "";
  all.IncomingFiles = std::vector<PartialFile>{PartialFile{.Name = "f"}};
  all.LocalTCPPort = uint16_t{8080};
  all.Health = std::make_shared<health::State>();
  all.SuggestedExitNode = corvcfg::StableNodeID("nExit");
  all.UserProfiles.emplace();
  all.DriveShares = views::SliceOf(std::vector<wire::Ref<drive::Share>>{});
  EXPECT_EQ(all.String(),
            "Notify{err=\"bad \\\"x\\\"\" Suspended LoginFinished state=NeedsLogin " + NewPrefs().Pretty() +
                " SelfChange(nSelf) PeerChangedPatch(0) PeerState(1) wg={RBytes:1 WBytes:2 NumLive:3 LiveZUZUs:4 "
                "LivePeers:0} URL=<...> IncomingFiles tcpport=8080 Health{...} SuggestedExitNode=nExit}");
}

TEST(NotifyTest, JSONKeys) {
  Notify n;
  n.State = State::Running;
  // Comparing parsed documents ignores key order; this step checks only which keys are written for
  // a nearly empty message.
  const auto doc = nlohmann::json::parse(*n.MarshalJSON());
  EXPECT_EQ(doc, nlohmann::json::parse(R"({"Version":"","ErrMessage":null,"LoginFinished":null,"State":6,
      "Prefs":null,"Engine":null,"BrowseToURL":null,"DriveShares":null})"));

  n.LoginFinished.emplace();
  n.FilesWaiting.emplace();
  n.Health = std::make_shared<health::State>();
  n.SuggestedExitNode = corvcfg::StableNodeID("nExit");
  n.PeerChangedPatch.emplace();
  n.Prefs = PrefsView(NewPrefs());
  // From here the raw text is searched, because member order matters and parsing would lose it.
  const std::string j = *n.MarshalJSON();
  EXPECT_NE(j.find(R"("LoginFinished":{},"State":6,"Prefs":{"ControlURL":"")"), std::string::npos) << j;
  EXPECT_TRUE(j.ends_with(
      R"("FilesWaiting":{},"DriveShares":null,"Health":{"Warnings":null},"SuggestedExitNode":"nExit"})"))
      << j;
  // The list was emplaced but holds nothing, so JSON omits it, whereas the log form would print
  // PeerChangedPatch(0).
  EXPECT_EQ(j.find("PeerChangedPatch"), std::string::npos);

  // An empty policy snapshot is present, so JSON writes it as {} after the exit node; the log form
  // leaves it out.
  n.Policy = setting::Snapshot::New({});
  EXPECT_TRUE(n.MarshalJSON()->ends_with(R"("SuggestedExitNode":"nExit","Policy":{}})")) << *n.MarshalJSON();
  EXPECT_EQ(n.String().find("Policy"), std::string::npos);
}

TEST(StateStoreHealthTest, RegisteredOnce) {
  const health::Warnable* w = StateStoreHealth();
  // The same pointer on a second call shows that the warning is not registered again.
  EXPECT_EQ(w, StateStoreHealth());
  EXPECT_EQ(w->Code, "state-store-health");
  EXPECT_EQ(w->Severity, "high");
  EXPECT_EQ(w->Title, "Corvane state store failed to initialize");
  EXPECT_TRUE(w->ImpactsConnectivity);
  EXPECT_EQ(w->Text({{"error", "disk full"}}),
            "State store failed to initialize, Corvane will not work until this is resolved. Error: disk full");
}

}  // namespace
}  // namespace halvern::ipn
