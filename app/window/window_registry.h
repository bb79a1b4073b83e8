// File: app/window/window_registry.h
//
// `WindowRegistry`: the app's several top-level windows as its engines see
// them, over the runner's `WindowHost`: a child window is made hidden from
// its argument text and named by its engine token; windows are listed with
// their argument texts; each engine reads its own definition; windows are
// shown, focused, hidden and closed; and each window may install one method
// handler that other windows call (the main window's progress pushes).
//
// `WindowChannelHub`: the named window-to-window method channels. One
// handler per name (the main window's); any window calls, and the answer
// always arrives later, on the GUI thread.
//
// An argument text may hold a bearer token: neither class logs or writes
// one. GUI thread only.
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "host/channel/channel_host.h"
#include "host/channel/main_queue.h"
#include "host/runner/window_host.h"

namespace velmora::window {

using OnReply = std::function<void(const channel::MethodResult&)>;

struct WindowDefinition {
  int64_t id = 0;
  std::string arguments;
  bool operator==(const WindowDefinition&) const = default;
};

class WindowRegistry {
 public:
  WindowRegistry(runner::WindowHost& host, std::shared_ptr<channel::MainQueue> main);
  WindowRegistry(const WindowRegistry&) = delete;
  WindowRegistry& operator=(const WindowRegistry&) = delete;

  // A new hidden child window. Only the three child kinds are made: text
  // that names no known window type is refused and makes no window.
  halvern::Result<int64_t> Create(const std::string& arguments);
  // Every open window: the main one (id 0, no arguments) first.
  std::vector<WindowDefinition> List() const;
  // The definition of the engine with that token; none once it has closed.
  std::optional<WindowDefinition> Definition(int64_t token) const;
  // False when no window has that id.
  bool Show(int64_t id, bool focus);
  bool Hide(int64_t id);
  bool Close(int64_t id);
  bool IsVisible(int64_t id) const;
  QWidget* Widget(int64_t id) const { return host_.WindowOf(id); }

  // The window's own handler; replaced by a later one, gone with the window.
  void SetMethodHandler(int64_t id, channel::MethodHandler handler);
  // Calls the handler of window id; a window without one (or gone) answers
  // the error "window_not_found".
  void InvokeOnWindow(int64_t id, channel::MethodCall call, OnReply on_reply);

 private:
  runner::WindowHost& host_;
  const std::shared_ptr<channel::MainQueue> main_;
  std::map<int64_t, channel::MethodHandler> handlers_;
};

class WindowChannelHub {
 public:
  explicit WindowChannelHub(std::shared_ptr<channel::MainQueue> main) : main_(std::move(main)) {}

  void SetHandler(const std::string& name, channel::MethodHandler handler);
  // A channel without a handler answers the error "channel_unavailable".
  void Invoke(const std::string& name, channel::MethodCall call, OnReply on_reply);

 private:
  const std::shared_ptr<channel::MainQueue> main_;
  std::map<std::string, channel::MethodHandler> handlers_;
};

}  // namespace velmora::window
