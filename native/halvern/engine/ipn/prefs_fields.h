// File: ipn/prefs_fields.h
//
// The one list of the editable preference fields, in declaration order. It
// declares the members of Prefs, the edit flags of MaskedPrefs and the
// accessors of PrefsView, and drives the JSON form, ApplyEdits, Equals and
// the log form of an edit. Persist, which no edit may change, is the one
// field outside it.
//
//   X(Name, Type, JSON options (types/wire/record.h), edit flag type)
//
// Every JSON key is the field's name. Lists compare with an absent list equal
// to an empty one; Sync is compared by Equals itself (an unset Bool equals
// the empty text) and Egg is never compared.
#pragma once

#define HV_IPN_PREFS_FIELDS(X)                                                                               \
  X(ControlURL, std::string, ::halvern::wire::kAlways, bool)                                                \
  X(RouteAll, bool, ::halvern::wire::kAlways, bool)                                                         \
  X(ExitNodeID, ::halvern::corvcfg::StableNodeID, ::halvern::wire::kAlways, bool)                           \
  X(ExitNodeIP, ::halvern::netip::Addr, ::halvern::wire::kAlways, bool)                                     \
  X(AutoExitNode, ::halvern::ipn::ExitNodeExpression, ::halvern::wire::kOmitEmpty, bool)                    \
  X(InternalExitNodePrior, ::halvern::corvcfg::StableNodeID, ::halvern::wire::kAlways, bool)                \
  X(ExitNodeAllowLANAccess, bool, ::halvern::wire::kAlways, bool)                                           \
  X(CorpDNS, bool, ::halvern::wire::kAlways, bool)                                                          \
  X(RunSSH, bool, ::halvern::wire::kAlways, bool)                                                           \
  X(RunWebClient, bool, ::halvern::wire::kAlways, bool)                                                     \
  X(WantRunning, bool, ::halvern::wire::kAlways, bool)                                                      \
  X(LoggedOut, bool, ::halvern::wire::kAlways, bool)                                                        \
  X(ShieldsUp, bool, ::halvern::wire::kAlways, bool)                                                        \
  X(AdvertiseTags, ::halvern::wire::List<std::string>, ::halvern::wire::kEqLoose, bool)                     \
  X(Hostname, std::string, ::halvern::wire::kAlways, bool)                                                  \
  X(NotepadURLs, bool, ::halvern::wire::kAlways, bool)                                                      \
  X(ForceDaemon, bool, ::halvern::wire::kOmitEmpty, bool)                                                   \
  X(Egg, bool, ::halvern::wire::kOmitEmpty | ::halvern::wire::kEqIgnore, bool)                              \
  X(AdvertiseRoutes, ::halvern::wire::List<::halvern::netip::Prefix>, ::halvern::wire::kEqLoose, bool)      \
  X(AdvertiseServices, ::halvern::wire::List<std::string>, ::halvern::wire::kEqLoose, bool)                 \
  X(Sync, ::halvern::opt::Bool, ::halvern::wire::kEqIgnore, bool)                                           \
  X(NoSNAT, bool, ::halvern::wire::kAlways, bool)                                                           \
  X(NoStatefulFiltering, ::halvern::opt::Bool, ::halvern::wire::kOmitEmpty, bool)                           \
  X(NetfilterMode, ::halvern::preftype::NetfilterMode, ::halvern::wire::kAlways, bool)                      \
  X(OperatorUser, std::string, ::halvern::wire::kOmitEmpty, bool)                                           \
  X(ProfileName, std::string, ::halvern::wire::kOmitEmpty, bool)                                            \
  X(AutoUpdate, ::halvern::ipn::AutoUpdatePrefs, ::halvern::wire::kAlways, ::halvern::ipn::AutoUpdatePrefsMask) \
  X(AppConnector, ::halvern::ipn::AppConnectorPrefs, ::halvern::wire::kAlways, bool)                        \
  X(PostureChecking, bool, ::halvern::wire::kAlways, bool)                                                  \
  X(NetfilterKind, std::string, ::halvern::wire::kAlways, bool)                                             \
  X(RemoteConfig, bool, ::halvern::wire::kAlways, bool)                                                     \
  X(DriveShares, ::halvern::wire::List<::halvern::wire::Ref<::halvern::drive::Share>>,                      \
    ::halvern::wire::kEqLoose, bool)                                                                        \
  X(RelayServerPort, ::halvern::wire::Ref<uint16_t>, ::halvern::wire::kOmitEmpty, bool)                     \
  X(RelayServerStaticEndpoints, ::halvern::wire::List<::halvern::netip::AddrPort>,                          \
    ::halvern::wire::kOmitEmpty | ::halvern::wire::kEqLoose, bool)
