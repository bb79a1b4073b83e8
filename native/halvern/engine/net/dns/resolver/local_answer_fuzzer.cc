// Feeds arbitrary bytes to the in-network resolver as UDP and TCP queries,
// with every name inside a local domain so that nothing leaves the process:
// nothing may crash, and every answer must parse.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "net/dns/resolver/resolver.h"
#include "platform/fuzzing/max_len.h"
#include "util/eventbus/eventbus.h"

using namespace halvern;

namespace {

resolver::Resolver& fuzzResolver() {
  static std::shared_ptr<resolver::Resolver>* r = [] {
    static auto bus = eventbus::Bus::New();
    auto dialer = std::make_shared<resolver::Dialer>(
        resolver::Dialer{netmon::Monitor::NewStatic(), resolver::SystemForwarderDialer()});
    auto res = resolver::Resolver::New(logger::Logf(), nullptr, dialer, health::NewTracker(bus), nullptr);
    resolver::Config cfg;
    cfg.Hosts = {
        {dnsname::FQDN("a.corv.net."), {netip::MustParseAddr("100.64.0.1"), netip::MustParseAddr("fd7a:115c:a1e0::1")}},
        {dnsname::FQDN("sub.corv.net."), {netip::MustParseAddr("100.64.0.2")}},
        {dnsname::FQDN("empty.corv.net."), {}},
    };
    cfg.SubdomainHosts.Add(dnsname::FQDN("sub.corv.net."));
    cfg.LocalDomains = {dnsname::FQDN("corv.net."), dnsname::FQDN(".")};
    (void)res->SetConfig(std::move(cfg));
    return new std::shared_ptr<resolver::Resolver>(res);
  }();
  return **r;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  fuzzing::DefaultMaxLen(argc, argv, 1024);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> query(data, size);
  for (const char* family : {"udp", "tcp"}) {
    Result<std::vector<uint8_t>> out = fuzzResolver().Query(Background(), query, family, netip::AddrPort());
    if (out.ok() && !dnsmessage::Message::Parse(*out).ok()) std::abort();
  }
  return 0;
}
