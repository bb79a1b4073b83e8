#include "net/dns/resolver/counters.h"

namespace halvern::resolver {
namespace {

std::vector<const Counter*>& registry() {
  static auto* r = new std::vector<const Counter*>();
  return *r;
}

}  // namespace

Counter::Counter(std::string name) : name_(std::move(name)) { registry().push_back(this); }

Counters& counters() {
  static Counters* c = new Counters();
  return *c;
}

const std::vector<const Counter*>& AllCounters() {
  counters();
  return registry();
}

}  // namespace halvern::resolver
