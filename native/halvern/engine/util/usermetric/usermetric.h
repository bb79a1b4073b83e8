// File: util/usermetric/usermetric.h
//
// The metrics meant for the device's owner (traffic, drops, home relay,
// routes, health messages), kept apart from the internal debug counters.
// Each engine instance has one `Registry` and hands it to the components
// that own metrics; they create their metrics in it, and the local API
// serves it in the Prometheus text format (`Handler`).
//
// Storing a metric under a name that is present replaces the earlier one;
// nothing is removed. A registry and its metrics may be used from any task.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "metrics/metrics.h"
#include "metrics/vars.h"
#include "net/httpapi/httpapi.h"

namespace halvern::usermetric {

// Why the packet path dropped a packet.
using DropReason = std::string;
inline constexpr std::string_view kReasonACL = "acl";                            // refused by the packet filter
inline constexpr std::string_view kReasonError = "error";                        // the TUN write failed
inline constexpr std::string_view kReasonTooShort = "too_short";                 // filter pre-checks:
inline constexpr std::string_view kReasonUnknownProtocol = "unknown_protocol";
inline constexpr std::string_view kReasonMulticast = "multicast";
inline constexpr std::string_view kReasonLinkLocalUnicast = "link_local_unicast";

// The label record of the dropped-packet counters.
struct DropLabels {
  DropReason Reason;
  static constexpr auto LabelFields() { return std::tuple{metrics::Field("Reason", &DropLabels::Reason)}; }
};

// One real value with a help text.
class Gauge final : public metrics::Var, public metrics::PrometheusWriter {
 public:
  explicit Gauge(std::string help) : help_(std::move(help)) {}

  void Set(double v) { v_.Set(v); }
  void Add(double delta) { v_.Add(delta); }
  double Value() const { return v_.Value(); }

  // "# TYPE <name> gauge", "# HELP <name> <help>" (only with a help text),
  // then "<name> <value>".
  void WritePrometheus(std::string& w, std::string_view name) const override;
  // The value in the real-number text form.
  std::string String() const override { return v_.String(); }
  std::string_view KindName() const override { return "usermetric.Gauge"; }

 private:
  const std::string help_;
  metrics::FloatVar v_;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // One line "<name>: <text form>\n" per metric, in name order.
  std::string String() const;
  // Every metric, in name order.
  void Do(const std::function<void(const metrics::VarEntry&)>& f) const { vars_.Do(f); }
  // Stores m under name, replacing any earlier metric.
  void Set(std::string_view name, std::shared_ptr<metrics::Var> m) { vars_.Set(name, std::move(m)); }
  // Serves the registry in the text exposition format.
  void Handler(httpapi::ResponseWriter& w, const httpapi::Request& r) const;

 private:
  friend std::shared_ptr<metrics::MultiLabelMap<DropLabels>> DroppedPacketsInbound(Registry& r);
  friend std::shared_ptr<metrics::MultiLabelMap<DropLabels>> DroppedPacketsOutbound(Registry& r);
  void InitOnce();

  metrics::VarMap vars_;
  std::once_flag once_;
  std::shared_ptr<metrics::MultiLabelMap<DropLabels>> dropped_packets_inbound_;
  std::shared_ptr<metrics::MultiLabelMap<DropLabels>> dropped_packets_outbound_;
};

// A new labelled metric stored in r under name. A label type that cannot be
// used aborts here (see metrics/metrics.h).
template <typename T>
std::shared_ptr<metrics::MultiLabelMap<T>> NewMultiLabelMapWithRegistry(Registry& r, std::string_view name,
                                                                       std::string type, std::string help) {
  (void)metrics::LabelString(T{});
  auto m = std::make_shared<metrics::MultiLabelMap<T>>(std::move(type), std::move(help));
  r.Set(name, m);
  return m;
}

// A new gauge at 0 stored in r under name.
std::shared_ptr<Gauge> NewGauge(Registry& r, std::string_view name, std::string help);

// The built-in counters "corvaned_inbound_dropped_packets_total" and
// "corvaned_outbound_dropped_packets_total"; the first call of either
// creates both.
std::shared_ptr<metrics::MultiLabelMap<DropLabels>> DroppedPacketsInbound(Registry& r);
std::shared_ptr<metrics::MultiLabelMap<DropLabels>> DroppedPacketsOutbound(Registry& r);

}  // namespace halvern::usermetric
