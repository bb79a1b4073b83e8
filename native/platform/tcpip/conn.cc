/*
 * Adapts stack endpoints to the netio interfaces. Each wrapper shares ownership of one endpoint
 * and forwards calls to it, turning stack addresses into netip ones and passing I/O results
 * through ToNetioError. The functions at the end go the other way: they convert netip addresses
 * for the stack, obtain an endpoint or listener, and hand it to a wrapper whose destructor closes
 * it.
 */
#include "platform/tcpip/conn.h"

#include "platform/tcpip/errors.h"
#include "platform/tcpip/netip_conv.h"

namespace halvern::tcpip {

// A false Error means success and is returned untouched. The three sentinels are matched with Is,
// and whatever matches none of them passes through unchanged, so callers can still test for the
// stack's other errors.
Error ToNetioError(const Error& e) {
  if (!e) return e;
  if (Is(e, ErrEOF())) return netio::ErrEOF();
  if (Is(e, ErrTimeout())) return netio::ErrTimeout();
  if (Is(e, ErrClosed())) return netio::ErrClosed();
  return e;
}

namespace {

// Applies ToNetioError to the error side of a result and leaves a byte count alone.
Result<size_t> Map(Result<size_t> r) {
  if (r.ok()) return r;
  return ToNetioError(r.error());
}

}  // namespace

// A destructor has nowhere to report an error, so the result is dropped, including the closed
// error a second Close gives after an explicit one.
TcpConn::~TcpConn() { (void)ep_->Close(); }

Result<size_t> TcpConn::Read(std::span<uint8_t> buf) { return Map(ep_->Read(buf)); }
Result<size_t> TcpConn::Write(std::span<const uint8_t> buf) { return Map(ep_->Write(buf)); }
Error TcpConn::Close() { return ToNetioError(ep_->Close()); }
Error TcpConn::CloseWrite() { return ToNetioError(ep_->CloseWrite()); }
Error TcpConn::SetReadDeadline(Time t) { return ToNetioError(ep_->SetReadDeadline(t)); }
Error TcpConn::SetWriteDeadline(Time t) { return ToNetioError(ep_->SetWriteDeadline(t)); }
netio::Addr TcpConn::LocalAddr() const {
  return netio::Addr{"tcp", ToNetip(ep_->id().local_address, ep_->id().local_port), ""};
}
netio::Addr TcpConn::RemoteAddr() const {
  return netio::Addr{"tcp", ToNetip(ep_->id().remote_address, ep_->id().remote_port), ""};
}

Result<std::shared_ptr<netio::Conn>> TcpConnListener::Accept() {
  auto r = l_->Accept();
  if (!r.ok()) return ToNetioError(r.error());
  // Accept hands over ownership: dropping the last reference to the returned connection runs
  // ~TcpConn, which closes the endpoint.
  return std::shared_ptr<netio::Conn>(std::make_shared<TcpConn>(*r));
}
Error TcpConnListener::Close() {
  l_->Close();
  return Error();
}
netio::Addr TcpConnListener::LocalAddr() const {
  return netio::Addr{"tcp", ToNetip(l_->local_address(), l_->port()), ""};
}

UdpConn::~UdpConn() { (void)ep_->Close(); }

Result<size_t> UdpConn::ReadFrom(std::span<uint8_t> buf, netip::AddrPort* from) {
  IpAddress a;
  uint16_t port = 0;
  auto r = ep_->ReadFrom(buf, &a, &port);
  // The sender is written only after a successful read, so on error *from keeps its earlier value.
  // Callers that don't need the sender pass null.
  if (r.ok() && from != nullptr) *from = ToNetip(a, port);
  return Map(std::move(r));
}
Result<size_t> UdpConn::WriteTo(std::span<const uint8_t> buf, const netip::AddrPort& to) {
  return Map(ep_->WriteTo(buf, FromNetip(to.addr()), to.port()));
}
Result<size_t> UdpConn::Read(std::span<uint8_t> buf) { return Map(ep_->Read(buf)); }
Result<size_t> UdpConn::Write(std::span<const uint8_t> buf) { return Map(ep_->Write(buf)); }
// Fails without touching the endpoint, so reads and writes carry on as before.
Error UdpConn::CloseWrite() { return ErrInvalidArgument(); }
Error UdpConn::Close() { return ToNetioError(ep_->Close()); }
Error UdpConn::SetReadDeadline(Time t) { return ToNetioError(ep_->SetReadDeadline(t)); }
Error UdpConn::SetWriteDeadline(Time t) { return ToNetioError(ep_->SetWriteDeadline(t)); }
netio::Addr UdpConn::LocalAddr() const {
  return netio::Addr{"udp", ToNetip(ep_->local_address(), ep_->local_port()), ""};
}
netio::Addr UdpConn::RemoteAddr() const {
  return netio::Addr{"udp", ToNetip(ep_->remote_address(), ep_->remote_port()), ""};
}

Result<std::shared_ptr<TcpConn>> DialTCP(Stack& stack, const Context& ctx, const netip::AddrPort& local,
                                         const netip::AddrPort& remote) {
  auto r = stack.DialTcp(ctx, FromNetip(local.addr()), local.port(), FromNetip(remote.addr()), remote.port());
  if (!r.ok()) return r.error();
  return std::make_shared<TcpConn>(*r);
}

Result<std::shared_ptr<TcpConnListener>> ListenTCP(Stack& stack, const netip::AddrPort& local, int backlog) {
  auto r = stack.ListenTcp(FromNetip(local.addr()), local.port(), backlog);
  if (!r.ok()) return r.error();
  return std::make_shared<TcpConnListener>(*r);
}

Result<std::shared_ptr<UdpConn>> ListenUDP(Stack& stack, const netip::AddrPort& local) {
  const IpAddress a = FromNetip(local.addr());
  // The address picks the endpoint's family, so an invalid one is refused before an endpoint is
  // created. An unspecified address is still accepted if valid: "::" gives an IPv6 endpoint.
  if (!a.IsValid()) return ErrInvalidArgument();
  HV_ASSIGN_OR_RETURN(auto ep, stack.NewUdpEndpoint(a.Is6()));
  HV_RETURN_IF_ERROR(ep->Bind(a, local.port()));
  return std::make_shared<UdpConn>(ep);
}

Result<std::shared_ptr<UdpConn>> DialUDP(Stack& stack, const netip::AddrPort& local, const netip::AddrPort& remote) {
  // The family comes from remote, because local may be left out entirely.
  const IpAddress r = FromNetip(remote.addr());
  if (!r.IsValid()) return ErrInvalidArgument();
  HV_ASSIGN_OR_RETURN(auto ep, stack.NewUdpEndpoint(r.Is6()));
  const IpAddress l = FromNetip(local.addr());
  // Bind runs if either half of local is given: no address with port 5353 still binds that port,
  // while an empty AddrPort skips Bind and leaves the local side to Connect. An explicit local
  // side has to be bound before connecting.
  if (l.IsValid() || local.port() != 0) HV_RETURN_IF_ERROR(ep->Bind(l, local.port()));
  HV_RETURN_IF_ERROR(ep->Connect(r, remote.port()));
  return std::make_shared<UdpConn>(ep);
}

}  // namespace halvern::tcpip
