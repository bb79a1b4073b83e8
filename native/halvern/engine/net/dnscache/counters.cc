#include "net/dnscache/counters.h"

#include <string_view>

namespace halvern::dnscache {
namespace {

std::shared_ptr<metrics::IntVar> Counter(std::string_view name) {
  auto v = std::make_shared<metrics::IntVar>();
  metrics::Publish(name, v);
  return v;
}

}  // namespace

const Counters& GetCounters() {
  static const Counters c{
      Counter("dnscache_zuzu_fallback_ok"),
      Counter("dnscache_zuzu_fallback_dial_ok"),
      Counter("dnscache_disk_fallback_hit"),
      Counter("dnscache_disk_fallback_miss"),
  };
  return c;
}

}  // namespace halvern::dnscache
