// File: corvcfg/ssh.h
//
// The corvnet's SSH policy: rules of principals, local users and actions.
#pragma once

#include <map>
#include <string>

#include "base/time.h"
#include "corvcfg/ids.h"
#include "net/netip/netip.h"
#include "types/views/record_view.h"
#include "types/wire/codec.h"

namespace halvern::corvcfg {

struct SSHRecorderFailureAction {
  std::string RejectSessionWithMessage;
  std::string TerminateSessionWithMessage;
  std::string NotifyURL;
};
HV_WIRE_DECLARE(SSHRecorderFailureAction);

struct SSHAction {
  std::string Message;
  bool Reject = false;
  bool Accept = false;
  Duration SessionDuration{0};
  bool AllowAgentForwarding = false;
  std::string HoldAndDelegate;
  bool AllowLocalPortForwarding = false;
  bool AllowRemotePortForwarding = false;
  wire::List<netip::AddrPort> Recorders;
  wire::Ref<SSHRecorderFailureAction> OnRecordingFailure;
};
HV_WIRE_DECLARE(SSHAction);

struct SSHPrincipal {
  StableNodeID Node;
  std::string NodeIP;
  std::string UserLogin;
  bool Any = false;
  wire::List<std::string> UnusedPubKeys;  // JSON key "pubKeys"
};
HV_WIRE_DECLARE(SSHPrincipal);

struct SSHRule {
  wire::Ref<Time> RuleExpires;
  wire::List<wire::Ref<SSHPrincipal>> Principals;
  wire::Map<std::string, std::string> SSHUsers;
  wire::Ref<SSHAction> Action;
  wire::List<std::string> AcceptEnv;
};
HV_WIRE_DECLARE(SSHRule);

struct SSHPolicy {
  wire::List<wire::Ref<SSHRule>> Rules;
};
HV_WIRE_DECLARE(SSHPolicy);

class SSHPolicyView : public views::RecordView<SSHPolicy> {
 public:
  using RecordView::RecordView;
};

}  // namespace halvern::corvcfg
