// Reads arbitrary bytes as a stored serve configuration (nulls anywhere) and
// asks every query of it: no crash; what reads writes and reads back equal.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/check.h"
#include "ipn/serve.h"
#include "platform/fuzzing/max_len.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  halvern::fuzzing::DefaultMaxLen(argc, argv, 64 * 1024);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  ipn::ServeConfigView v;
  if (v.UnmarshalJSON(in) || !v.Valid()) return 0;

  Result<std::string> js = v.MarshalJSON();
  HV_CHECK(js.ok(), "a read configuration must write");
  ipn::ServeConfigView back;
  HV_CHECK(!back.UnmarshalJSON(*js), "written configuration must read");
  HV_CHECK(*back.MarshalJSON() == *js, "writing is stable");

  (void)v.HasPathHandler();
  (void)v.IsServingUnixAny();
  (void)v.IsFunnelOn();
  (void)v.HasAllowFunnel();
  // Ask for every key the text names, and for a few it does not.
  v.TCPs([&](uint16_t port, const ipn::TCPPortHandlerView& h) {
    HV_CHECK(h.Valid(), "visited handlers are present");
    HV_CHECK(v.FindTCP(port).second, "a visited port is found");
    (void)v.FindForegroundTCP(port);
    return true;
  });
  v.Webs([&](const ipn::HostPort& hp, const ipn::WebServerConfigView& w) {
    HV_CHECK(w.Valid(), "visited web entries are present");
    (void)v.FindWeb(hp);
    (void)v.HasFunnelForTarget(hp);
    return true;
  });
  v.Services().All([&](const corvcfg::ServiceName& name, const ipn::ServiceConfigView& svc) {
    if (svc.Valid()) (void)svc.ServicePortRange();
    (void)v.FindServiceTCP(name, 443);
    (void)v.FindServiceWeb(name, "x:443");
  });
  (void)v.FindTCP(0);
  (void)v.FindWeb("");
  (void)v.FindServiceTCP("svc:none", 1);
  return 0;
}
