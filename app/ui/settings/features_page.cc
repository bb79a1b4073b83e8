#include "app/ui/settings/features_page.h"

#include <QResizeEvent>
#include <QScrollArea>
#include <QVBoxLayout>

#include <utility>

#include "app/ui/kit/app_insets.h"
#include "app/ui/kit/card_section.h"
#include "app/ui/kit/page_header.h"
#include "app/ui/settings/desk_host_card.h"
#include "app/ui/settings/network_access_card.h"
#include "app/ui/settings/port_mappings_card.h"
#include "app/ui/settings/service_cards.h"

namespace velmora::settings {

QWidget* NewPublicAccessEntry(const l10n::AppLocalizations& t, std::function<void()> onTap) {
  QPushButton* row = NewTapRow({glyph::kLanguage, t.explorePublicAccessTitle(), t.publicAccessSubtitle(),
                                kit::Icon::kChevronRight, "features.publicAccess", std::move(onTap)});
  return new kit::CardSection({t.explorePublicAccessTitle(), std::nullopt, nullptr, row, QMargins()});
}

FeaturesPage::FeaturesPage(FeatureDeps deps, std::function<void()> onOpenPublicAccess, QWidget* parent)
    : QWidget(parent), d_(std::move(deps)), onOpenPublicAccess_(std::move(onOpenPublicAccess)),
      lastState_(d_.connection.status().state), holder_(new ContentHolder) {
  setObjectName("featuresPage");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(new kit::PageHeader({d_.texts.featuresTitle(), std::nullopt, {}, nullptr, std::nullopt}));
  auto* scroll = new QScrollArea;
  scroll->setObjectName("featuresPage.scroll");
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidgetResizable(true);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(holder_);
  column->addWidget(scroll, 1);
  listener_ = d_.connection.AddListener([this] {
    const bridge::TunnelState state = d_.connection.status().state;
    if (state == lastState_) return;
    lastState_ = state;
    Build();
  });
  Build();
}

FeaturesPage::~FeaturesPage() { d_.connection.RemoveListener(listener_); }

void FeaturesPage::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  const int gutter = static_cast<int>(kit::AppInsets::horizontalGutter(*this));
  column_->setContentsMargins(gutter, 0, gutter, 32);
}

void FeaturesPage::Build() {
  ++builds_;
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column_ = column;
  const int gutter = static_cast<int>(kit::AppInsets::horizontalGutter(*this));
  column->setContentsMargins(gutter, 0, gutter, 32);
  column->setSpacing(16);
  column->addWidget(NewPublicAccessEntry(d_.texts, onOpenPublicAccess_));
  column->addWidget(new NetworkAccessCard(d_));
  column->addWidget(new MeshFSCard(d_));
  column->addWidget(new MeshExecCard(d_));
  column->addWidget(new DeskStreamHostCard(d_));
  column->addWidget(new PortMappingsCard(d_));
  column->addStretch(1);
  holder_->Replace(body);
}

}  // namespace velmora::settings
