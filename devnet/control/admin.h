// File: devnet/control/admin.h
//
// The admin API over HTTP/1.1, for the loopback listener. Every request
// must carry "Authorization: Bearer <token>"; others get 401 and change
// nothing. JSON in and out:
//   GET    /admin/nodes                         the nodes, with registration
//                                               counts, whether online and
//                                               their host info's name, OS
//                                               and advertised routes
//   POST   /admin/users          {"loginName"}
//   POST   /admin/authkeys       {"user","reusable","ephemeral",
//                                 "preauthorized","tags","expiresInSeconds"}
//                                               {"id","key"}: the only time
//                                               the key is shown
//   GET    /admin/logins                        pending logins
//   POST   /admin/logins/<id>/approve {"user"}
//   POST   /admin/nodes/<id>/authorize
//   POST   /admin/nodes/<id>/expire
//   POST   /admin/nodes/<id>/owner  {"user"}  moves the node to that user
//   POST   /admin/nodes/<id>/approve-routes {"routes":[...]}  approved
//                                 beside the policy's approvals
//   POST   /admin/nodes/<id>/tags       ["tag:a",...]
//   POST   /admin/nodes/<id>/attributes {"cap": [values]}
//   POST   /admin/nodes/<id>/map-response  a MapResponse, sent as is to the
//                                          node's map streams
//   DELETE /admin/nodes/<id>
//   POST   /admin/webclient/<id>/complete   completes a device web client
//                                            identity check for its owner
//   POST   /admin/nodes/<id>/c2n   an HTTP/1.1 request, sent to the node;
//                                 its HTTP response as the body (30 s)
//   GET    /admin/script/rules                  the rules with their ids
//   POST   /admin/script/rules   a rule         {"id"}
//   DELETE /admin/script/rules[/<id>]           all rules, or one
//   GET    /admin/script/recorded               requests recorded
//   POST   /admin/script/record  true|false
//   POST   /admin/qka/enable     {"genesisAUM","signatures":{"<node id>":sig}}
//                                 turns the network lock on (base64 bytes)
//   POST   /admin/qka/sign       {"signature"}  stores a node-key signature
//   GET    /admin/qka/head                      {"head"}
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "devnet/control/server.h"
#include "net/netio/conn.h"

namespace halvern::devcontrol {

// One admin request: method, path (without query), body and the
// Authorization header. Status and JSON body.
std::pair<int, std::string> HandleAdmin(Server& server, const std::string& token, const std::string& method,
                                        const std::string& path, const std::string& body,
                                        const std::string& authorization);

// An admin answer that carries only an error: {"error": msg}.
std::pair<int, std::string> JSONError(int status, std::string_view msg);

// Serves admin requests on conn until it closes or fails; closes it.
void ServeAdmin(Server& server, const std::string& token, std::shared_ptr<netio::Conn> conn);

}  // namespace halvern::devcontrol
