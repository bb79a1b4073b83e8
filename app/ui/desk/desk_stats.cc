// The statistics panel over the video's bottom-right corner, shown while
// the user asks for it and a session shows its video.
#include <QRect>

#include "app/ui/desk/desk_stats_panel.h"
#include "app/ui/desk/desk_stream_page.h"

namespace velmora::desk {

namespace {

constexpr int kPanelRight = 12;
constexpr int kPanelBottom = 48;

}  // namespace

void DeskStreamPage::_refreshStatsPanel() {
  if (statsPanel_ == nullptr) return;
  const bool shown = s_._showStats && s_._session.has_value() && video_ != nullptr && video_->isVisibleTo(this);
  statsPanel_->setVisible(shown);
  if (!shown) return;
  statsPanel_->setLines(deskStatsLines(s_._stats, *s_._session));
  const QSize size = statsPanel_->sizeHint();
  const QRect area = body_->rect();
  statsPanel_->setGeometry(
      QRect(QPoint(area.width() - kPanelRight - size.width(), area.height() - kPanelBottom - size.height()), size));
  statsPanel_->raise();
}

}  // namespace velmora::desk
