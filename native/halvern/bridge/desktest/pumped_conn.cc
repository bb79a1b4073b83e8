/*
 * Ties a real socket to a pump and two gates: bytes enter the socket at once, while the pump's
 * callbacks decide when the peer may read them.
 */
#include "halvern/bridge/desktest/pumped_conn.h"

#include <vector>

namespace halvern::desktest {

PumpedConn::PumpedConn(std::shared_ptr<netio::Conn> c, std::shared_ptr<Pump> out,
                       std::shared_ptr<StreamGate> out_gate, std::shared_ptr<StreamGate> in_gate)
    : ForwardingConn(std::move(c)),
      out_(std::move(out)),
      out_gate_(std::move(out_gate)),
      in_gate_(std::move(in_gate)) {}

PumpedConn::~PumpedConn() {
  SendEnd();
  in_gate_->Close();
}

Result<size_t> PumpedConn::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  HV_ASSIGN_OR_RETURN(size_t allowed, in_gate_->Await());
  // Nothing left but the writer's end: the socket reports it.
  if (allowed == 0) return c_->Read(buf);
  // Reading is capped at the released count, and only what the socket really gave is consumed, so
  // a short read leaves the rest available.
  Result<size_t> n = c_->Read(buf.first(std::min(allowed, buf.size())));
  if (n.ok()) in_gate_->Consumed(*n);
  return n;
}

Result<size_t> PumpedConn::Write(std::span<const uint8_t> buf) {
  if (buf.empty()) return size_t{0};
  Result<size_t> n = c_->Write(buf);
  if (n.ok()) out_->SendStream(*n, [g = out_gate_, size = *n] { g->Release(size); });
  return n;
}

void PumpedConn::SendEnd() {
  // Close, CloseWrite and the destructor all come here; the exchange lets one end through. It is
  // queued as a zero-byte stream item to stay behind earlier bytes.
  if (ended_.exchange(true)) return;
  out_->SendStream(0, [g = out_gate_] { g->Finish(); });
}

Error PumpedConn::Close() {
  Error e = c_->Close();
  SendEnd();
  // Wakes a Read waiting in the gate, which closing the socket alone would not reach.
  in_gate_->Close();
  return e;
}

Error PumpedConn::CloseWrite() {
  Error e = c_->CloseWrite();
  SendEnd();
  return e;
}

Error PumpedConn::SetReadDeadline(Time t) {
  in_gate_->SetDeadline(t);
  return c_->SetReadDeadline(t);
}

Result<size_t> PumpedPacketConn::WriteTo(std::span<const uint8_t> buf, const netip::AddrPort& to) {
  if (tap_) tap_(buf, to);
  std::shared_ptr<Pump> pump = pump_for_(to);
  if (!pump) return c_->WriteTo(buf, to);
  // The datagram is copied because the caller may reuse its buffer before the pump sends it.
  pump->SendDatagram(buf.size(), [c = c_, data = std::vector<uint8_t>(buf.begin(), buf.end()), to] {
    (void)c->WriteTo(data, to);
  });
  return buf.size();
}

}  // namespace halvern::desktest
