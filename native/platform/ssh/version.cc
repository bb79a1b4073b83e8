#include "platform/ssh/version.h"

#include "platform/ssh/errors.h"
#include "platform/ssh/wire.h"

namespace halvern::ssh {
namespace {

bool StartsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// One line up to LF, without its line end (the CR before the LF is dropped;
// some peers send LF alone); `*consumed` counts the bytes read. Stops with
// `*too_long` set once the line with its line end would pass `budget` bytes,
// or kMaxVersionLine for a version line.
Result<std::string> ReadLine(BufferedReader& in, size_t budget, bool* too_long, size_t* consumed) {
  std::string line;
  while (true) {
    HV_ASSIGN_OR_RETURN(uint8_t c, in.ReadByte());
    ++*consumed;
    if (c == '\n') break;
    line.push_back(static_cast<char>(c));
    const size_t limit = StartsWith(line, "SSH-") ? std::min(budget, kMaxVersionLine) : budget;
    // A CR LF must still fit.
    if (line.size() + (line.back() == '\r' ? 1 : 2) > limit) {
      *too_long = true;
      return line;
    }
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

Error SendVersion(netio::Conn& conn) { return conn.Write(std::string(kVersion) + "\r\n").error(); }

Result<std::string> ReadVersion(BufferedReader& in, bool skip_other_lines) {
  size_t skipped = 0;
  while (true) {
    bool too_long = false;
    const size_t budget = skip_other_lines ? kMaxPreVersionBytes - skipped : kMaxVersionLine;
    HV_ASSIGN_OR_RETURN(std::string line, ReadLine(in, budget, &too_long, &skipped));
    const bool is_version = StartsWith(line, "SSH-");
    if (too_long) {
      return ProtocolError(kDisconnectProtocolError,
                           is_version || !skip_other_lines ? "version line too long" : "no version line within 8 KiB");
    }
    if (is_version) {
      if (!StartsWith(line, "SSH-2.0-") && !StartsWith(line, "SSH-1.99-")) {
        return ProtocolError(kDisconnectProtocolError, "unsupported protocol version");
      }
      return line;
    }
    if (!skip_other_lines) return ProtocolError(kDisconnectProtocolError, "no version line");
    if (skipped >= kMaxPreVersionBytes) return ProtocolError(kDisconnectProtocolError, "no version line within 8 KiB");
  }
}

}  // namespace halvern::ssh
