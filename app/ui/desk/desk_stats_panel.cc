#include "app/ui/desk/desk_stats_panel.h"

#include <QLabel>
#include <QPainter>
#include <QRegularExpression>
#include <QVBoxLayout>

#include "app/ui/desk/desk_parts.h"

namespace velmora::desk {

namespace {

constexpr int kPanelMaxWidth = 280;

QString Count(int64_t n) { return QString::number(n); }

bool IsIpv4(const QString& s) {
  static const QRegularExpression re(QStringLiteral("^\\d+\\.\\d+\\.\\d+\\.\\d+$"));
  return re.match(s).hasMatch();
}

}  // namespace

QString shortDeskStatsNode(const QString& node) {
  QString s = node.trimmed();
  if (s.startsWith(QStringLiteral("region "))) s = s.mid(7).trimmed();
  const qsizetype close = s.indexOf(QLatin1Char(']'));
  if (s.startsWith(QLatin1Char('[')) && close > 1) {
    s = s.mid(1, close - 1);
  } else if (const qsizetype colon = s.indexOf(QLatin1Char(':'));
             colon > 0 && colon == s.lastIndexOf(QLatin1Char(':'))) {
    s = s.left(colon);
  }
  if (s.contains(QLatin1Char(':'))) {
    const QStringList parts = s.split(QLatin1Char(':'), Qt::SkipEmptyParts);
    if (parts.size() > 2) return parts[0] + ":" + parts[1] + QStringLiteral("…:") + parts.last();
  }
  return s.trimmed();
}

QString deskRelayRegion(const QString& node) {
  const QString s = node.trimmed();
  if (s.isEmpty() || s.startsWith(QLatin1Char('[')) || IsIpv4(s)) return s;
  if (const qsizetype dash = s.indexOf(QLatin1Char('-')); dash > 0) return s.left(dash);
  const QString first = s.section(QLatin1Char('.'), 0, 0);
  return first.isEmpty() ? s : first;
}

QString deskTransportLabel(const bridge::DeskStreamStats& stats) {
  const QString transport = QString::fromStdString(stats.transport);
  QString node = shortDeskStatsNode(QString::fromStdString(stats.node));
  QString label;
  if (transport == QLatin1String("udprelay")) {
    label = QStringLiteral("UDP-RELAY");
    node = deskRelayRegion(node);
  } else if (transport == QLatin1String("tcp")) {
    label = QStringLiteral("TCP-RELAY");
  } else {
    label = QStringLiteral("DIRECT");
  }
  return node.isEmpty() ? label : label + " " + node;
}

std::optional<QString> deskCaptureLabel(const bridge::DeskStreamStats& stats) {
  QString label;
  if (stats.captureSource == "wgc") {
    label = QStringLiteral("WGC");
  } else if (stats.captureSource == "dxgi") {
    label = QStringLiteral("DXGI");
  } else if (stats.captureSource == "worker") {
    label = QStringLiteral("WORKER");
  } else if (stats.captureSource == "x11") {
    label = QStringLiteral("X11");
  } else {
    return std::nullopt;
  }
  return stats.hdr ? label + QStringLiteral(" · HDR") : label;
}

QString deskUptimeText(int64_t seconds) {
  if (seconds < 60) return Count(seconds) + "s";
  return Count(seconds / 60) + "m" + QStringLiteral("%1").arg(seconds % 60, 2, 10, QLatin1Char('0')) + "s";
}

std::vector<DeskStatsLine> deskStatsLines(const bridge::DeskStreamStats& stats,
                                          const bridge::DeskStreamSession& session) {
  std::vector<DeskStatsLine> lines;
  const int64_t w = stats.width < 1 ? session.width : stats.width;
  const int64_t h = stats.height < 1 ? session.height : stats.height;
  lines.push_back({Count(w) + QStringLiteral("×") + Count(h)});
  if (const std::optional<QString> capture = deskCaptureLabel(stats)) lines.push_back({*capture});
  lines.push_back({deskTransportLabel(stats), false, QString::fromStdString(stats.node).trimmed()});
  lines.push_back({QString::number(stats.fps, 'f', 1) + " fps"});
  const bool nearTarget = stats.targetBitrate > 0 && double(stats.bitrate) * 1000 >= 0.9 * double(stats.targetBitrate);
  lines.push_back({Count(stats.bitrate) + " Kbps", nearTarget});
  if (stats.rtt > 0) lines.push_back({Count(stats.rtt) + "ms"});
  lines.push_back({deskUptimeText(stats.uptime)});
  if (stats.repaired > 0) lines.push_back({"repaired " + Count(stats.repaired)});
  // Loss that repair covered is no worry; frames missed or thrown away are.
  const bool dropping = stats.missed > 0 || stats.discarded > 0;
  if (stats.loss > 0) lines.push_back({"loss " + Count(stats.loss), dropping});
  if (stats.missed > 0) lines.push_back({"missed " + Count(stats.missed), dropping});
  if (stats.discarded > 0) lines.push_back({"discarded " + Count(stats.discarded), dropping});
  return lines;
}

StatsPanel::StatsPanel(QWidget* parent) : QWidget(parent) {
  setObjectName(QStringLiteral("deskStatsPanel"));
  setAttribute(Qt::WA_NoSystemBackground);
  setMaximumWidth(kPanelMaxWidth);
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(10, 8, 10, 8);
  column_->setSpacing(1);
}

void StatsPanel::setLines(const std::vector<DeskStatsLine>& lines) {
  if (lines == lines_) return;
  lines_ = lines;
  while (QLayoutItem* item = column_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  for (const DeskStatsLine& line : lines_) {
    auto* label = new QLabel(this);
    QFont f = label->font();
    f.setPixelSize(12);
    label->setFont(f);
    label->setTextFormat(Qt::PlainText);
    label->setStyleSheet(textColorStyle(line.accent ? kStatsAccent : kStatsDimmed));
    label->setText(label->fontMetrics().elidedText(line.text, Qt::ElideRight, kPanelMaxWidth - 20));
    label->setToolTip(line.tooltip);
    column_->addWidget(label);
    label->show();  // a child made after its parent was shown stays hidden otherwise
  }
  adjustSize();
}

std::vector<QLabel*> StatsPanel::lineLabels() const {
  std::vector<QLabel*> out;
  for (int i = 0; i < column_->count(); ++i) {
    if (auto* l = qobject_cast<QLabel*>(column_->itemAt(i)->widget())) out.push_back(l);
  }
  return out;
}

void StatsPanel::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(0, 0, 0, 150));
  p.drawRoundedRect(rect(), 8, 8);
}

}  // namespace velmora::desk
