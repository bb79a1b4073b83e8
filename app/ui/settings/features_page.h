// File: app/ui/settings/features_page.h
//
// `FeaturesPage` ("Features & Services"): the public access entry and the
// feature cards in a fixed order: network access, file sharing, remote
// commands, remote control and port mappings. The cards listen for
// themselves; the page builds them again only when the tunnel's state
// changes. GUI thread only.
#pragma once

#include <QWidget>

#include <functional>

#include "app/ui/settings/feature_deps.h"
#include "app/ui/settings/setting_rows.h"

namespace velmora::settings {

// The features page's entry to public access: a titled card with one row
// that runs onTap.
QWidget* NewPublicAccessEntry(const l10n::AppLocalizations& t, std::function<void()> onTap);

class FeaturesPage final : public QWidget {
  Q_OBJECT

 public:
  FeaturesPage(FeatureDeps deps, std::function<void()> onOpenPublicAccess, QWidget* parent = nullptr);
  ~FeaturesPage() override;

  int builds() const { return builds_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Build();

  FeatureDeps d_;
  std::function<void()> onOpenPublicAccess_;
  bridge::TunnelState lastState_;
  util::ChangeNotifier::ListenerId listener_;
  ContentHolder* holder_;
  QLayout* column_ = nullptr;
  int builds_ = 0;
};

}  // namespace velmora::settings
