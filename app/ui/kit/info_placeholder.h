// File: app/ui/kit/info_placeholder.h
//
// `InfoPlaceholder`: what an empty list shows: a large dimmed icon, a title
// and an optional message, centred.
#pragma once

#include <QString>
#include <QWidget>
#include <optional>

#include "app/ui/kit/icons.h"

namespace velmora::kit {

class InfoPlaceholder final : public QWidget {
  Q_OBJECT

 public:
  InfoPlaceholder(Icon icon, QString title, std::optional<QString> message = std::nullopt, QWidget* parent = nullptr);
};

}  // namespace velmora::kit
