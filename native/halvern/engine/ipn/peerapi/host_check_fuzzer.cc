// The Host check with arbitrary Host values: never a crash, and a value
// that passes is "peer" or a self or masquerade address with a port.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ipn/peerapi/peerapi_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  using namespace halvern::peerapi;
  static auto* b = new std::shared_ptr<testing::FakeBackend>(std::make_shared<testing::FakeBackend>());
  static auto* ps = new std::shared_ptr<Server>(Server::New(*b, logger::Logf()));
  if (size < 1) return 0;
  const int peer = 2 + data[0] % 3;  // owner, other user, masquerading peer
  const std::string host(reinterpret_cast<const char*>(data) + 1, size - 1);
  Handler h(*ps, testing::ConnFrom(**b, peer), *b);
  if (!h.validateHost(host).empty()) return 0;
  if (host == "peer") return 0;
  auto ap = netip::ParseAddrPort(host);
  if (!ap.ok() || !h.isAddressValid(ap->addr())) std::abort();
  return 0;
}
