/*
 * Turns the notification bus's types into text and JSON and back, and checks which subscription
 * bits may be combined. Enum-like values go through name tables indexed by their number, with a
 * fallback text for numbers outside the table. Records are encoded from field tables; Notify joins
 * two such tables with separately encoded health and policy parts. The state store's health
 * warning is registered here on first use.
 */
#include "ipn/notify.h"

#include <array>
#include <charconv>
#include <vector>

#include "base/sprintf.h"
#include "types/wire/record.h"

namespace halvern::ipn {

// ---- State ----

std::string_view StateName(State s) {
  // The position is the state's number, so the order has to match the enum: 0 gives NoState and 6
  // gives Running.
  static constexpr std::array<std::string_view, 7> kNames = {
      "NoState", "InUseOtherUser", "NeedsLogin", "NeedsMachineAuth", "Stopped", "Starting", "Running"};
  // A negative state becomes a very large size_t, so the one upper-bound test below catches it too
  // and yields "State(?)".
  const auto i = static_cast<size_t>(s);
  return i < kNames.size() ? kNames[i] : std::string_view("State(?)");
}

void WireEncode(wire::Writer& w, const State& s) { w.Int(static_cast<int>(s)); }

void WireDecode(wire::Reader& r, State* s) {
  // Starts from the current value, so a decode that leaves v alone leaves the state alone. The
  // number is stored without a range check; StateName has a fallback for unknown ones.
  int v = static_cast<int>(*s);
  wire::Decode(r, &v);
  *s = static_cast<State>(v);
}

// ---- NotifyWatchOpt ----

namespace {

// Entry i names bit i, so a new name belongs at the end: one inserted earlier would rename every
// bit after it. Entry 3, for example, is printed for the value 8.
constexpr std::array<std::string_view, 20> kWatchOptNames = {
    "NotifyWatchEngineUpdates",      "NotifyInitialState",         "NotifyInitialPrefs",
    "ObsoleteNotifyInitialNetMap",   "NotifyNoPrivateKeys",        "NotifyInitialDriveShares",
    "NotifyInitialOutgoingFiles",    "NotifyInitialHealthState",   "ObsoleteNotifyRateLimit",
    "NotifyHealthActions",           "NotifyInitialSuggestedExitNode", "NotifyInitialClientVersion",
    "NotifyPeerChanges",             "NotifyNoNetMap",             "NotifyInitialStatus",
    "NotifyPeerPatches",             "NotifyInProcessNoDisconnect", "NotifySysPolicyChanges",
    "NotifyPeerWireGuardState",      "NotifySuspendWhenBehind",
};
// One bit for each of the 20 names, which makes 0xfffff. It grows with the table.
constexpr uint64_t kKnownWatchBits = (uint64_t{1} << kWatchOptNames.size()) - 1;

}  // namespace

// Lists the set bits from lowest to highest, in parentheses when there is more than one part. 0x3
// gives "(ipn.NotifyWatchEngineUpdates | ipn.NotifyInitialState)", while 0x1 gives the first name
// alone.
std::string NotifyWatchOpt::String() const {
  if (bits_ == 0) return "ipn.NotifyWatchOpt(0x0)";
  std::vector<std::string> parts;
  for (size_t i = 0; i < kWatchOptNames.size(); ++i) {
    if (bits_ & (uint64_t{1} << i)) parts.push_back("ipn." + std::string(kWatchOptNames[i]));
  }
  // Bits without a name are kept together as one hex part at the end: 0x100001 prints the name of
  // bit 0 and then ipn.NotifyWatchOpt(0x100000).
  if (const uint64_t unknown = bits_ & ~kKnownWatchBits) parts.push_back(Sprintf("ipn.NotifyWatchOpt(%#x)", unknown));
  if (parts.size() == 1) return parts[0];
  std::string out = "(";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += " | ";
    out += parts[i];
  }
  return out + ")";
}

// The text form is the plain decimal number, not the names from String; UnmarshalText reads this
// form back.
void NotifyWatchOpt::AppendText(std::string& out) const { out += std::to_string(bits_); }

std::string NotifyWatchOpt::MarshalText() const { return std::to_string(bits_); }

// Accepts decimal digits only. "-1", "+1" and an empty text are invalid syntax, and bits_ keeps
// its old value on every error.
Error NotifyWatchOpt::UnmarshalText(std::string_view text) {
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Tested first, so an overlong number is reported as out of range even when other characters
  // follow it. "99999999999999999999" is above the 64-bit maximum and ends here.
  if (ec == std::errc::result_out_of_range) {
    return Errorf("strconv.ParseUint: parsing %q: value out of range", text);
  }
  // from_chars stops at the first character it cannot use, so "12x" parses as 12 with end short of
  // the text; comparing end rejects it.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) {
    return Errorf("strconv.ParseUint: parsing %q: invalid syntax", text);
  }
  bits_ = v;
  return Error();
}

// Reports the first rule broken, with the retired bits before the combinations. Bits without a
// name are not rejected.
Error ValidateNotifyWatchOpt(NotifyWatchOpt opt) {
  if (opt.Has(ObsoleteNotifyRateLimit)) {
    return Error::New("the NotifyRateLimit IPN bus subscription bit is no longer supported");
  }
  if (opt.Has(ObsoleteNotifyInitialNetMap)) {
    return Error::New(
        "the NotifyInitialNetMap IPN bus subscription bit is no longer supported; seed from NotifyInitialStatus "
        "instead");
  }
  // This bit needs the initial state and excludes NotifyInProcessNoDisconnect; without it, neither
  // of those is checked.
  if (opt.Has(NotifySuspendWhenBehind)) {
    if (!opt.Has(NotifyInitialState)) return Error::New("NotifySuspendWhenBehind requires NotifyInitialState");
    if (opt.Has(NotifyInProcessNoDisconnect)) {
      return Error::New("NotifySuspendWhenBehind is incompatible with NotifyInProcessNoDisconnect");
    }
  }
  return Error();
}

// ---- PeerWireGuardState ----

namespace {
// The position is the stored value, for printing and parsing alike, so reordering the names
// changes what a parsed text means.
constexpr std::array<std::string_view, 4> kWireGuardStateNames = {"none", "handshake", "established", "expired"};
}  // namespace

std::string PeerWireGuardState::String() const {
  if (v_ < kWireGuardStateNames.size()) return std::string(kWireGuardStateNames[v_]);
  return Sprintf("PeerWireGuardState(%d)", v_);
}

// Needs an exact match, case included. The numbered fallback that String prints for values from 4
// up is not read back, and a failure leaves v_ as it was.
Error PeerWireGuardState::UnmarshalText(std::string_view text) {
  for (size_t i = 0; i < kWireGuardStateNames.size(); ++i) {
    if (text == kWireGuardStateNames[i]) {
      v_ = static_cast<uint8_t>(i);
      return Error();
    }
  }
  return Errorf("unknown PeerWireGuardState %q", text);
}

// ---- records ----

constexpr auto kPeerStateFields =
    wire::Fields(HV_WIRE_FIELD(PeerState, PeerWireGuardState), HV_WIRE_FIELD(PeerState, PeerWireGuardStateAt));
HV_WIRE_DEFINE(PeerState, kPeerStateFields)

constexpr auto kEngineStatusFields =
    wire::Fields(HV_WIRE_FIELD(EngineStatus, RBytes), HV_WIRE_FIELD(EngineStatus, WBytes),
                 HV_WIRE_FIELD(EngineStatus, NumLive), HV_WIRE_FIELD(EngineStatus, LiveZUZUs),
                 HV_WIRE_FIELD(EngineStatus, LivePeers));
HV_WIRE_DEFINE(EngineStatus, kEngineStatusFields)

constexpr auto kPartialFileFields = wire::Fields(
    HV_WIRE_FIELD(PartialFile, Name), HV_WIRE_FIELD(PartialFile, Started), HV_WIRE_FIELD(PartialFile, DeclaredSize),
    HV_WIRE_FIELD(PartialFile, Received), HV_WIRE_FIELD(PartialFile, PartialPath, wire::kOmitEmpty),
    HV_WIRE_FIELD(PartialFile, FinalPath, wire::kOmitEmpty), HV_WIRE_FIELD(PartialFile, Done, wire::kOmitEmpty));
// The two paths and Done are left out when empty or false; the other fields are written even when
// zero.
HV_WIRE_DEFINE(PartialFile, kPartialFileFields)

constexpr auto kOutgoingFileFields = wire::Fields(
    HV_WIRE_FIELD(OutgoingFile, ID, wire::kOmitEmpty), HV_WIRE_FIELD(OutgoingFile, PeerID, wire::kOmitEmpty),
    HV_WIRE_FIELD(OutgoingFile, Name, wire::kOmitEmpty), HV_WIRE_FIELD(OutgoingFile, Started),
    HV_WIRE_FIELD(OutgoingFile, DeclaredSize), HV_WIRE_FIELD(OutgoingFile, Sent),
    HV_WIRE_FIELD(OutgoingFile, Finished), HV_WIRE_FIELD(OutgoingFile, Succeeded));
HV_WIRE_DEFINE(OutgoingFile, kOutgoingFileFields)

constexpr auto kEmptyFields = std::tuple<>();
// An empty table still makes a record: it is written as an object without members.
HV_WIRE_DEFINE(Empty, kEmptyFields)

// ---- Notify ----

// Health sits between these two and the policy snapshot follows them; both
// are written in their own packages' JSON forms.
constexpr auto kNotifyHeadFields = wire::Fields(
    HV_WIRE_FIELD(Notify, Version), HV_WIRE_FIELD(Notify, SessionID, wire::kOmitEmpty),
    HV_WIRE_FIELD(Notify, ErrMessage), HV_WIRE_FIELD(Notify, Suspended, wire::kOmitEmpty),
    HV_WIRE_FIELD(Notify, LoginFinished), HV_WIRE_FIELD(Notify, State), HV_WIRE_FIELD(Notify, Prefs),
    HV_WIRE_FIELD(Notify, SelfChange, wire::kOmitZero), HV_WIRE_FIELD(Notify, InitialStatus, wire::kOmitEmpty),
    HV_WIRE_FIELD(Notify, PeerChangedPatch, wire::kOmitEmpty), HV_WIRE_FIELD(Notify, PeersChanged, wire::kOmitEmpty),
    HV_WIRE_FIELD(Notify, PeersRemoved, wire::kOmitEmpty), HV_WIRE_FIELD(Notify, UserProfiles, wire::kOmitEmpty),
    HV_WIRE_FIELD(Notify, PeerState, wire::kOmitEmpty), HV_WIRE_FIELD(Notify, Engine),
    HV_WIRE_FIELD(Notify, BrowseToURL), HV_WIRE_FIELD(Notify, FilesWaiting, wire::kOmitEmpty),
    HV_WIRE_FIELD(Notify, IncomingFiles, wire::kOmitEmpty), HV_WIRE_FIELD(Notify, OutgoingFiles, wire::kOmitEmpty),
    HV_WIRE_FIELD(Notify, LocalTCPPort, wire::kOmitEmpty), HV_WIRE_FIELD(Notify, ClientVersion, wire::kOmitEmpty),
    HV_WIRE_FIELD(Notify, DriveShares));
// A table of its own because Health has to be written before this field. Keys come out in the
// order head fields, Health, SuggestedExitNode, Policy.
constexpr auto kNotifyTailFields = wire::Fields(HV_WIRE_FIELD(Notify, SuggestedExitNode, wire::kOmitEmpty));

// Writes one object in four pieces. Health and Policy appear only when set, and their text is
// already JSON, so it goes in raw after its key.
Result<std::string> Notify::MarshalJSON() const {
  wire::Writer w;
  w.BeginObject();
  wire::EncodeFields<kNotifyHeadFields>(w, *this);
  if (Health) {
    w.Key("Health");
    w.Raw(health::MarshalState(*Health));
  }
  wire::EncodeFields<kNotifyTailFields>(w, *this);
  if (Policy) {
    w.Key("Policy");
    w.Raw(setting::MarshalJSON(Policy.get()));
  }
  w.EndObject();
  // The writer keeps an error from any earlier step, so one test at the end covers them all.
  if (!w.ok()) return w.error();
  return w.Take();
}

// Gives a short summary rather than the full content: lists are shown by size or mere presence.
// Each item adds a space after itself, and the last one is then replaced by the brace, as in
// "Notify{LoginFinished state=Running}".
std::string Notify::String() const {
  std::string out = "Notify{";
  auto add = [&](std::string item) {
    out += item;
    out += ' ';
  };
  if (ErrMessage) add("err=" + Quote(*ErrMessage));
  if (Suspended) add("Suspended");
  if (LoginFinished) add("LoginFinished");
  if (State) add("state=" + std::string(StateName(*State)));
  if (Prefs.Valid()) add(Prefs.Pretty());
  if (SelfChange.Valid()) add("SelfChange(" + SelfChange->StableID.str() + ")");
  if (PeerChangedPatch) add(Sprintf("PeerChangedPatch(%d)", PeerChangedPatch->size()));
  if (PeerState && !PeerState->empty()) add(Sprintf("PeerState(%d)", PeerState->size()));
  if (Engine) {
    // A missing LivePeers list prints as 0, the same as an empty one.
    add(Sprintf("wg={RBytes:%d WBytes:%d NumLive:%d LiveZUZUs:%d LivePeers:%d}", Engine->RBytes, Engine->WBytes,
                Engine->NumLive, Engine->LiveZUZUs, Engine->LivePeers ? Engine->LivePeers->size() : 0));
  }
  // Says only that a URL is present; the address itself stays out of the text.
  if (BrowseToURL) add("URL=<...>");
  if (FilesWaiting) add("FilesWaiting");
  if (IncomingFiles && !IncomingFiles->empty()) add("IncomingFiles");
  if (LocalTCPPort) add(Sprintf("tcpport=%d", *LocalTCPPort));
  if (Health) add("Health{...}");
  if (SuggestedExitNode) add("SuggestedExitNode=" + SuggestedExitNode->str());
  // With no item added the text still ends in the opening brace, so the closing one is appended
  // and the result is "Notify{}".
  if (out.back() == ' ') {
    out.back() = '}';
  } else {
    out += '}';
  }
  return out;
}

// ---- health ----

const health::Warnable* StateStoreHealth() {
  // The static local registers the warning on the first call only, even with several threads
  // calling, and every caller gets the same pointer.
  static const health::Warnable* w = health::Register({
      .Code = "state-store-health",
      .Title = "Corvane state store failed to initialize",
      .Text =
          [](const health::Args& args) {
            // The error argument may be missing; the message then ends after "Error: " instead of
            // dereferencing the end iterator.
            const auto it = args.find(std::string(health::kArgError));
            return Sprintf("State store failed to initialize, Corvane will not work until this is resolved. Error: %s",
                           it == args.end() ? std::string() : it->second);
          },
      .Severity = std::string(health::kSeverityHigh),
      .ImpactsConnectivity = true,
  });
  return w;
}

}  // namespace halvern::ipn
