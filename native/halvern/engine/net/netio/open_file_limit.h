// File: net/netio/open_file_limit.h
//
// The process's descriptor budget. Every program raises its soft open-file
// limit to the hard one at start (`RaiseOpenFileLimit`); the connections it
// may hold at once follow from that limit (`ConnectionBudget`): each holds
// `kDescriptorsPerConn`, and `kDescriptorReserve` stay back for the
// program's own files, sockets and engine. Accept loops and connection caps
// refuse past the budget, before the process runs out.
#pragma once

#include <cstddef>
#include <cstdint>

namespace halvern::netio {

// A socket and the two eventfds that wake its blocked reads and writes.
inline constexpr size_t kDescriptorsPerConn = 3;
// Logs, settings and state files, the TUN device, the engine's UDP and
// netlink sockets, pipes to child processes, the listeners themselves.
inline constexpr size_t kDescriptorReserve = 256;

// The connections an open-file limit of nofile leaves room for (at least 1).
constexpr size_t ConnectionBudgetFor(uint64_t nofile) {
  const uint64_t room = nofile > kDescriptorReserve ? nofile - kDescriptorReserve : 0;
  const uint64_t conns = room / kDescriptorsPerConn;
  return conns > 0 ? static_cast<size_t>(conns) : 1;
}

// Sets the soft RLIMIT_NOFILE to the hard limit; returns the soft limit in
// force afterwards (unchanged when raising fails).
uint64_t RaiseOpenFileLimit();
// The soft RLIMIT_NOFILE in force.
uint64_t OpenFileLimit();
// ConnectionBudgetFor(OpenFileLimit()).
size_t ConnectionBudget();
// The netio descriptors (`Fd`: a socket and its two eventfds) the process
// holds now: listeners, connections, datagram sockets.
size_t OpenFds();

}  // namespace halvern::netio
