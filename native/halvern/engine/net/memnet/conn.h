// File: net/memnet/conn.h
//
// Connections that live entirely inside the process: two pipes, one per
// direction, behind netio::Conn, so HTTP and every other protocol written
// against netio run over them unchanged.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "net/netio/conn.h"

namespace halvern::memnet {

// The network of every in-memory address.
inline constexpr char kNetwork[] = "mem";

// Two connected ends over pipes "<name>|0" and "<name>|1", each holding up to
// max_buf unread bytes: the first end reads "|0" and writes "|1", the second
// the reverse. An end's local address names the pipe it reads, its remote
// address the pipe it writes.
//
// Closing an end closes both pipes: the peer reads what is buffered, then
// EOF, and its writes fail with netio::ErrClosed(); the closed end itself
// answers ErrClosed() to everything, as netio::Conn asks.
std::pair<std::shared_ptr<netio::Conn>, std::shared_ptr<netio::Conn>> NewConn(const std::string& name,
                                                                              size_t max_buf);

}  // namespace halvern::memnet
