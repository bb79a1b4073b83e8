/*
 * Checks the error classes against a table of wrapped errors, then against the error of a real
 * closed socket, and last the message and unwrapping of ErrUDPGSODisabled.
 */
#include "net/neterror/neterror.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/sprintf.h"
#include "net/netio/conn.h"
#include "net/netio/fd.h"
#include "net/netio/socket.h"

namespace halvern::neterror {
namespace {

TEST(NeterrorTest, Classes) {
  struct Case {
    const char* what;
    Error err;
    bool feedback, unknown, closed;
  };
  // The OSError sits below an Errorf wrapper, so each row built with this also tests the search
  // through the chain.
  auto os = [](int e) { return Errorf("read udp: %w", netio::ErrnoError("recvfrom", e)); };
  const Case cases[] = {
      {"no route to host", os(EHOSTUNREACH), true, false, false},
      {"network unreachable", os(ENETUNREACH), true, false, false},
      {"refused", os(ECONNREFUSED), false, false, false},
      {"address not available", os(EADDRNOTAVAIL), false, true, false},
      {"broken pipe", os(EPIPE), false, false, true},
      {"not connected", os(ENOTCONN), false, false, true},
      {"closed connection", Errorf("write: %w", netio::ErrClosed()), false, false, true},
      {"same text, no number", Error::New("recvfrom: No route to host"), false, false, false},
      {"nil", Error(), false, false, false},
  };
  // Each row runs through all the predicates, so an error number that slips into a second class
  // fails as well.
  for (const Case& c : cases) {
    EXPECT_EQ(IsUDPReadFeedback(c.err), c.feedback) << c.what;
    EXPECT_EQ(IsUDPReadUnknown(c.err), c.unknown) << c.what;
    EXPECT_EQ(IsClosedPipeError(c.err), c.closed) << c.what;
    EXPECT_FALSE(PacketWasTruncated(c.err)) << c.what;
  }
}

TEST(NeterrorTest, RealSocketErrorsKeepTheirNumber) {
  auto pc = netio::ListenUDP(netip::MustParseAddrPort("127.0.0.1:0"));
  ASSERT_TRUE(pc.ok());
  (void)(*pc)->Close();
  // The write fails because the socket is already closed, so nothing has to listen on the target
  // port.
  auto w = (*pc)->WriteTo(std::span<const uint8_t>(), netip::MustParseAddrPort("127.0.0.1:9"));
  EXPECT_TRUE(IsClosedPipeError(w.error()));
}

TEST(NeterrorTest, GSODisabled) {
  const Error retry = netio::ErrnoError("sendmmsg", EIO);
  const Error e = MakeError<ErrUDPGSODisabled>("10.0.0.1:41641", retry);
  EXPECT_EQ(e.Message(), "disabled UDP GSO on 10.0.0.1:41641, NIC(s) may not support checksum offload");
  // The retry error is reachable only through Unwrap, so this fails if the wrapper stops exposing
  // it.
  EXPECT_TRUE(Is(e, retry));
  ASSERT_NE(As<ErrUDPGSODisabled>(Errorf("send: %w", e)), nullptr);
}

}  // namespace
}  // namespace halvern::neterror
