// File: control/controlhttp/controlhttp_test_util.h
//
// Test support: a minimal reader of an HTTP/1.1 request head, and a control
// server for one accepted connection built on it and AcceptUpgrade.
#pragma once

#include <memory>
#include <string>
#include <utility>

#include "base/sprintf.h"
#include "control/controlhttp/server.h"
#include "net/httpapi/httpapi.h"
#include "net/netio/conn.h"

namespace halvern::controlhttp {

struct RequestHead {
  httpapi::Request head;
  std::string rest;  // bytes read past the head
};

// Reads up to the blank line that ends a request head (at most 16 KiB).
inline Result<RequestHead> ReadRequestHead(netio::Conn& c) {
  std::string buf;
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    if (buf.size() > (16 << 10)) return Error::New("request head too large");
    char chunk[1024];
    HV_ASSIGN_OR_RETURN(size_t n, c.Read(std::span(reinterpret_cast<uint8_t*>(chunk), sizeof chunk)));
    buf.append(chunk, n);
  }
  RequestHead out;
  out.rest = buf.substr(end + 4);
  std::string_view lines = std::string_view(buf).substr(0, end + 2);
  const size_t first_end = lines.find("\r\n");
  const std::string_view request_line = lines.substr(0, first_end);
  const size_t sp1 = request_line.find(' '), sp2 = request_line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return Errorf("bad request line %q", request_line);
  out.head.method = std::string(request_line.substr(0, sp1));
  out.head.path = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
  lines.remove_prefix(first_end + 2);
  while (!lines.empty()) {
    const size_t eol = lines.find("\r\n");
    const std::string_view line = lines.substr(0, eol);
    lines.remove_prefix(eol + 2);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Errorf("bad header line %q", line);
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    out.head.header.Add(line.substr(0, colon), std::string(value));
  }
  return out;
}

// Reads one request head from conn and answers it as a control server.
inline Result<std::shared_ptr<controlbase::Conn>> ServeControlConn(std::shared_ptr<netio::Conn> conn,
                                                                   const key::MachinePrivate& server_key) {
  Result<RequestHead> req = ReadRequestHead(*conn);
  if (!req.ok()) {
    conn->Close();
    return req.error();
  }
  return AcceptUpgrade(Background(), std::move(conn), req->head, server_key, std::move(req->rest));
}

}  // namespace halvern::controlhttp
