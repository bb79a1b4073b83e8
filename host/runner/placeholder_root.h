// File: host/runner/placeholder_root.h
//
// `PlaceholderRoot`: a window's content until the application registers its
// own: the app's name and the engine's state, from the window's event
// channel.
#pragma once

#include <QLabel>
#include <QWidget>

#include <memory>

#include "host/channel/channel_host.h"

namespace velmora::runner {

class PlaceholderRoot final : public QWidget {
 public:
  PlaceholderRoot(channel::Window& window, QWidget* parent = nullptr);
  ~PlaceholderRoot() override;

 private:
  // The window may close before its content goes.
  std::weak_ptr<channel::Window> window_;
  QLabel* state_;
};

}  // namespace velmora::runner
