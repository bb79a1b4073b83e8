// File: platform/tcpip/errors.h
//
// The stack's error sentinels. Compare with `Is(err, ErrConnectionReset())`.
#pragma once

#include "base/error.h"

namespace halvern::tcpip {

const Error& ErrConnectionRefused();  // "connection refused"
const Error& ErrConnectionReset();    // "connection reset by peer"
const Error& ErrConnectionAborted();  // "connection aborted"
const Error& ErrTimeout();            // "i/o timeout"
const Error& ErrClosed();             // "use of closed network connection"
const Error& ErrClosedForSend();      // "endpoint is closed for send"
const Error& ErrClosedForReceive();   // "endpoint is closed for receive"
const Error& ErrNotConnected();       // "endpoint not connected"
const Error& ErrAddressInUse();       // "address already in use"
const Error& ErrNoRoute();            // "no route to host"
const Error& ErrNoBufferSpace();      // "no buffer space available"
const Error& ErrMessageTooLong();     // "message too long"
const Error& ErrInvalidArgument();    // "invalid argument"
const Error& ErrBadAddress();         // "bad local address"
const Error& ErrDuplicateAddress();   // "duplicate address"
const Error& ErrUnknownNIC();         // "unknown NIC"
const Error& ErrEOF();                // "EOF"
const Error& ErrWouldBlock();         // "operation would block"

}  // namespace halvern::tcpip
