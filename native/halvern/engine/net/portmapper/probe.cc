// Probe: which of NAT-PMP, PCP and UPnP the gateway answers.
#include <array>
#include <tuple>

#include "net/portmapper/client.h"
#include "net/portmapper/counters.h"
#include "net/portmapper/pcp.h"
#include "net/portmapper/pmp.h"

namespace halvern::portmapper {
namespace {

// Borrows the characters without copying, so the string must outlive the span.
std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Polls instead of waiting, so the read loop can ask between datagrams.
bool FiredTimer(const qvtime::Timer& t) {
  Time fired;
  return t.C.TryRecv(&fired);
}

}  // namespace

// Sends every request from one socket, then sorts whatever comes back until the window closes or
// enough has been heard. A protocol seen recently is reported from memory and gets no new request.
std::pair<ProbeResult, Error> Client::Probe(const Context& ctx) {
  ProbeResult res;
  if (allDisabled()) return {res, ErrPortMappingDisabled()};
  // Named, not bound: lambdas below capture them (clang 14).
  netip::Addr gw, my_ip;
  bool ok;
  std::tie(gw, my_ip, ok) = gatewayAndSelfIP();
  if (!ok) return {res, ErrGatewayRange()};

  auto pc_or = listenPacketFunc()(Background());
  if (!pc_or.ok()) {
    logf_("ProbePCP: %v", pc_or.error());
    return {res, pc_or.error()};
  }
  std::shared_ptr<netio::PacketConn> pc = *pc_or;
  Context window;
  CancelFunc cancel_window;
  std::tie(window, cancel_window) = WithTimeout(ctx, kProbeWindow, *clock_);
  // ReadFrom below is given no timeout of its own. Closing the socket when the window ends is what
  // makes a blocked read return.
  auto stop_closer = CloseOnContextDone(window, pc);

  const netip::AddrPort pxp_addr(gw, pxpPort());
  const netip::AddrPort upnp_addr(gw, upnpPort());
  const netip::AddrPort ssdp_group = ssdpGroup();
  const Counters& m = GetCounters();
  {
    // The Locked helpers need mu_. The block ends before the read loop because handleProbeDatagram
    // takes the same mutex.
    MutexLock l(mu_);
    if (sawPMPRecentlyLocked()) {
      res.PMP = true;
    } else if (!disabled(debug_.DisablePMPFunc)) {
      m.pmp_sent->Add(1);
      (void)pc->WriteTo(BuildPMPPublicAddrRequest(), pxp_addr);
    }
    if (sawPCPRecentlyLocked()) {
      res.PCP = true;
    } else if (!disabled(debug_.DisablePCPFunc)) {
      m.pcp_sent->Add(1);
      (void)pc->WriteTo(BuildPCPAnnounceRequest(my_ip), pxp_addr);
    }
    if (sawUPnPRecentlyLocked()) {
      res.UPnP = true;
    } else if (!disabled(debug_.DisableUPnPFunc)) {
      m.upnp_sent->Add(1);
      (void)pc->WriteTo(Bytes(UPnPGeneralSearch()), upnp_addr);
      // The gateway is searched directly in any case; the two multicast searches need a valid
      // group address. All of them count as one in upnp_sent.
      if (ssdp_group.IsValid()) {
        (void)pc->WriteTo(Bytes(UPnPGeneralSearch()), ssdp_group);
        (void)pc->WriteTo(Bytes(UPnPGatewaySearch()), ssdp_group);
      }
    }
  }

  std::vector<uPnPDiscoResponse> metas;
  // Differs from res.PCP: a refusal such as NotAuthorized also sets it, since the gateway has then
  // answered.
  bool heard_pcp = false;
  std::optional<qvtime::Timer> grace;
  // Every exit after the sends goes through here. The metas are stored before mu_ is taken, as
  // storeUPnPMetas locks it itself. An empty list is not stored, so a UPnP flag that came from
  // memory leaves the known metas alone. Only a probe without error moves last_probe_.
  auto finish = [&](Error err) -> std::pair<ProbeResult, Error> {
    if (grace) grace->ctl->Stop();
    stop_closer();
    cancel_window();
    (void)pc->Close();
    if (res.UPnP && !metas.empty()) storeUPnPMetas(std::move(metas));
    if (!err) {
      MutexLock l(mu_);
      last_probe_ = now();
    }
    return {res, err};
  };

  std::array<uint8_t, 1500> buf;
  for (;;) {
    // Leaving early takes a PCP answer heard in this probe, both other flags and an expired grace
    // timer. This is tested only before a read; otherwise the window ends the loop.
    if (heard_pcp && res.PMP && res.UPnP && grace && FiredTimer(*grace)) return finish(Error());
    netip::AddrPort from;
    auto n = pc->ReadFrom(buf, &from);
    if (!n.ok()) {
      // Running out of time is the normal end and counts as success, even if nothing answered. A
      // cancelled ctx returns its own error, and a socket failure inside the window returns the
      // read error.
      if (Is(window.Err(), ErrDeadlineExceeded())) return finish(Error());
      return finish(window.Err() ? window.Err() : n.error());
    }
    // The grace period runs from the first datagram received, not from the sends.
    if (!grace) grace = clock_->NewTimer(kProbeGrace);
    from = netip::AddrPort(from.addr().Unmap(), from.port());
    handleProbeDatagram(std::span<const uint8_t>(buf.data(), *n), from, gw, res, heard_pcp, metas);
  }
}

// Sorts by source port first: the UPnP port, then any port that is not the NAT-PMP/PCP one, then
// the shared port. Must be called without mu_ held.
void Client::handleProbeDatagram(std::span<const uint8_t> b, const netip::AddrPort& from, const netip::Addr& gw,
                                 ProbeResult& res, bool& heard_pcp, std::vector<uPnPDiscoResponse>& metas) {
  const Counters& m = GetCounters();
  const uint16_t port = from.port();
  if (port == upnpPort()) {
    if (MentionsInternetGatewayDevice(b)) handleUPnPDiscoResponse(b, from, gw, res, metas);
    return;
  }
  // A discovery answer need not come from the port that was asked, so here the content decides.
  if (port != pxpPort()) {
    if (MentionsInternetGatewayDevice(b)) {
      logf_("UPnP discovery response from non-UPnP port %d", port);
      m.upnp_response_alternate_port->Add(1);
      handleUPnPDiscoResponse(b, from, gw, res, metas);
    }
    return;
  }
  // Anyone on the network can send to our port; only the gateway speaks
  // for NAT-PMP and PCP.
  if (from.addr() != gw) {
    logf_("[v1] NAT-PMP/PCP probe answer from %v, not the gateway %v; ignored", from.addr(), gw);
    return;
  }
  m.pxp_response->Add(1);
  // NAT-PMP and PCP answers share a port, and the first byte tells them apart: 2 for PCP, 0 for
  // NAT-PMP.
  if (b.size() >= kPCPHeaderSize && b[0] == kPCPVersion) {
    pcpResponse h = ParsePCPHeader(b);
    if (h.OpCode == kPCPOpReply + kPCPOpAnnounce) {
      {
        MutexLock l(mu_);
        maybeInvalidatePCPMappingLocked(h.Epoch);
        pcp_saw_time_ = now();
      }
      heard_pcp = true;
      switch (h.ResultCode.v) {
        case pcpResultCode::kOK:
          logf_("[v1] Got PCP response: epoch: %v", h.Epoch);
          res.PCP = true;
          m.pcp_ok->Add(1);
          return;
        case pcpResultCode::kNotAuthorized:
          res.PCP = false;
          m.pcp_not_authorized->Add(1);
          return;
        case pcpResultCode::kAddressMismatch:
          res.PCP = false;
          m.pcp_address_mismatch->Add(1);
          return;
      }
    }
    // Reached for another opcode or a result the switch does not list. Control then runs on to
    // ParsePMPResponse, which returns nullopt because the first byte is 2.
    m.pcp_unhandled_response_code->Add(1);
    logf_("unexpected PCP probe response: %+v", h);
  }
  auto pres = ParsePMPResponse(b);
  if (!pres) return;
  if (pres->OpCode != kPMPOpReply + kPMPOpMapPublicAddr) {
    logf_("unexpected PMP probe response opcode: %+v", *pres);
    m.pmp_unhandled_opcode->Add(1);
    return;
  }
  // Only the OK case sets res.PMP; the others count and log.
  switch (pres->ResultCode.v) {
    case pmpResultCode::kOK: {
      m.pmp_ok->Add(1);
      logf_("[v1] Got PMP response; IP: %v, epoch: %v", pres->PublicAddr, pres->SecondsSinceEpoch);
      res.PMP = true;
      MutexLock l(mu_);
      maybeInvalidatePMPMappingLocked(pres->SecondsSinceEpoch);
      pmp_pub_ip_ = pres->PublicAddr;
      pmp_pub_ip_time_ = now();
      return;
    }
    case pmpResultCode::kNotAuthorized:
    case pmpResultCode::kNetworkFailure:
    case pmpResultCode::kOutOfResources: {
      const Counter& c = pres->ResultCode.v == pmpResultCode::kNotAuthorized ? m.pmp_not_authorized
                         : pres->ResultCode.v == pmpResultCode::kNetworkFailure ? m.pmp_network_failure
                                                                                : m.pmp_out_of_resources;
      c->Add(1);
      logf_("PMP probe failed due result code: %+v", *pres);
      return;
    }
    // UnsupportedVersion and UnsupportedOpcode land here along with unknown codes.
    default:
      m.pmp_unhandled_response_code->Add(1);
      logf_("unexpected PMP probe response: %+v", *pres);
  }
}

void Client::handleUPnPDiscoResponse(std::span<const uint8_t> b, const netip::AddrPort& from,
                                     const netip::Addr& gw, ProbeResult& res,
                                     std::vector<uPnPDiscoResponse>& metas) {
  const Counters& m = GetCounters();
  m.upnp_response->Add(1);
  if (from.addr() != gw) logf_("UPnP discovery response from %v, but gateway IP is %v", from.addr(), gw);
  auto meta = ParseUPnPDiscoResponse(b);
  if (!meta.ok()) {
    m.upnp_parse_err->Add(1);
    logf_("unrecognized UPnP discovery response; ignoring: %v", meta.error());
    return;
  }
  m.upnp_ok->Add(1);
  logf_("[v1] UPnP reply %+v, %q", *meta, std::string(reinterpret_cast<const char*>(b.data()), b.size()));
  // Set before the limit check, so a reply beyond kMaxUPnPResponses still proves UPnP and only its
  // meta is dropped.
  res.UPnP = true;
  if (metas.size() >= kMaxUPnPResponses) {
    logf_("too many UPnP responses: skipping");
    return;
  }
  metas.push_back(std::move(*meta));
}

void Client::storeUPnPMetas(std::vector<uPnPDiscoResponse> metas) {
  // Processed before the comparison, because upnp_metas_ holds a processed list too.
  metas = ProcessUPnPResponses(std::move(metas));
  MutexLock l(mu_);
  // Refreshed even when the list is unchanged, since the answer itself is news.
  upnp_saw_time_ = now();
  if (metas == upnp_metas_) return;
  logf_("UPnP meta changed: %+v", metas);
  upnp_metas_ = std::move(metas);
  GetCounters().upnp_updated_meta->Add(1);
}

}  // namespace halvern::portmapper
