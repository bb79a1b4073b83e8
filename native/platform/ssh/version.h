// File: platform/ssh/version.h
//
// The identification lines both sides send first (RFC 4253 section 4.2):
// "SSH-2.0-<software>" and CR LF, at most 255 bytes with them. A server may
// send other lines before its own; a client skips at most 8 KiB of them.
#pragma once

#include <string>

#include "base/result.h"
#include "net/netio/conn.h"
#include "platform/ssh/buffered_reader.h"

namespace halvern::ssh {

// Writes our line.
Error SendVersion(netio::Conn& conn);
// The peer's line without its line end. `skip_other_lines`: the peer is a
// server. Fails with a protocol error on a line that is too long, a version
// other than 2.0 (or 1.99) and when no line comes within the limit.
Result<std::string> ReadVersion(BufferedReader& in, bool skip_other_lines);

}  // namespace halvern::ssh
