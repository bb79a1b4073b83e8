// File: net/sockopts/sockopts.h
//
// Options of the engine's UDP sockets: buffer sizes beyond the system cap
// where the process may, and do-not-fragment for path-MTU probing.
#pragma once

#include "base/result.h"

namespace halvern::sockopts {

enum class BufferDirection { kRead, kWrite };

// How a buffer size took effect.
enum class BufferSizeSet {
  kForced,  // the full size, past the system's cap
  kCapped,  // no permission to pass the cap: the kernel's cap applies
};

// Sets the socket's receive (kRead) or send (kWrite) buffer to `bytes`.
Result<BufferSizeSet> SetBufferSize(int fd, BufferDirection dir, int bytes);

// The do-not-fragment option of a UDP socket of `family` (AF_INET or
// AF_INET6): on, datagrams above the path MTU fail with EMSGSIZE instead of
// being fragmented.
Error SetDontFragment(int fd, int family, bool on);
Result<bool> GetDontFragment(int fd, int family);

}  // namespace halvern::sockopts
