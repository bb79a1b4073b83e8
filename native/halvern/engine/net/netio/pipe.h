// File: net/netio/pipe.h
//
// An in-memory, full-duplex connection: what one end writes, the other reads.
// Each direction buffers up to `capacity` bytes (0: a write waits until the
// reader has taken all of it, as a synchronous pipe). Both ends honour the
// Conn contract (deadlines, Close from another task, CloseWrite).
#pragma once

#include <memory>
#include <utility>

#include "net/netio/conn.h"

namespace halvern::netio {

std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> Pipe(size_t capacity = 0);

}  // namespace halvern::netio
