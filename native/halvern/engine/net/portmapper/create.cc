// Creating or renewing the mapping over PCP or NAT-PMP, falling back to UPnP.
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <tuple>
#include <vector>

#include "base/check.h"
#include "net/portmapper/client.h"
#include "net/portmapper/pcp.h"
#include "net/portmapper/pmp.h"

namespace halvern::portmapper {
namespace {

using portmappertype::MakeNoMappingError;

pcpNonce FreshNonce() {
  pcpNonce n;
  HV_CHECK(RAND_bytes(n.data(), static_cast<int>(n.size())) == 1, "no random bytes for a PCP nonce");
  return n;
}

// Returns the raw bytes, not hex text; the %x verb in the log call does the formatting.
std::string HexBytes(std::span<const uint8_t> b) { return std::string(b.begin(), b.end()); }

}  // namespace

// Picks a route under mu_, then acts on it unlocked: reuse the held mapping, go straight to UPnP,
// or send one PCP or PMP request and read answers until a mapping is complete or the window
// closes. Success on any route ends in done(), which reads mapping_ back.
Result<Client::CreateResult> Client::createOrGetMapping(const Context& ctx) {
  if (allDisabled()) return MakeNoMappingError(ErrPortMappingDisabled());
  if (disabled(debug_.DisableUPnPFunc) && disabled(debug_.DisablePCPFunc) && disabled(debug_.DisablePMPFunc)) {
    return MakeNoMappingError(ErrNoPortMappingServices());
  }
  // Named, not bound: lambdas below capture them (clang 14).
  netip::Addr gw, my_ip;
  bool ok;
  std::tie(gw, my_ip, ok) = gatewayAndSelfIP();
  if (!ok) return MakeNoMappingError(ErrGatewayRange());
  if (gw.Is6()) return MakeNoMappingError(ErrGatewayIPv6());

  bool existing = false;
  // Logs the outcome of a successful attempt; the held mapping is the answer.
  auto done = [&]() -> Result<CreateResult> {
    // Takes mu_ itself, so call it only after the scopes below that hold mu_ have ended.
    MutexLock l(mu_);
    std::string type = mapping_ ? mapping_->MappingType() : "none";
    if (existing) type = "existing-" + type;
    int64_t t = now().Unix();
    // The lock was released after the mapping was stored, so mapping_ may be null by now. That
    // still counts as success, with an empty result.
    if (!mapping_) {
      logf_("[unexpected] no error but no stored mapping: now=%d external=%v type=%s", t, netip::AddrPort(), type);
      return CreateResult{};
    }
    netip::AddrPort ext = mapping_->External();
    if (debug_.VerboseLogs) {
      logf_("successfully obtained mapping: now=%d external=%v type=%s mapping=%s", t, ext, type,
            mapping_->MappingDebug());
    } else {
      logf_("[v1] successfully obtained mapping: now=%d external=%v type=%s goodUntil=%d renewAfter=%d", t, ext,
            type, mapping_->GoodUntil().Unix(), mapping_->RenewAfter().Unix());
    }
    return CreateResult{mapping_, ext};
  };
  auto try_upnp = [&](const netip::AddrPort& internal, uint16_t prev_port,
                      std::string_view fail_log) -> Result<CreateResult> {
    // The caller's ctx is passed here, not the read window, so UPnP can still run after that
    // window has expired.
    if (getUPnPPortMapping(ctx, gw, internal, prev_port).second) return done();
    if (!fail_log.empty()) vlogf("%s", fail_log);
    return MakeNoMappingError(ErrNoPortMappingServices());
  };

  const Time start = now();
  enum class Next { kExisting, kUPnPOnly, kUPnPAfterProbe, kPxP };
  Next next = Next::kPxP;
  uint16_t local_port, prev_port = 0;
  netip::AddrPort internal;
  bool have_recent_pmp = false, have_recent_pcp = false;
  pmpMapping pmp;
  pcpNonce nonce;
  {
    MutexLock l(mu_);
    local_port = local_port_;
    internal = netip::AddrPort(my_ip, local_port);
    // Until RenewAfter the held mapping is returned without any traffic; from that moment on, a
    // renewal is attempted although the mapping may still be valid.
    if (mapping_ && start.Before(mapping_->RenewAfter())) {
      next = Next::kExisting;
    } else {
      // Asks for the same external port again on renewal; 0 means no preference.
      if (mapping_) prev_port = mapping_->External().port();
      have_recent_pmp = sawPMPRecentlyLocked();
      have_recent_pcp = sawPCPRecentlyLocked();
      pmp.listen = listenPacketFunc();
      pmp.gw = netip::AddrPort(gw, pxpPort());
      pmp.internal = internal;
      // A recent PMP answer already gave the public address. Seeding it with port 0 skips the
      // address request below and leaves only the port to wait for.
      if (have_recent_pmp) pmp.external = netip::AddrPort(pmp_pub_ip_, 0);
      auto* held = dynamic_cast<pcpMapping*>(mapping_.get());
      // PCP ties a mapping to its nonce, so a renewal must repeat the held one; a fresh nonce
      // would look like a different client's request.
      nonce = held ? held->nonce : FreshNonce();
      if (disabled(debug_.DisablePCPFunc) && disabled(debug_.DisablePMPFunc)) {
        // A recent probe that drew neither PMP nor PCP makes another wait for them pointless, so
        // that case also goes to UPnP without opening a socket.
        next = Next::kUPnPOnly;
      } else if (!last_probe_.IsZero() && start.Sub(last_probe_) < kRecentProbe && !have_recent_pmp &&
                 !have_recent_pcp) {
        next = Next::kUPnPAfterProbe;
      }
    }
  }
  switch (next) {
    case Next::kExisting:
      existing = true;
      return done();
    case Next::kUPnPOnly:
      return try_upnp(internal, prev_port, "fallback to UPnP due to PCP and PMP being disabled failed");
    case Next::kUPnPAfterProbe:
      return try_upnp(internal, prev_port, "fallback to UPnP due to no PCP and PMP failed");
    case Next::kPxP:
      break;
  }

  auto pc_or = listenPacketFunc()(ctx);
  if (!pc_or.ok()) return pc_or.error();
  std::shared_ptr<netio::PacketConn> pc = *pc_or;
  // The read window ends on the mapper's clock; ctx also ends it.
  Context window;
  CancelFunc cancel_window;
  std::tie(window, cancel_window) = WithTimeout(ctx, kCreateReadWindow, *clock_);
  // The read loop has no timeout of its own; closing the socket when the window ends is what makes
  // ReadFrom fail and the loop finish.
  auto stop_closer = CloseOnContextDone(window, pc);
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() { f(); }
  } cleanup{[&, pc] {
    // Runs on every return below. The closer is disarmed before the cancel, since cancelling ends
    // the window it watches.
    stop_closer();
    cancel_window();
    (void)pc->Close();
  }};

  // PCP is chosen when PMP is disabled, or when only PCP was seen recently. With both or neither
  // seen, PMP is used if it is enabled.
  const bool use_pcp = !disabled(debug_.DisablePCPFunc) &&
                       (disabled(debug_.DisablePMPFunc) || (!have_recent_pmp && have_recent_pcp));
  const netip::AddrPort pxp_addr(gw, pxpPort());
  if (use_pcp) {
    auto req = BuildPCPRequestMappingPacket(my_ip, local_port, prev_port, kPortMapLifetimeSec,
                                            netip::Addr::IPv4Unspecified(), nonce);
    if (auto w = pc->WriteTo(req, pxp_addr); !w.ok()) return w.error();
  } else {
    // Address and port come in separate PMP answers, so up to two requests go out; the loop
    // accepts the answers in either order.
    if (!pmp.external.addr().IsValid()) {
      if (auto w = pc->WriteTo(BuildPMPPublicAddrRequest(), pxp_addr); !w.ok()) return w.error();
    }
    if (auto w = pc->WriteTo(BuildPMPMapRequest(local_port, prev_port, kPortMapLifetimeSec), pxp_addr); !w.ok()) {
      return w.error();
    }
  }

  std::array<uint8_t, 1500> buf;
  for (;;) {
    netip::AddrPort from;
    auto n = pc->ReadFrom(buf, &from);
    if (!n.ok()) {
      // Only a cancelled caller gets the read error. Any other failure, such as the window
      // closing, falls through to UPnP.
      if (Is(ctx.Err(), ErrContextCanceled())) return n.error();
      return try_upnp(internal, prev_port, "");
    }
    from = netip::AddrPort(from.addr().Unmap(), from.port());
    if (!from.addr().IsValid() || from != pxp_addr) continue;
    std::span<const uint8_t> b(buf.data(), *n);
    Time t = now();
    if (b[0] == kPMPVersion) {
      auto pres = ParsePMPResponse(b);
      if (!pres) {
        logf_("unexpected PMP response: % 02x", HexBytes(b));
        continue;
      }
      // A refusal from the gateway ends the attempt with an error and does not fall back to UPnP;
      // a datagram that fails to parse is merely skipped.
      if (pres->ResultCode.v != pmpResultCode::kOK) {
        return MakeNoMappingError(Errorf("PMP response Op=0x%x,Res=0x%x", pres->OpCode, pres->ResultCode.v));
      }
      // Each answer replaces just its own half of external and keeps the other.
      if (pres->OpCode == kPMPOpReply + kPMPOpMapPublicAddr) {
        pmp.external = netip::AddrPort(pres->PublicAddr, pmp.external.port());
      }
      if (pres->OpCode == kPMPOpReply + kPMPOpMapUDP) {
        pmp.external = netip::AddrPort(pmp.external.addr(), pres->ExternalPort);
        // Counted from receipt: a lifetime of 7200 s gives goodUntil at t+7200 and renewAfter at
        // t+3600, leaving half the lifetime for renewal.
        Duration lifetime = int64_t{pres->MappingValidSeconds} * kSecond;
        pmp.goodUntil = t.Add(lifetime);
        pmp.renewAfter = t.Add(lifetime / 2);
        pmp.epoch = pres->SecondsSinceEpoch;
      }
      // Stored only once both halves are known. With the address still missing, a map answer for
      // port 4000 alone keeps the loop reading.
      if (pmp.external.addr().IsValid() && pmp.external.port() != 0) {
        MutexLock l(mu_);
        mapping_ = std::make_shared<pmpMapping>(pmp);
        break;
      }
    } else if (b[0] == kPCPVersion) {
      // The length test must come first, as the comparison reads the nonce at offset 24, just past
      // the PCP common header. A mismatch may be a late answer to another request, so reading goes
      // on.
      if (b.size() < kPCPNonceEnd || !std::equal(nonce.begin(), nonce.end(), b.begin() + 24)) {
        logf_("ignoring PCP response with missing or mismatched nonce");
        continue;
      }
      auto ans = ParsePCPMapResponse(b, t);
      if (!ans.ok()) {
        logf_("failed to get PCP mapping: %v", ans.error());
        return MakeNoMappingError(ErrNoPortMappingServices());
      }
      auto m = std::make_shared<pcpMapping>();
      m->listen = pmp.listen;
      m->gw = pxp_addr;
      m->internal = internal;
      m->external = ans->external;
      m->renewAfter = ans->renewAfter;
      m->goodUntil = ans->goodUntil;
      m->epoch = ans->epoch;
      m->nonce = ans->nonce;
      // The mapping is filled in before the lock is taken, so other holders of mu_ see either the
      // old mapping or the complete new one.
      MutexLock l(mu_);
      mapping_ = std::move(m);
      break;
    } else {
      logf_("unknown PMP/PCP version number: %d %v", b[0], std::vector<uint8_t>(b.begin(), b.end()));
      return MakeNoMappingError(ErrNoPortMappingServices());
    }
  }
  return done();
}

}  // namespace halvern::portmapper
