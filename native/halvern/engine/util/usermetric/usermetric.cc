/*
 * Writes gauges and whole registries as text and creates the two dropped-packet counters on
 * demand. Metrics live in the registry's map, which String and Handler walk; the registry also
 * keeps its own pointers to the two counters, so the accessors need no lookup by name.
 */
#include "util/usermetric/usermetric.h"

#include "base/sprintf.h"
#include "qvweb/varz/varz.h"

namespace halvern::usermetric {

void Gauge::WritePrometheus(std::string& w, std::string_view name) const {
  Appendf(w, "# TYPE %s gauge\n", name);
  if (!help_.empty()) Appendf(w, "# HELP %s %s\n", name, help_);
  Appendf(w, "%s %v\n", name, v_.Value());
}

std::string Registry::String() const {
  std::string out;
  // A null entry still gets its line, with nothing after the colon.
  vars_.Do([&](const metrics::VarEntry& e) { Appendf(out, "%s: %v\n", e.key, e.value ? e.value->String() : ""); });
  return out;
}

void Registry::Handler(httpapi::ResponseWriter& w, const httpapi::Request& r) const {
  varz::ExpvarDoHandler([this](const std::function<void(const metrics::VarEntry&)>& f) { vars_.Do(f); })(w, r);
}

// Both accessors call this before reading their pointer: call_once makes later and concurrent
// callers wait until both are set. Until then neither counter is in the registry's output.
void Registry::InitOnce() {
  std::call_once(once_, [this] {
    dropped_packets_inbound_ = NewMultiLabelMapWithRegistry<DropLabels>(
        *this, "corvaned_inbound_dropped_packets_total", "counter",
        "Counts the number of dropped packets received by the node from other peers");
    dropped_packets_outbound_ = NewMultiLabelMapWithRegistry<DropLabels>(
        *this, "corvaned_outbound_dropped_packets_total", "counter",
        "Counts the number of packets dropped while being sent to other peers");
  });
}

std::shared_ptr<Gauge> NewGauge(Registry& r, std::string_view name, std::string help) {
  auto g = std::make_shared<Gauge>(std::move(help));
  r.Set(name, g);
  return g;
}

std::shared_ptr<metrics::MultiLabelMap<DropLabels>> DroppedPacketsInbound(Registry& r) {
  r.InitOnce();
  return r.dropped_packets_inbound_;
}

std::shared_ptr<metrics::MultiLabelMap<DropLabels>> DroppedPacketsOutbound(Registry& r) {
  r.InitOnce();
  return r.dropped_packets_outbound_;
}

}  // namespace halvern::usermetric
