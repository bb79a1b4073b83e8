// Arbitrary datagrams through the relay client's parse and the seal's open:
// no crash; what parses is a type a client acts on with a consistent
// payload, and what opens is exactly what the peer sealed.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/check.h"
#include "halvern/bridge/deskstream_relay_transport.h"
#include "halvern/bridge/deskstream_seal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern::bridge;
  static const deskRelayKey key = deskRelayKey::random();
  static const std::shared_ptr<deskRelaySeal> host = *deskRelaySeal::create(key, deskSealSide::host);
  const std::span<const uint8_t> in(data, size);
  if (std::optional<deskRelayDatagram> d = parseDeskRelayDatagram(in)) {
    HV_CHECK(d->type == deskRelayType::data || d->type == deskRelayType::pong || d->type == deskRelayType::paired,
             "only the types a client acts on");
    HV_CHECK(d->payload.size() + kDeskRelayHeader == size, "the payload is the rest of the datagram");
    std::shared_ptr<deskRelaySeal> viewer = *deskRelaySeal::create(key, deskSealSide::viewer);
    (void)viewer->open(d->payload);
  }
  // A fresh viewer opens what the host sealed of the input, once.
  halvern::Result<std::vector<uint8_t>> sealed = host->seal(in);
  HV_CHECK(sealed.ok(), "sealing never fails");
  std::shared_ptr<deskRelaySeal> viewer = *deskRelaySeal::create(key, deskSealSide::viewer);
  halvern::Result<std::vector<uint8_t>> opened = viewer->open(*sealed);
  HV_CHECK(opened.ok() && std::equal(opened->begin(), opened->end(), in.begin(), in.end()), "round trip");
  HV_CHECK(!viewer->open(*sealed).ok(), "a repeat is dropped");
  return 0;
}
