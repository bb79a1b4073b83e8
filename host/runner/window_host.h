// File: host/runner/window_host.h
//
// `WindowHost`: the app's top-level windows, each with its own channels
// (a channel::Window named by its engine token), its own engine plugin
// instance and the engine channel's dispatcher. The main window (token 0)
// also serves the launch-at-login channel; it lives as long as the host and
// closing it only hides it. Child windows get fresh tokens and end, with
// their channels and their call lane, when they close.
//
// A window's content comes from the root factory the application registers
// before the first window; until one is, a placeholder shows the app's name
// and the engine's state. GUI thread only.
#pragma once

#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/channel/channel_host.h"
#include "host/channel/lanes.h"
#include "host/halvern/dispatch.h"
#include "host/halvern/embedded_qv_core.h"
#include "host/runner/launch_at_login.h"
#include "types/logger/logger.h"

namespace velmora::texture {
class TextureRegistry;
}

namespace velmora::runner {

struct WindowContext {
  channel::Window& window;
  int64_t token;
  bool main;
  // The text the opener gave the window (empty for the main window).
  std::string arguments;
  // The window's viewer textures, where a remote desktop it shows draws.
  std::shared_ptr<texture::TextureRegistry> textures;
};

// Makes the content of a window; the host owns what it answers.
using RootFactory = std::function<QWidget*(const WindowContext&)>;
// Process-wide; takes effect for windows made afterwards.
void SetRootFactory(RootFactory factory);

class WindowHost {
 public:
  struct Options {
    std::shared_ptr<channel::MainQueue> main;
    std::shared_ptr<core::EmbeddedQvCore> core;
    std::shared_ptr<channel::Lanes> lanes;
    core::DispatchDeps seams;  // core and lanes are filled in from above
    LaunchAtLoginOptions launch;
    halvern::logger::Logf logf;
  };
  // Makes the main window, hidden.
  explicit WindowHost(Options options);
  ~WindowHost();
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  QWidget* main_window() const { return main_window_.get(); }
  channel::ChannelHost& channels() { return channels_; }

  void ShowMain();
  // A new child window, shown; its token.
  int64_t OpenChild();
  // A new child window made hidden from its argument text; its token.
  int64_t CreateChild(std::string arguments);

  struct Child {
    int64_t token;
    std::string arguments;
  };
  // The open child windows, by token.
  std::vector<Child> Children() const;
  // The window of that token (0: the main window) while it is open, else null.
  QWidget* WindowOf(int64_t token) const;
  // Brings the first window to the front when no window is visible.
  void RaiseIfNoneVisible();

 private:
  // The window's channels, plugin and dispatcher, and its content.
  QWidget* MakeWindow(int64_t token, bool main, const std::string& arguments);
  void ChildClosed(int64_t token);

  const Options opt_;
  channel::ChannelHost channels_;
  std::unique_ptr<QWidget> main_window_;
  struct ChildWindow {
    QPointer<QWidget> widget;
    std::string arguments;
  };
  std::map<int64_t, ChildWindow> children_;
  int64_t next_token_ = 1;
};

}  // namespace velmora::runner
