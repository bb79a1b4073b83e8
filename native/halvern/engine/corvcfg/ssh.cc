#include "corvcfg/ssh.h"

#include "types/wire/record.h"

namespace halvern::corvcfg {

using wire::kOmitEmpty;

constexpr auto kSSHRecorderFailureActionFields = wire::Fields(                    //
    HV_WIRE_FIELD(SSHRecorderFailureAction, RejectSessionWithMessage, kOmitEmpty),     //
    HV_WIRE_FIELD(SSHRecorderFailureAction, TerminateSessionWithMessage, kOmitEmpty),  //
    HV_WIRE_FIELD(SSHRecorderFailureAction, NotifyURL, kOmitEmpty));
HV_WIRE_DEFINE(SSHRecorderFailureAction, kSSHRecorderFailureActionFields)

constexpr auto kSSHActionFields = wire::Fields(                                                  //
    HV_WIRE_FIELD_AS(SSHAction, Message, "message", kOmitEmpty),                                 //
    HV_WIRE_FIELD_AS(SSHAction, Reject, "reject", kOmitEmpty),                                   //
    HV_WIRE_FIELD_AS(SSHAction, Accept, "accept", kOmitEmpty),                                   //
    HV_WIRE_FIELD_AS(SSHAction, SessionDuration, "sessionDuration", kOmitEmpty),                 //
    HV_WIRE_FIELD_AS(SSHAction, AllowAgentForwarding, "allowAgentForwarding", kOmitEmpty),       //
    HV_WIRE_FIELD_AS(SSHAction, HoldAndDelegate, "holdAndDelegate", kOmitEmpty),                 //
    HV_WIRE_FIELD_AS(SSHAction, AllowLocalPortForwarding, "allowLocalPortForwarding", kOmitEmpty),    //
    HV_WIRE_FIELD_AS(SSHAction, AllowRemotePortForwarding, "allowRemotePortForwarding", kOmitEmpty),  //
    HV_WIRE_FIELD_AS(SSHAction, Recorders, "recorders", kOmitEmpty),                             //
    HV_WIRE_FIELD_AS(SSHAction, OnRecordingFailure, "onRecordingFailure", kOmitEmpty));
HV_WIRE_DEFINE(SSHAction, kSSHActionFields)

constexpr auto kSSHPrincipalFields = wire::Fields(                        //
    HV_WIRE_FIELD_AS(SSHPrincipal, Node, "node", kOmitEmpty),             //
    HV_WIRE_FIELD_AS(SSHPrincipal, NodeIP, "nodeIP", kOmitEmpty),         //
    HV_WIRE_FIELD_AS(SSHPrincipal, UserLogin, "userLogin", kOmitEmpty),   //
    HV_WIRE_FIELD_AS(SSHPrincipal, Any, "any", kOmitEmpty),               //
    HV_WIRE_FIELD_AS(SSHPrincipal, UnusedPubKeys, "pubKeys", kOmitEmpty));
HV_WIRE_DEFINE(SSHPrincipal, kSSHPrincipalFields)

constexpr auto kSSHRuleFields = wire::Fields(                          //
    HV_WIRE_FIELD_AS(SSHRule, RuleExpires, "ruleExpires", kOmitEmpty), //
    HV_WIRE_FIELD_AS(SSHRule, Principals, "principals"),               //
    HV_WIRE_FIELD_AS(SSHRule, SSHUsers, "sshUsers"),                   //
    HV_WIRE_FIELD_AS(SSHRule, Action, "action"),                       //
    HV_WIRE_FIELD_AS(SSHRule, AcceptEnv, "acceptEnv", kOmitEmpty));
HV_WIRE_DEFINE(SSHRule, kSSHRuleFields)

constexpr auto kSSHPolicyFields = wire::Fields(HV_WIRE_FIELD_AS(SSHPolicy, Rules, "rules"));
HV_WIRE_DEFINE(SSHPolicy, kSSHPolicyFields)

}  // namespace halvern::corvcfg
