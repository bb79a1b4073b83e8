#include "wgengine/magicsock/knobs.h"

#include "envknob/envknob.h"

namespace halvern::magicsock {

const PackageKnobs& Knobs() {
  static const PackageKnobs* k = new PackageKnobs{
      envknob::RegisterBool("QV_DEBUG_DISCO"),
      envknob::RegisterBool("QV_DEBUG_MAGICSOCK_PEERMAP"),
      envknob::RegisterBool("QV_DEBUG_OMIT_LOCAL_ADDRS"),
      envknob::RegisterBool("QV_DEBUG_ZUZU"),
      envknob::RegisterBool("QV_DEBUG_RESTUN_STOP_ON_IDLE"),
      envknob::RegisterBool("QV_DEBUG_ALWAYS_USE_ZUZU"),
      envknob::RegisterString("QV_DEBUG_USE_ZUZU_ADDR"),
      envknob::RegisterBool("QV_DEBUG_USE_ZUZU_HTTP"),
      envknob::RegisterBool("QV_DEBUG_ENABLE_SILENT_DISCO"),
      envknob::RegisterBool("QV_DEBUG_SEND_CALLME_UNKNOWN_PEER"),
      envknob::RegisterBool("QV_DEBUG_MAGICSOCK_BIND_SOCKET"),
      envknob::RegisterInt("QV_DEBUG_MAGICSOCK_RING_BUFFER_MAX_SIZE_BYTES"),
      envknob::RegisterOptBool("QV_DEBUG_ENABLE_PMTUD"),
      envknob::RegisterBool("QV_DEBUG_PMTUD"),
      envknob::RegisterBool("QV_DEBUG_NEVER_DIRECT_UDP"),
      envknob::RegisterString("QV_DEBUG_PRETENDPOINT"),
      envknob::RegisterDuration("QV_DISCO_PONG_IPV4_DELAY"),
  };
  return *k;
}

std::vector<netip::AddrPort> ParsePretendEndpoints(std::string_view value, const logger::Logf& logf) {
  std::vector<netip::AddrPort> out;
  if (value.empty()) return out;
  for (size_t pos = 0; out.size() < 3;) {
    const size_t comma = value.find(',', pos);
    std::string_view item = value.substr(pos, comma == std::string_view::npos ? comma : comma - pos);
    if (auto ap = netip::ParseAddrPort(item); ap.ok()) {
      out.push_back(*ap);
    } else {
      logf("ignoring invalid AddrPort %q in QV_DEBUG_PRETENDPOINT %q: %v", item, value, ap.error());
    }
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return out;
}

const std::vector<netip::AddrPort>& PretendEndpoints() {
  static const auto* eps =
      new std::vector<netip::AddrPort>(ParsePretendEndpoints(Knobs().pretendpoint(), logger::FromLines(logger::StdLog)));
  return *eps;
}

}  // namespace halvern::magicsock
