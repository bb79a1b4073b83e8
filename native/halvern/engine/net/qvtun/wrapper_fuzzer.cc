// Feeds arbitrary packets through a wrapper with a filter, a peer config
// table and every hook installed: as one inbound batch through Write, and as
// device reads through Read. Also runs RXChecksumOffload on each packet.
// Nothing may crash, read out of bounds or block.
//
// Input: records of { direction byte (even: inbound, odd: outbound),
// big-endian 16-bit length, bytes }.
#include <cstdint>
#include <memory>
#include <vector>

#include "net/qvtun/wrapper.h"
#include "platform/wireguard/wgtest/memory.h"
#include "types/wire/codec.h"
#include "wgengine/filter/match.h"
#include "wgengine/netstack/gro/gro.h"

using namespace halvern;

namespace {

// Read places each packet this many bytes into its buffer, leaving headroom in front, so the
// buffers below are sized kOffset plus the packet space.
constexpr size_t kOffset = 32;
// Caps the queued device packets and also sets how many buffers Read gets, so one batch has a
// buffer for each packet. Raising one use without the other would leave packets with no buffer.
constexpr size_t kMaxOutbound = 8;

class CountingDispatcher : public tcpip::NetworkDispatcher {
 public:
  void DeliverNetworkPacket(uint16_t, const tcpip::PacketBufferPtr& pkt) override { bytes += pkt->size(); }
  size_t bytes = 0;
};

// Holds what is costly to build and the same for every input. The device and the wrapper are made
// afresh per input instead, so queues and hooks do not carry over.
struct Env {
  Env() {
    std::vector<corvcfg::FilterRule> rules;
    (void)wire::Unmarshal(R"([{"SrcIPs":["100.64.0.0/24","fd7a::/64"],
        "DstPorts":[{"IP":"*","Ports":{"First":1,"Last":1000}}]}])",
                          &rules);
    prefixtable::IPSet::Builder nets;
    nets.AddPrefix(netip::MustParsePrefix("100.64.0.0/10"));
    nets.AddPrefix(netip::MustParsePrefix("fd7a::/16"));
    filter = filter::Filter::New(filter::MatchesFromFilterRules(rules).first, nullptr, std::move(nets).Build(),
                                 std::nullopt, nullptr, logger::Discard);
    qvtun::PeerRouteTable::Builder b;
    b.Insert(netip::MustParsePrefix("100.64.0.2/32"),
             std::make_shared<const qvtun::PeerRoute>(qvtun::PeerRoute{
                 {}, false, netip::MustParseAddr("100.99.0.1"), netip::MustParseAddr("fd7a::99")}));
    b.Insert(netip::MustParsePrefix("100.64.0.3/32"),
             std::make_shared<const qvtun::PeerRoute>(qvtun::PeerRoute{{}, true, {}, {}}));
    routes = std::make_shared<const qvtun::PeerRouteTable>(b.Build());
  }
  usermetric::Registry reg;
  std::shared_ptr<eventbus::Bus> bus = eventbus::Bus::New();
  std::shared_ptr<filter::Filter> filter;
  qvtun::PeerRouteTablePtr routes;
  CountingDispatcher dispatcher;
};

Env& env() {
  // Built on the first call and never deleted, so no destructor runs at exit while something may
  // still refer to it.
  static Env* e = new Env();
  return *e;
}

void InstallHooks(qvtun::Wrapper& w) {
  auto accept = [](packet::Parsed&, qvtun::Wrapper&) { return filter::Response::kAccept; };
  auto gro_hook = [](packet::Parsed& p, qvtun::Wrapper&, gro::GRO* g) {
    // No GRO exists yet when the first packet arrives, so the hook makes one and returns it. The
    // packet now belongs to the GRO path, hence the silent drop.
    if (g == nullptr) {
      g = gro::NewGRO();
      g->SetDispatcher(&env().dispatcher);
    }
    g->Enqueue(&p);
    return std::pair{filter::Response::kDropSilently, g};
  };
  auto pass_gro = [](packet::Parsed&, qvtun::Wrapper&, gro::GRO* g) { return std::pair{filter::Response::kAccept, g}; };
  w.PreFilterPacketInboundFromWireGuard = accept;
  w.PostFilterPacketInboundFromWireGuardAppConnector = accept;
  w.PostFilterPacketInboundFromWireGuard = gro_hook;
  w.PreFilterPacketOutboundToWireGuardNetstackIntercept = pass_gro;
  w.PreFilterPacketOutboundToWireGuardEngineIntercept = accept;
  w.PreFilterPacketOutboundToWireGuardAppConnectorIntercept = accept;
  w.PostFilterPacketOutboundToWireGuard = accept;
  w.OnQVMPPongReceived = [](const packet::QVMPPongReply&) {};
  w.OnICMPEchoResponseReceived = [](const packet::Parsed&) { return false; };
  w.OnUnmappedTransitIPMessage = [](const packet::CorvaneRejectedHeader&) {};
  w.PeerAPIPort = [](const netip::Addr&) { return std::pair<uint16_t, bool>{80, true}; };
  w.InstallCaptureHook([](packet::CapturePath, Time, std::span<const uint8_t>, packet::CaptureMeta) {});
  w.SetConnectionCounter([](ipproto::Proto, const netip::AddrPort&, const netip::AddrPort&, uint64_t, uint64_t,
                            bool) {});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Env& e = env();
  std::vector<std::vector<uint8_t>> inbound, outbound;
  while (size >= 3) {
    const bool out = data[0] & 1;
    // The declared length is cut to what is left, so a record cannot reach past the input. With 13
    // bytes left and a declared 256, n = min(256, 13 - 3) = 10. The loop condition keeps size - 3
    // from wrapping.
    const size_t n = std::min<size_t>((size_t(data[1]) << 8) | data[2], size - 3);
    std::vector<uint8_t> pkt(data + 3, data + 3 + n);
    data += 3 + n;
    size -= 3 + n;
    packet::Parsed p;
    p.Decode(pkt);
    (void)gro::RXChecksumOffload(&p);
    // A device never delivers an empty packet.
    if (out && !pkt.empty() && outbound.size() < kMaxOutbound) {
      outbound.push_back(std::move(pkt));
    } else if (!out) {
      inbound.push_back(std::move(pkt));
    }
  }

  auto tun = std::make_shared<wireguard::MemTun>(1420, 64);
  auto w = qvtun::Wrapper::Wrap(logger::Discard, tun, e.reg, e.bus);
  w->SetFilter(e.filter);
  // The jailed peer gets the same rules; with no jailed filter its packets would all be dropped
  // before the later steps.
  w->SetJailedFilter(e.filter);
  w->SetPeerRoutes(netip::MustParseAddr("100.64.0.1"), netip::MustParseAddr("fd7a::1"), e.routes);
  InstallHooks(*w);

  // Not started yet: replies built on the inbound path are dropped, so Write
  // never waits for a reader.
  std::vector<std::vector<uint8_t>> bufs;
  for (const auto& pkt : inbound) {
    // Write expects the packet after this headroom. An empty inbound record is kept and becomes a
    // buffer of headroom alone.
    bufs.emplace_back(qvtun::kPacketStartOffset, 0);
    bufs.back().insert(bufs.back().end(), pkt.begin(), pkt.end());
  }
  // Taken once the buffers have their final size, since the inserts above may move their storage.
  std::vector<std::span<uint8_t>> spans(bufs.begin(), bufs.end());
  (void)w->Write(spans, qvtun::kPacketStartOffset);

  // Queued before the first Read starts the reading task: one device batch.
  for (auto& pkt : outbound) tun->Inject(std::move(pkt));
  // Skipped when nothing was queued, because Read would then wait with no packet to return.
  if (!outbound.empty()) {
    w->Start();
    std::vector<std::vector<uint8_t>> storage(kMaxOutbound, std::vector<uint8_t>(kOffset + 65535 - 8 - 40));
    std::vector<uint8_t*> ptrs;
    for (auto& s : storage) ptrs.push_back(s.data());
    std::vector<size_t> sizes(kMaxOutbound);
    (void)w->Read(ptrs, sizes, kOffset);
  }
  w->Close();
  return 0;
}
