// File: app/l10n/localization_scope.h
//
// The localisation object of one window, set on the window's root widget;
// AppLocalizations::of finds it from any widget below.
#pragma once

#include <QObject>
#include <memory>

#include "app/l10n/app_localizations.h"

class QWidget;

namespace velmora::l10n {

class LocalizationScope : public QObject {
  Q_OBJECT

 public:
  // Sets, or replaces after a change of language, the object of the window
  // whose root is `root`. The scope lives as long as the root.
  static void Install(QWidget* root, std::shared_ptr<const AppLocalizations> localizations);

  // The scope set directly on `widget`, or nullptr.
  static LocalizationScope* On(const QWidget* widget);

  const AppLocalizations* localizations() const { return localizations_.get(); }

 private:
  explicit LocalizationScope(QWidget* root);

  std::shared_ptr<const AppLocalizations> localizations_;
};

}  // namespace velmora::l10n
