// File: net/netutil/conns.h
//
// Adapters for running an HTTP server or client over one existing
// connection: a listener that yields it once, a connection that first hands
// back bytes already read from it, and one whose stream is another's.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "net/netio/conn.h"

namespace halvern::netutil {

// Accept returns c once, then ErrEOF(); Close is one Accept (c stays open).
// Without an address the listener reports "one-conn-listener".
std::shared_ptr<netio::Listener> NewOneConnListener(std::shared_ptr<netio::Conn> c,
                                                    std::optional<netio::Addr> addr = std::nullopt);

// Reads serve `buffered` first (bytes a server had already read from c),
// then c; everything else goes to c.
std::shared_ptr<netio::Conn> NewDrainBufConn(std::shared_ptr<netio::Conn> c, std::string buffered);

// Read, write and close go to `stream`; addresses and deadlines to `c`.
std::shared_ptr<netio::Conn> NewAltReadWriteCloserConn(std::shared_ptr<netio::Conn> stream,
                                                       std::shared_ptr<netio::Conn> c);

}  // namespace halvern::netutil
