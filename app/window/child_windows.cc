/*
 * Opens desk, terminal and file windows by writing a JSON argument text to the window registry,
 * and builds a window's content from that text. The two halves share no objects for this: the
 * type, peer, host and token travel in the arguments, which also serve later to find a peer's open
 * desk window. Building checks the arguments first, then creates an engine widget that loads its
 * own settings, makes the page for its type and shows the window on a later turn of the event
 * loop. The engine's destructor takes the page down before the members the page relies on.
 */
#include "app/window/child_windows.h"

#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>

#include <memory>
#include <utility>

#include "app/bridge/halvern/halvern.h"
#include "app/l10n/localization_scope.h"
#include "app/l10n/window_localizations.h"
#include "app/services/app_services.h"
#include "app/state/app_prefs.h"
#include "app/state/locale_controller.h"
#include "app/state/theme_controller.h"
#include "app/ui/desk/desk_stream_page.h"
#include "app/ui/files/remote_files_page.h"
#include "app/ui/kit/app_theme.h"
#include "app/ui/kit/file_dialogs.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/window_title.h"
#include "app/ui/terminal/remote_ssh_page.h"
#include "app/util/logger.h"
#include "app/util/pref_store.h"
#include "app/util/ui_clock.h"
#include "app/window/desk_window_root.h"
#include "app/window/ipc_mesh_exec.h"
#include "app/window/ipc_remote_files.h"
#include "app/window/rpc_backends.h"
#include "app/window/shared_prefs.h"
#include "app/window/window_args.h"
#include "app/window/window_rpc.h"

namespace velmora::window {
namespace {

using bridge::PeerInfo;
using util::Json;

halvern::Result<int64_t> CreateWith(WindowRegistry& windows, Json args) {
  return windows.Create(util::DumpJson(args));
}

// Gives no peer when the key is missing, when its value is not an object, or when
// PeerInfo::fromMap refuses the object; the caller treats all three alike.
std::optional<PeerInfo> PeerOf(const Json& args) {
  const auto it = args.find("peer");
  if (it == args.end() || !it->is_object()) return std::nullopt;
  halvern::Result<PeerInfo> peer = PeerInfo::fromMap(*it);
  if (!peer.ok()) return std::nullopt;
  return *std::move(peer);
}

struct WindowLook {
  QString title;
  QSize minimum;
  QSize size;
  std::optional<state::ThemeMode> forced;  // the child's own brightness
};

// Any type other than desk and terminal gets the file window's look, so a new type needs its own
// branch here. Desk and terminal windows are forced dark, while the file window follows the user's
// theme and keeps its title at full length.
WindowLook LookOf(std::string_view type, const QString& name) {
  if (type == kDeskWindow) {
    return {kit::shortWindowTitle(name + QStringLiteral(" — Remote Desktop")), {640, 480}, {1000, 680},
            state::ThemeMode::kDark};
  }
  if (type == kSshWindow) {
    return {kit::shortWindowTitle(name + QStringLiteral(" — Terminal")), {500, 350}, {800, 550},
            state::ThemeMode::kDark};
  }
  return {name + QStringLiteral(" — Velmora"), {600, 400}, {1000, 680}, std::nullopt};
}

// The primary screen's visible area as the main window reports it, else as
// this process's own screen shows it.
util::Pending<std::optional<QRectF>> MainWorkArea(WindowChannelHub& hub) {
  util::Completer<std::optional<QRectF>> done;
  hub.Invoke(kShellRpc, {"getPrimaryWorkArea", channel::Value()}, [done](const channel::MethodResult& r) {
    if (r.kind != channel::MethodResult::Kind::kSuccess) {
      util::Log().Warning("desk-window fit: work-area RPC failed: " + r.message);
    }
    // Accepts doubles and integers, so a whole number sent as an integer still counts. A missing
    // key or another type reads as 0.
    const auto number = [&r](const char* key) {
      const channel::Value* v = r.value.Find(key);
      if (v == nullptr) return 0.0;
      if (const double* d = v->As<double>()) return *d;
      if (const int64_t* i = v->As<int64_t>()) return double(*i);
      return 0.0;
    };
    const QRectF area(number("visX"), number("visY"), number("visWidth"), number("visHeight"));
    // A zero width or height marks the answer as unusable: with visWidth 1920 but no visHeight the
    // area is 1920 by 0, and this process's own screen is used instead.
    done(area.width() > 0 && area.height() > 0 ? std::optional<QRectF>(area) : ScreenWorkArea());
  });
  return done.pending();
}

// One child window's engine: what it loads for itself, its back end to the
// main window, and the page it shows.
class ChildWindowEngine final : public QWidget {
 public:
  ChildWindowEngine(WindowRegistry& windows, WindowChannelHub& hub, int64_t token, std::string type,
                    const PeerInfo& peer, std::string host, std::shared_ptr<texture::TextureRegistry> textures,
                    OpenSystemClient openSystemClient)
      : token_(token), type_(std::move(type)), host_(std::move(host)) {
    // One store is shared by the theme, locale and preference loaders and is also handed to the
    // terminal and desk pages.
    std::shared_ptr<util::PrefStore> store = OpenSharedPrefs();
    theme_ = state::ThemeController::load(store);
    locale_ = state::LocaleController::load(store);
    // Stays null for a terminal window, whose page takes no preferences. The file and desk
    // branches below dereference it, so a new type that needs preferences must be loaded here too.
    if (type_ != kSshWindow) prefs_ = state::AppPrefs::load(store);
    l10n::LocalizationScope::Install(this, l10n::resolveLocalizations(locale_->locale()));
    // Errors of what the user does in the window show in the window. The
    // host, a child, outlives the members: it keeps its own clock.
    kit::NoticeHost::Install(this);
    const QString name = QString::fromStdString(peer.displayName());
    if (type_ == kFileBrowserWindow) {
      // The second object is built on a reference to the first, so the order here and the order of
      // the two member declarations both matter: members are destroyed in reverse.
      files_ = std::make_unique<MultiWindowBackend>(hub, windows, token);
      files_ipc_ = std::make_unique<IpcRemoteFilesBackend>(*files_);
    }
    // Paired with detachDeskEngine in the destructor under the same token. An attach error is
    // ignored here.
    if (type_ == kDeskWindow) bridge::Halvern::instance(token).attachDeskEngine(token, this, [](halvern::Error) {});

    const WindowLook look = LookOf(type_, name);
    // In system mode with nothing forced, no palette is set and the widget keeps the one it
    // inherits.
    if (look.forced || theme_->mode() != state::ThemeMode::kSystem) {
      const state::ThemeMode mode = look.forced.value_or(theme_->mode());
      setPalette(kit::buildAppTheme(mode == state::ThemeMode::kDark ? kit::Brightness::kDark : kit::Brightness::kLight));
      setAutoFillBackground(true);
    }
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    QWidget* page;
    if (type_ == kSshWindow) {
      // The close callback holds the token, not a widget pointer, and asks the registry at the
      // time of the call. The registry is held by reference, so it must outlive the window.
      page = new terminal::RemoteSshPage(std::make_shared<IpcMeshExecBackend>(hub), peer, store, clock_,
                                         [&windows, token] { windows.Close(token); }, this);
    } else if (type_ == kFileBrowserWindow) {
      page = new files::RemoteFilesPage({peer, *files_ipc_, *prefs_, kit::FileDialogs::System(), clock_,
                                         [&windows, token](const QString& title) {
                                           // The window is looked up anew for each title change
                                           // and may be absent, hence the null test.
                                           if (QWidget* top = windows.Widget(token)) top->setWindowTitle(title);
                                         },
                                         [&windows, token] { windows.Close(token); }},
                                        this);
    } else {
      // The callbacks capture this and use clock_ and prefs_, so the page must not outlive the
      // engine. The store and the textures are captured as shared pointers, which keeps them alive
      // as long as the callback exists.
      page = new DeskWindowRoot(
          {token, host_, peer.displayName(), peer.os},
          [this, store, token, textures](desk::WindowOps& ops) {
            return desk::DeskStreamPageDeps{
                bridge::Halvern::instance(token), clock_, *prefs_, store, ops,
                [token] { return services::AppServices::of(token).api().getDeskRelayOffer(); }, textures};
          },
          [&hub] { return MainWorkArea(hub); },
          [this, peer, open = std::move(openSystemClient)] {
            if (open) open(this, peer, *prefs_);
          },
          this);
    }
    page->setObjectName(QStringLiteral("childPage"));
    layout->addWidget(page);

    // The host puts this content into its window after construction: size
    // and show the window on the next turn, once it is complete.
    QTimer::singleShot(0, this, [this, &windows, look] {
      QWidget* top = windows.Widget(token_);
      if (top == nullptr) return;
      // Qt hides a widget when its window flags change, so this has to come before Show.
      top->setWindowTitle(look.title);
      // The desk viewer draws its own title bar.
      if (type_ == kDeskWindow) top->setWindowFlag(Qt::FramelessWindowHint, true);
      top->setMinimumSize(look.minimum);
      top->resize(look.size.expandedTo(look.minimum));
      if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        // Uses the size set just above, so the resize must come first. On a 1920 by 1040 area at
        // the origin the centre is (959, 519); a 1000 by 680 window has its own centre at (499,
        // 339) and moves to (460, 180).
        top->move(screen->availableGeometry().center() - top->rect().center());
      }
      windows.Show(token_, /*focus=*/true);
    });
  }

  ~ChildWindowEngine() override {
    // The page runs timers on the engine's clock: it goes first.
    delete layout();
    // Left to the QWidget destructor, these children would go after the members, including the
    // clock, preferences and file back ends the page was built with. Deleting the layout does not
    // delete the widgets it arranged.
    for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) delete child;
    // Detaching and releasing come after the page is gone, because the desk page's callbacks reach
    // the bridge and the services by this token.
    if (type_ == kDeskWindow) bridge::Halvern::instance(token_).detachDeskEngine(token_, nullptr, [] {});
    services::AppServices::Release(token_);
  }

 private:
  const int64_t token_;
  const std::string type_;
  const std::string host_;
  std::unique_ptr<state::ThemeController> theme_;
  std::unique_ptr<state::LocaleController> locale_;
  std::unique_ptr<state::AppPrefs> prefs_;
  std::unique_ptr<MultiWindowBackend> files_;
  std::unique_ptr<IpcRemoteFilesBackend> files_ipc_;
  util::QtUiClock clock_;
};

}  // namespace

std::string DeskHostOf(const Json& args, const PeerInfo& peer) {
  const auto it = args.find("host");
  // The type is tested before the value is read, so a host that is not a string is treated like a
  // missing one, and so is an empty string.
  if (it != args.end() && it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  return peer.primaryAddress();
}

// Searches the arguments stored at creation, not the live widgets, so a hidden window that is
// still registered is found as well. Entries whose peer is not an object or whose id is not a
// string are passed over.
std::optional<int64_t> FindDeskWindowForPeer(const WindowRegistry& windows, const std::string& peerId) {
  if (peerId.empty()) return std::nullopt;
  for (const WindowDefinition& d : windows.List()) {
    const Json args = ParseWindowArgs(d.arguments);
    if (WindowTypeOf(args) != std::string(kDeskWindow)) continue;
    const auto peer = args.find("peer");
    if (peer == args.end() || !peer->is_object()) continue;
    const auto id = peer->find("id");
    if (id != peer->end() && id->is_string() && id->get<std::string>() == peerId) return d.id;
  }
  return std::nullopt;
}

halvern::Result<int64_t> OpenDeskWindow(WindowRegistry& windows, const PeerInfo& peer, const std::string& host,
                                        const std::optional<std::string>& authToken) {
  // When a window is reused, the host and token given here are ignored: it keeps those it was
  // created with. Peers with an empty id are not matched, so they get a new window.
  if (std::optional<int64_t> open = FindDeskWindowForPeer(windows, peer.id)) {
    windows.Show(*open, /*focus=*/false);
    return *open;
  }
  Json args = Json::object();
  args["windowType"] = kDeskWindow;
  args["peer"] = peer.toJson();
  args["host"] = host;
  // Without a token the key is written as null, which RunChildWindow skips because it is not a
  // string.
  args["authToken"] = authToken ? Json(*authToken) : Json(nullptr);
  return CreateWith(windows, std::move(args));
}

halvern::Result<int64_t> OpenSshWindow(WindowRegistry& windows, const PeerInfo& peer) {
  Json args = Json::object();
  args["windowType"] = kSshWindow;
  args["peer"] = peer.toJson();
  args["user"] = "velmora";
  return CreateWith(windows, std::move(args));
}

halvern::Result<int64_t> OpenFileBrowserWindow(WindowRegistry& windows, const PeerInfo& peer) {
  Json args = Json::object();
  args["windowType"] = kFileBrowserWindow;
  args["peer"] = peer.toJson();
  return CreateWith(windows, std::move(args));
}

// Hidden windows stay registered with their arguments, so OpenDeskWindow can later show a peer's
// desk window again instead of creating one. Id 0 is the main window.
void CloseAllSubWindows(WindowRegistry& windows) {
  for (const WindowDefinition& d : windows.List()) {
    if (d.id != 0 && IsKnownWindowType(WindowTypeOf(ParseWindowArgs(d.arguments)))) windows.Hide(d.id);
  }
}

std::optional<std::string> TryGetChildWindowArgs(const WindowRegistry& windows, int64_t token) {
  std::optional<WindowDefinition> d = windows.Definition(token);
  if (!d || !IsKnownWindowType(WindowTypeOf(ParseWindowArgs(d->arguments)))) return std::nullopt;
  // The text is moved out of the local definition, which is not used again.
  return std::move(d->arguments);
}

// Returns null before anything is built when a check fails. Since the engine's constructor is what
// schedules the window to be shown, such a window stays hidden. The widget is returned without a
// parent, for the host to place in its window.
QWidget* RunChildWindow(WindowRegistry& windows, WindowChannelHub& hub, int64_t token, const std::string& arguments,
                        std::shared_ptr<texture::TextureRegistry> textures, OpenSystemClient openSystemClient) {
  const Json args = ParseWindowArgs(arguments);
  const std::optional<std::string> type = WindowTypeOf(args);
  if (!IsKnownWindowType(type)) return nullptr;
  std::optional<PeerInfo> peer = PeerOf(args);
  if (!peer) return nullptr;
  // A missing user is accepted, one of another type is not. The contains test must come first,
  // because args is const and reading an absent key cannot add it.
  if (*type == kSshWindow && args.contains("user") && !args["user"].is_string()) return nullptr;
  std::string host;
  if (*type == kDeskWindow) {
    host = DeskHostOf(args, *peer);
    const auto token_it = args.find("authToken");
    if (token_it != args.end() && token_it->is_string() && !token_it->get<std::string>().empty()) {
      // Set before the engine is created, so that requests made by the new page already carry the
      // token. A null or empty token leaves the client as it was.
      services::AppServices::of(token).api().setToken(token_it->get<std::string>());
    }
  }
  return new ChildWindowEngine(windows, hub, token, *type, *peer, std::move(host), std::move(textures),
                               std::move(openSystemClient));
}

}  // namespace velmora::window
