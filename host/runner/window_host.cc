/*
 * Builds and tears down the app's windows together with the channels that serve them. MakeWindow
 * opens the channels for a token, attaches plugin and dispatcher, then puts the root widget inside
 * a top-level one. A child's destruction signal leads to ChildClosed, which releases what is held
 * under its token; the main window is made in the constructor and ends with the host.
 */
#include "host/runner/window_host.h"

#include <QApplication>
#include <QVBoxLayout>

#include <utility>

#include "host/halvern/halvern_plugin.h"
#include "host/texture/texture_registry.h"
#include "host/runner/placeholder_root.h"

namespace velmora::runner {
namespace {

RootFactory& TheRootFactory() {
  // Never deleted, so it stays usable while other statics are destroyed.
  static RootFactory* const f = new RootFactory;
  return *f;
}

// Route management of the main window's status documents: none while the
// engine uses its userspace stack.
WindowHost::Options WithDefaults(WindowHost::Options o) {
  // Filled in once here, so the windows share one route manager.
  if (!o.seams.routes) o.seams.routes = std::make_shared<core::RouteManager>();
  return o;
}

}  // namespace

void SetRootFactory(RootFactory factory) { TheRootFactory() = std::move(factory); }

WindowHost::WindowHost(Options options) : opt_(WithDefaults(std::move(options))), channels_(opt_.main) {
  main_window_.reset(MakeWindow(0, /*main=*/true, ""));
}

WindowHost::~WindowHost() {
  // Each child's end reaches ChildClosed, which edits the map.
  std::map<int64_t, ChildWindow> children;
  // With the map emptied first, ChildClosed erases nothing from the one being walked.
  children.swap(children_);
  for (auto& entry : children) delete entry.second.widget.data();
  main_window_.reset();
  // The main window's content was built over these channels, so the widget goes first.
  channels_.Close(0);
}

QWidget* WindowHost::MakeWindow(int64_t token, bool main, const std::string& arguments) {
  channel::Window& w = channels_.Open(token);
  channel::Registrar& registrar = w.registrar(core::kRegistrarName);
  // Every window can show a remote desktop: its viewer textures live here.
  std::shared_ptr<texture::TextureRegistry> textures = texture::TextureRegistry::New(opt_.main);
  auto plugin = core::HalvernPlugin::Register(registrar, {opt_.core, opt_.main, opt_.lanes, opt_.seams.routes,
                                                          opt_.logf, textures});
  plugin->set_engine_token(token);
  core::DispatchDeps deps = opt_.seams;
  deps.core = opt_.core;
  deps.lanes = opt_.lanes;
  core::ServeMethodChannel(registrar, plugin, std::move(deps));
  if (main) ServeLaunchAtLogin(w.registrar(kLaunchAtLoginChannel), opt_.launch);

  auto* top = new QWidget;
  top->setWindowTitle(QStringLiteral("Velmora"));
  top->resize(900, 640);
  const RootFactory& factory = TheRootFactory();
  QWidget* root = factory ? factory({w, token, main, arguments, textures}) : nullptr;
  // Covers both no factory and a factory that answers null.
  if (root == nullptr) root = new PlaceholderRoot(w);
  auto* layout = new QVBoxLayout(top);
  layout->setContentsMargins(0, 0, 0, 0);
  // The layout makes top the parent of root, so deleting the window deletes its content.
  layout->addWidget(root);
  return top;
}

void WindowHost::ShowMain() {
  main_window_->show();
  main_window_->raise();
  main_window_->activateWindow();
}

int64_t WindowHost::OpenChild() {
  const int64_t token = CreateChild("");
  children_[token].widget->show();
  return token;
}

int64_t WindowHost::CreateChild(std::string arguments) {
  // Counts up from 1 and is not reused, so a stale token cannot reach a later window; 0 stays the
  // main one.
  const int64_t token = next_token_++;
  // Known before the content is made, so that a root asking for its own
  // definition finds it.
  children_[token] = {nullptr, arguments};
  QWidget* child = MakeWindow(token, /*main=*/false, arguments);
  // Closing deletes the child, and that fires the signal below; the main window is not given this
  // flag, so it merely hides.
  child->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(child, &QObject::destroyed, [this, token] { ChildClosed(token); });
  children_[token].widget = child;
  return token;
}

std::vector<WindowHost::Child> WindowHost::Children() const {
  std::vector<Child> out;
  for (const auto& [token, child] : children_) out.push_back({token, child.arguments});
  return out;
}

QWidget* WindowHost::WindowOf(int64_t token) const {
  if (token == 0) return main_window_.get();
  const auto it = children_.find(token);
  return it == children_.end() ? nullptr : it->second.widget.data();
}

void WindowHost::ChildClosed(int64_t token) {
  children_.erase(token);
  channels_.Close(token);
  opt_.lanes->CloseWindow(token);
  opt_.core->DetachEngineSink(token);
}

void WindowHost::RaiseIfNoneVisible() {
  for (QWidget* w : QApplication::topLevelWidgets()) {
    // A minimized window also counts as visible to Qt.
    if (w->isVisible()) return;
  }
  ShowMain();
}

}  // namespace velmora::runner
