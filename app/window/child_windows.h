// File: app/window/child_windows.h
//
// Remote desktop, remote shell and remote files each open in a child window
// of their own. The opener writes what the window is into its argument text
// (window_args.h); the window's fresh engine reads it back at start-up and
// builds its own services, preferences, theme, locale and engine client.
// A peer's remote-desktop window is reused while it stays open; terminal
// and remote-files windows are new each time. Windows are made hidden and
// show themselves once their content is in place.
//
// The desk argument carries the main window's bearer token: it is handed to
// the child's API client and never logged. GUI thread only.
#pragma once

#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/bridge/halvern/records.h"
#include "app/window/window_registry.h"
#include "base/result.h"

namespace velmora::texture {
class TextureRegistry;
}
namespace velmora::state {
class AppPrefs;
}

namespace velmora::window {

halvern::Result<int64_t> OpenDeskWindow(WindowRegistry& windows, const bridge::PeerInfo& peer, const std::string& host,
                                        const std::optional<std::string>& authToken);
halvern::Result<int64_t> OpenSshWindow(WindowRegistry& windows, const bridge::PeerInfo& peer);
halvern::Result<int64_t> OpenFileBrowserWindow(WindowRegistry& windows, const bridge::PeerInfo& peer);
// Hides every window of a known child type; the main window and any other
// window stay as they are. Never fails.
void CloseAllSubWindows(WindowRegistry& windows);
// The first remote-desktop window whose peer has that id; none for an empty id.
std::optional<int64_t> FindDeskWindowForPeer(const WindowRegistry& windows, const std::string& peerId);
// The engine's argument text when it belongs to a child window.
std::optional<std::string> TryGetChildWindowArgs(const WindowRegistry& windows, int64_t token);

// What a desk window dials: its "host", else the peer's IPv4, else IPv6.
std::string DeskHostOf(const util::Json& args, const bridge::PeerInfo& peer);

// What a desk window's "Open system client" does: opens the same peer in the
// system's remote-desktop or screen-sharing client, with the window as the
// context of its dialogs and notices. The remote-desktop launcher provides
// it; without one the button does nothing.
using OpenSystemClient =
    std::function<void(QWidget* context, const bridge::PeerInfo& peer, state::AppPrefs& prefs)>;

// The content of a child window's engine; null when its arguments hold no
// known type or no peer object (the window then stays hidden). A desk
// window's video draws from textures, the window's own registry.
QWidget* RunChildWindow(WindowRegistry& windows, WindowChannelHub& hub, int64_t token, const std::string& arguments,
                        std::shared_ptr<texture::TextureRegistry> textures = nullptr,
                        OpenSystemClient openSystemClient = {});

}  // namespace velmora::window
