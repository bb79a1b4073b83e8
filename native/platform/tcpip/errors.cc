/*
 * Defines the stack's error sentinels as accessor functions, each of which builds its Error on the
 * first call and returns a reference to that same object on every later one.
 */
#include "platform/tcpip/errors.h"

namespace halvern::tcpip {

// The object is allocated once and never deleted, so the reference stays valid even while static
// destructors run at exit. Building it inside the function also means that static initializers in
// other files can use it whatever the initialization order, and C++ makes concurrent first calls
// build it only once.
#define HV_TCPIP_SENTINEL(name, text)         \
  const Error& name() {                       \
    static const Error* e = new Error(Error::New(text)); \
    return *e;                                \
  }

HV_TCPIP_SENTINEL(ErrConnectionRefused, "connection refused")
HV_TCPIP_SENTINEL(ErrConnectionReset, "connection reset by peer")
HV_TCPIP_SENTINEL(ErrConnectionAborted, "connection aborted")
HV_TCPIP_SENTINEL(ErrTimeout, "i/o timeout")
HV_TCPIP_SENTINEL(ErrClosed, "use of closed network connection")
HV_TCPIP_SENTINEL(ErrClosedForSend, "endpoint is closed for send")
HV_TCPIP_SENTINEL(ErrClosedForReceive, "endpoint is closed for receive")
HV_TCPIP_SENTINEL(ErrNotConnected, "endpoint not connected")
HV_TCPIP_SENTINEL(ErrAddressInUse, "address already in use")
HV_TCPIP_SENTINEL(ErrNoRoute, "no route to host")
HV_TCPIP_SENTINEL(ErrNoBufferSpace, "no buffer space available")
HV_TCPIP_SENTINEL(ErrMessageTooLong, "message too long")
HV_TCPIP_SENTINEL(ErrInvalidArgument, "invalid argument")
HV_TCPIP_SENTINEL(ErrBadAddress, "bad local address")
HV_TCPIP_SENTINEL(ErrDuplicateAddress, "duplicate address")
HV_TCPIP_SENTINEL(ErrUnknownNIC, "unknown NIC")
HV_TCPIP_SENTINEL(ErrEOF, "EOF")
HV_TCPIP_SENTINEL(ErrWouldBlock, "operation would block")

#undef HV_TCPIP_SENTINEL

}  // namespace halvern::tcpip
