// File: app/ui/desk/desk_stats_panel.h
//
// The viewer's statistics panel over the video's bottom-right corner:
// resolution, capture back end, transport path, frame rate, bitrate,
// latency, uptime and loss counters from the last statistics poll. The
// lines are made by `deskStatsLines` (a pure function, so tests and the
// fuzzer read them without a window); `StatsPanel` only draws them.
// GUI thread only for the widget.
#pragma once

#include <QRgb>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <optional>
#include <vector>

#include "app/bridge/halvern/desk_records.h"

class QLabel;
class QVBoxLayout;

namespace velmora::desk {

// The far end of a path, short: "region " dropped, the port cut from a host
// or IPv4 address, a bracketed IPv6 address unbracketed, and an IPv6
// address of more than two groups shown as its first two groups, "…:" and
// its last.
QString shortDeskStatsNode(const QString& node);
// A relay's region from its node name ("fra-1" → "fra"); addresses stay.
QString deskRelayRegion(const QString& node);
// "UDP-RELAY", "TCP-RELAY" or "DIRECT", then the short node when there is one.
QString deskTransportLabel(const bridge::DeskStreamStats& stats);
// "WGC", "DXGI" or "WORKER" (with " · HDR"); none for another source.
std::optional<QString> deskCaptureLabel(const bridge::DeskStreamStats& stats);
// 42s, 3m05s, 62m05s: minutes are never folded into hours.
QString deskUptimeText(int64_t seconds);

struct DeskStatsLine {
  QString text;
  bool accent = false;  // drawn in orange: the value needs attention
  QString tooltip;
  bool operator==(const DeskStatsLine&) const = default;
};

// The panel's lines in order; a size below 1 is the session's initial one.
std::vector<DeskStatsLine> deskStatsLines(const bridge::DeskStreamStats& stats,
                                          const bridge::DeskStreamSession& session);

inline constexpr QRgb kStatsAccent = 0xFFFFAB40;
inline constexpr QRgb kStatsDimmed = 0xD9FFFFFF;

class StatsPanel final : public QWidget {
 public:
  explicit StatsPanel(QWidget* parent);
  void setLines(const std::vector<DeskStatsLine>& lines);
  // The line labels, in order.
  std::vector<QLabel*> lineLabels() const;

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QVBoxLayout* column_;
  std::vector<DeskStatsLine> lines_;
};

}  // namespace velmora::desk
