// File: devnet/zuzu/http.h
//
// The relay's HTTP/1.1 side, on one connection whose TLS (if any) is
// already terminated:
//   GET /zuzu with "Upgrade: ZUZU"      101, then the frame protocol;
//     and "Zuzu-Fast-Start: 1"          no HTTP response at all
//   /zuzu/latency-check                 200
//   /bootstrap-dns?q=<name>             {"<name>":["<ip>",...]} for a name of
//                                       the host table, else {}
//   /generate_204                       204
// Bytes the HTTP parser read past the request head belong to the frame
// stream and are handed on with it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "devnet/zuzu/server.h"
#include "net/netio/conn.h"

namespace halvern::devzuzu {

// Host name -> addresses: the only names /bootstrap-dns answers (the relay
// map's own), so the relay resolves nothing on an outsider's behalf.
using HostTable = std::map<std::string, std::vector<std::string>>;

// Serves requests on conn until it closes, fails or is upgraded (then
// until its relay session ends). Closes conn before returning.
void ServeHTTP(Server& server, const HostTable& hosts, std::shared_ptr<netio::Conn> conn);

}  // namespace halvern::devzuzu
