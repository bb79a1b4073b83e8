#include "ipn/ipnstate/ipnstate.h"

#include <vector>

#include "base/check.h"
#include "base/sprintf.h"
#include "types/logger/logger.h"
#include "types/wire/record.h"

namespace halvern::ipnstate {

using wire::kOmitEmpty;

constexpr auto kPeerStatusFields = wire::Fields(                          //
    HV_WIRE_FIELD(PeerStatus, ID),                                        //
    HV_WIRE_FIELD(PeerStatus, NodeID),                                    //
    HV_WIRE_FIELD(PeerStatus, PublicKey),                                 //
    HV_WIRE_FIELD(PeerStatus, HostName),                                  //
    HV_WIRE_FIELD(PeerStatus, DNSName),                                   //
    HV_WIRE_FIELD(PeerStatus, OS),                                        //
    HV_WIRE_FIELD(PeerStatus, UserID),                                    //
    HV_WIRE_FIELD(PeerStatus, AltSharerUserID, kOmitEmpty),               //
    HV_WIRE_FIELD(PeerStatus, CorvaneIPs),                                //
    HV_WIRE_FIELD(PeerStatus, AllowedIPs, kOmitEmpty),                    //
    HV_WIRE_FIELD(PeerStatus, Tags, kOmitEmpty),                          //
    HV_WIRE_FIELD(PeerStatus, PrimaryRoutes, kOmitEmpty),                 //
    HV_WIRE_FIELD(PeerStatus, Addrs),                                     //
    HV_WIRE_FIELD(PeerStatus, CurAddr),                                   //
    HV_WIRE_FIELD(PeerStatus, Relay),                                     //
    HV_WIRE_FIELD(PeerStatus, PeerRelay),                                 //
    HV_WIRE_FIELD(PeerStatus, RxBytes),                                   //
    HV_WIRE_FIELD(PeerStatus, TxBytes),                                   //
    HV_WIRE_FIELD(PeerStatus, Created),                                   //
    HV_WIRE_FIELD(PeerStatus, LastWrite),                                 //
    HV_WIRE_FIELD(PeerStatus, LastSeen),                                  //
    HV_WIRE_FIELD(PeerStatus, LastHandshake),                             //
    HV_WIRE_FIELD(PeerStatus, Online),                                    //
    HV_WIRE_FIELD(PeerStatus, ExitNode),                                  //
    HV_WIRE_FIELD(PeerStatus, ExitNodeOption),                            //
    HV_WIRE_FIELD(PeerStatus, Active),                                    //
    HV_WIRE_FIELD(PeerStatus, PeerAPIURL),                                //
    HV_WIRE_FIELD(PeerStatus, CorvdropTarget),                            //
    HV_WIRE_FIELD(PeerStatus, NoFileSharingReason),                       //
    HV_WIRE_FIELD(PeerStatus, Capabilities, kOmitEmpty),                  //
    HV_WIRE_FIELD(PeerStatus, CapMap, kOmitEmpty),                        //
    HV_WIRE_FIELD_AS(PeerStatus, SSH_HostKeys, "sshHostKeys", kOmitEmpty),  //
    HV_WIRE_FIELD(PeerStatus, ShareeNode, kOmitEmpty),                    //
    HV_WIRE_FIELD(PeerStatus, InNetworkMap),                              //
    HV_WIRE_FIELD(PeerStatus, InMagicSock),                               //
    HV_WIRE_FIELD(PeerStatus, InEngine),                                  //
    HV_WIRE_FIELD(PeerStatus, Expired, kOmitEmpty),                       //
    HV_WIRE_FIELD(PeerStatus, KeyExpiry, kOmitEmpty),                     //
    HV_WIRE_FIELD(PeerStatus, Location, kOmitEmpty));
HV_WIRE_DEFINE(PeerStatus, kPeerStatusFields)

constexpr auto kExitNodeStatusFields = wire::Fields(     //
    HV_WIRE_FIELD(ExitNodeStatus, ID),                   //
    HV_WIRE_FIELD(ExitNodeStatus, Online),               //
    HV_WIRE_FIELD(ExitNodeStatus, CorvaneIPs));
HV_WIRE_DEFINE(ExitNodeStatus, kExitNodeStatusFields)

constexpr auto kCorvnetStatusFields = wire::Fields(      //
    HV_WIRE_FIELD(CorvnetStatus, Name),                  //
    HV_WIRE_FIELD(CorvnetStatus, StableID),              //
    HV_WIRE_FIELD(CorvnetStatus, ZividEZUSuffix),        //
    HV_WIRE_FIELD(CorvnetStatus, ZividEZUEnabled));
HV_WIRE_DEFINE(CorvnetStatus, kCorvnetStatusFields)

constexpr auto kStatusFields = wire::Fields(             //
    HV_WIRE_FIELD(Status, Version),                      //
    HV_WIRE_FIELD(Status, TUN),                          //
    HV_WIRE_FIELD(Status, BackendState),                 //
    HV_WIRE_FIELD(Status, HaveNodeKey, kOmitEmpty),      //
    HV_WIRE_FIELD(Status, AuthURL),                      //
    HV_WIRE_FIELD(Status, CorvaneIPs),                   //
    HV_WIRE_FIELD(Status, Self),                         //
    HV_WIRE_FIELD(Status, ExitNodeStatus, kOmitEmpty),   //
    HV_WIRE_FIELD(Status, Health),                       //
    HV_WIRE_FIELD(Status, ZividEZUSuffix),               //
    HV_WIRE_FIELD(Status, CurrentCorvnet),               //
    HV_WIRE_FIELD(Status, CertDomains),                  //
    HV_WIRE_FIELD(Status, ExtraRecords),                 //
    HV_WIRE_FIELD(Status, Peer),                         //
    HV_WIRE_FIELD(Status, User),                         //
    HV_WIRE_FIELD(Status, ClientVersion));
HV_WIRE_DEFINE(Status, kStatusFields)

constexpr auto kPeerStatusLiteFields = wire::Fields(     //
    HV_WIRE_FIELD(PeerStatusLite, NodeKey),              //
    HV_WIRE_FIELD(PeerStatusLite, TxBytes),              //
    HV_WIRE_FIELD(PeerStatusLite, RxBytes),              //
    HV_WIRE_FIELD(PeerStatusLite, LastHandshake));
HV_WIRE_DEFINE(PeerStatusLite, kPeerStatusLiteFields)

constexpr auto kPingResultFields = wire::Fields(         //
    HV_WIRE_FIELD(PingResult, IP),                       //
    HV_WIRE_FIELD(PingResult, NodeIP),                   //
    HV_WIRE_FIELD(PingResult, NodeName),                 //
    HV_WIRE_FIELD(PingResult, Err),                      //
    HV_WIRE_FIELD(PingResult, LatencySeconds),           //
    HV_WIRE_FIELD(PingResult, Endpoint),                 //
    HV_WIRE_FIELD(PingResult, PeerRelay),                //
    HV_WIRE_FIELD(PingResult, ZUZURegionID),             //
    HV_WIRE_FIELD(PingResult, ZUZURegionCode),           //
    HV_WIRE_FIELD(PingResult, PeerAPIPort, kOmitEmpty),  //
    HV_WIRE_FIELD(PingResult, PeerAPIURL, kOmitEmpty),   //
    HV_WIRE_FIELD(PingResult, IsLocalIP, kOmitEmpty));
HV_WIRE_DEFINE(PingResult, kPingResultFields)

corvcfg::PingResponse PingResult::ToPingResponse(const corvcfg::PingType& t) const {
  corvcfg::PingResponse r;
  r.Type = t;
  r.IP = IP;
  r.NodeIP = NodeIP;
  r.NodeName = NodeName;
  r.Err = Err;
  r.LatencySeconds = LatencySeconds;
  r.Endpoint = Endpoint;
  r.PeerRelay = PeerRelay;
  r.ZUZURegionID = ZUZURegionID;
  r.ZUZURegionCode = ZUZURegionCode;
  r.PeerAPIPort = PeerAPIPort;
  r.IsLocalIP = IsLocalIP;
  return r;
}

// ---- 32-byte hashes ----

void WireEncode(wire::Writer& w, const Hash32& h) {
  const std::vector<int> numbers(h.b.begin(), h.b.end());
  wire::Encode(w, numbers);
}

void WireDecode(wire::Reader& r, Hash32* h) {
  if (r.TryNull()) return;
  std::vector<int> numbers;
  wire::Decode(r, &numbers);
  if (!r.ok()) return;
  if (numbers.size() != h->b.size()) {
    return r.Fail(Errorf("json: cannot read %d numbers into a 32-byte hash", numbers.size()));
  }
  Hash32 out;
  for (size_t i = 0; i < numbers.size(); ++i) {
    if (numbers[i] < 0 || numbers[i] > 255) return r.Fail(Errorf("json: hash byte %d out of range", numbers[i]));
    out.b[i] = static_cast<uint8_t>(numbers[i]);
  }
  *h = out;
}

// ---- node-key signatures ----

namespace {

// The JSON shape of a node-key signature.
struct SigJSON {
  int SigKind = 0;
  wire::Bytes Pubkey;
  wire::Bytes KeyID;
  wire::Bytes Signature;
  std::shared_ptr<const SigJSON> Nested;
  wire::Bytes WrappingPubkey;
};
HV_WIRE_DECLARE(SigJSON);

constexpr auto kSigJSONFields = wire::Fields(       //
    HV_WIRE_FIELD(SigJSON, SigKind),                //
    HV_WIRE_FIELD(SigJSON, Pubkey),                 //
    HV_WIRE_FIELD(SigJSON, KeyID),                  //
    HV_WIRE_FIELD(SigJSON, Signature),              //
    HV_WIRE_FIELD(SigJSON, Nested),                 //
    HV_WIRE_FIELD(SigJSON, WrappingPubkey));
HV_WIRE_DEFINE(SigJSON, kSigJSONFields)

SigJSON ToJSON(const qka::NodeKeySignature& s) {
  SigJSON j;
  j.SigKind = static_cast<int>(s.SigKind);
  j.Pubkey = s.Pubkey;
  j.KeyID = s.KeyID;
  j.Signature = s.Signature;
  if (s.Nested) j.Nested = std::make_shared<const SigJSON>(ToJSON(*s.Nested));
  j.WrappingPubkey = s.WrappingPubkey;
  return j;
}

void FromJSON(const SigJSON& j, qka::NodeKeySignature* s) {
  s->SigKind = static_cast<qka::SigKind>(static_cast<uint8_t>(j.SigKind));
  s->Pubkey = j.Pubkey;
  s->KeyID = j.KeyID;
  s->Signature = j.Signature;
  s->Nested.reset();
  if (j.Nested) {
    s->Nested = std::make_shared<qka::NodeKeySignature>();
    FromJSON(*j.Nested, s->Nested.get());
  }
  s->WrappingPubkey = j.WrappingPubkey;
}

bool SigEqual(const qka::NodeKeySignature& a, const qka::NodeKeySignature& b) {
  if (a.SigKind != b.SigKind || a.Pubkey != b.Pubkey || a.KeyID != b.KeyID || a.Signature != b.Signature ||
      a.WrappingPubkey != b.WrappingPubkey) {
    return false;
  }
  if (!a.Nested || !b.Nested) return !a.Nested && !b.Nested;
  return SigEqual(*a.Nested, *b.Nested);
}

}  // namespace

void WireEncode(wire::Writer& w, const NodeKeySig& s) { wire::Encode(w, ToJSON(s)); }

void WireDecode(wire::Reader& r, NodeKeySig* s) {
  SigJSON j;
  wire::Decode(r, &j);
  if (r.ok()) FromJSON(j, s);
}

bool WireIsZero(const NodeKeySig& s) {
  return s.SigKind == qka::SigKind::kInvalid && s.Pubkey.empty() && s.KeyID.empty() && s.Signature.empty() &&
         !s.Nested && s.WrappingPubkey.empty();
}

bool WireEqual(const NodeKeySig& a, const NodeKeySig& b) { return SigEqual(a, b); }

constexpr auto kQKAKeyFields = wire::Fields(          //
    HV_WIRE_FIELD(QKAKey, Kind),                      //
    HV_WIRE_FIELD(QKAKey, Key),                       //
    HV_WIRE_FIELD(QKAKey, Metadata),                  //
    HV_WIRE_FIELD(QKAKey, Votes));
HV_WIRE_DEFINE(QKAKey, kQKAKeyFields)

constexpr auto kQKAPeerFields = wire::Fields(         //
    HV_WIRE_FIELD(QKAPeer, Name),                     //
    HV_WIRE_FIELD(QKAPeer, ID),                       //
    HV_WIRE_FIELD(QKAPeer, StableID),                 //
    HV_WIRE_FIELD(QKAPeer, CorvaneIPs),               //
    HV_WIRE_FIELD(QKAPeer, NodeKey),                  //
    HV_WIRE_FIELD(QKAPeer, NodeKeySignature));
HV_WIRE_DEFINE(QKAPeer, kQKAPeerFields)

std::optional<QKAPeer> Clone(const QKAPeer* p) {
  if (p == nullptr) return std::nullopt;
  return wire::Clone(*p);
}

constexpr auto kCorvnetLockStatusFields = wire::Fields(   //
    HV_WIRE_FIELD(CorvnetLockStatus, Enabled),            //
    HV_WIRE_FIELD(CorvnetLockStatus, Head),               //
    HV_WIRE_FIELD(CorvnetLockStatus, PublicKey),          //
    HV_WIRE_FIELD(CorvnetLockStatus, NodeKey),            //
    HV_WIRE_FIELD(CorvnetLockStatus, NodeKeySigned),      //
    HV_WIRE_FIELD(CorvnetLockStatus, NodeKeySignature),   //
    HV_WIRE_FIELD(CorvnetLockStatus, TrustedKeys),        //
    HV_WIRE_FIELD(CorvnetLockStatus, VisiblePeers),       //
    HV_WIRE_FIELD(CorvnetLockStatus, FilteredPeers),      //
    HV_WIRE_FIELD(CorvnetLockStatus, StateID));
HV_WIRE_DEFINE(CorvnetLockStatus, kCorvnetLockStatusFields)

constexpr auto kCorvnetLockUpdateFields = wire::Fields(   //
    HV_WIRE_FIELD(CorvnetLockUpdate, Hash),               //
    HV_WIRE_FIELD(CorvnetLockUpdate, Change),             //
    HV_WIRE_FIELD(CorvnetLockUpdate, Raw));
HV_WIRE_DEFINE(CorvnetLockUpdate, kCorvnetLockUpdateFields)

constexpr auto kDebugZUZURegionReportFields = wire::Fields(   //
    HV_WIRE_FIELD(DebugZUZURegionReport, Info),               //
    HV_WIRE_FIELD(DebugZUZURegionReport, Warnings),           //
    HV_WIRE_FIELD(DebugZUZURegionReport, Errors));
HV_WIRE_DEFINE(DebugZUZURegionReport, kDebugZUZURegionReportFields)

// ---- builder ----

void StatusBuilder::AddUser(corvcfg::UserID id, const corvcfg::UserProfileView& up) {
  if (locked_) {
    logger::StdLog("[unexpected] ipnstate: AddUser after Locked");
    return;
  }
  HV_CHECK(up.Valid(), "ipnstate: AddUser with an invalid UserProfileView");
  if (!st_->User) st_->User.emplace();
  (*st_->User)[id] = wire::Clone(*up);
}

void StatusBuilder::AddCorvaneIP(const netip::Addr& ip) {
  if (locked_) {
    logger::StdLog("[unexpected] ipnstate: AddIP after Locked");
    return;
  }
  if (!st_->CorvaneIPs) st_->CorvaneIPs.emplace();
  st_->CorvaneIPs->push_back(ip);
}

void StatusBuilder::AddPeer(const key::NodePublic& peer, const PeerStatus* st) {
  if (st == nullptr) Fatal("nil PeerStatus");
  if (locked_) {
    logger::StdLog("[unexpected] ipnstate: AddPeer after Locked");
    return;
  }
  if (!st_->Peer) st_->Peer.emplace();
  wire::Ref<PeerStatus>& slot = (*st_->Peer)[peer];
  if (!slot) {
    slot = *st;
    slot->PublicKey = peer;
    return;
  }
  PeerStatus& e = *slot;
  auto text = [](std::string& dst, const std::string& v) {
    if (!v.empty()) dst = v;
  };
  auto number = [](auto& dst, const auto& v) {
    if (v != std::remove_cvref_t<decltype(v)>{}) dst = v;
  };
  auto list = [](auto& dst, const auto& v) {
    if (v.has_value()) dst = v;
  };
  auto view = [](auto& dst, const auto& v) {
    if (v.has_value() && !v->IsNil()) dst = v;
  };
  auto time = [](Time& dst, const Time& v) {
    if (!v.IsZero()) dst = v;
  };
  auto flag = [](bool& dst, bool v) {
    if (v) dst = true;
  };
  if (!st->ID.empty()) e.ID = st->ID;
  number(e.NodeID, st->NodeID);
  text(e.HostName, st->HostName);
  text(e.DNSName, st->DNSName);
  text(e.Relay, st->Relay);
  text(e.PeerRelay, st->PeerRelay);
  number(e.UserID, st->UserID);
  number(e.AltSharerUserID, st->AltSharerUserID);
  list(e.CorvaneIPs, st->CorvaneIPs);
  view(e.PrimaryRoutes, st->PrimaryRoutes);
  view(e.AllowedIPs, st->AllowedIPs);
  view(e.Tags, st->Tags);
  text(e.OS, st->OS);
  list(e.SSH_HostKeys, st->SSH_HostKeys);
  list(e.Addrs, st->Addrs);
  text(e.CurAddr, st->CurAddr);
  number(e.RxBytes, st->RxBytes);
  number(e.TxBytes, st->TxBytes);
  time(e.LastHandshake, st->LastHandshake);
  time(e.Created, st->Created);
  time(e.LastSeen, st->LastSeen);
  time(e.LastWrite, st->LastWrite);
  flag(e.Online, st->Online);
  flag(e.InNetworkMap, st->InNetworkMap);
  flag(e.InMagicSock, st->InMagicSock);
  flag(e.InEngine, st->InEngine);
  flag(e.ExitNode, st->ExitNode);
  flag(e.ExitNodeOption, st->ExitNodeOption);
  flag(e.ShareeNode, st->ShareeNode);
  flag(e.Active, st->Active);
  list(e.PeerAPIURL, st->PeerAPIURL);
  flag(e.Expired, st->Expired);
  if (st->KeyExpiry) e.KeyExpiry = *st->KeyExpiry;
  list(e.CapMap, st->CapMap);
  list(e.Capabilities, st->Capabilities);
  number(e.CorvdropTarget, st->CorvdropTarget);
  e.Location = st->Location;
}

void StatusBuilder::MutateStatus(const std::function<void(ipnstate::Status*)>& fn) { fn(st_.get()); }

void StatusBuilder::MutateSelfStatus(const std::function<void(PeerStatus*)>& fn) {
  if (!st_->Self) st_->Self.emplace();
  fn(&*st_->Self);
}

std::shared_ptr<ipnstate::Status> StatusBuilder::Status() {
  locked_ = true;
  return st_;
}

}  // namespace halvern::ipnstate
