/*
 * Puts an icon with a menu in the system tray and keeps its tool tip on the engine's state.
 * AppTray fills and shows the backend once, then registers a status sink with the core; documents
 * that carry a state replace the tool tip. The sink holds a weak reference to a shared cell rather
 * than the tray itself, so a document that arrives after destruction is dropped.
 */
#include "host/runner/tray.h"

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QSystemTrayIcon>

#include <optional>
#include <utility>

#include "host/halvern/halvern_plugin.h"

namespace velmora::runner {
namespace {

QString ToolTip(const QString& state) { return QStringLiteral("Velmora: ") + state; }

// Drawn, so the icon needs no file beside the program.
QIcon AppIcon() {
  QPixmap pm(64, 64);
  pm.fill(Qt::transparent);
  QPainter p(&pm);
  p.setRenderHint(QPainter::Antialiasing);
  p.setBrush(QColor(0x2f, 0x6f, 0xeb));
  p.setPen(Qt::NoPen);
  // 56 pixels from offset 4 leave a margin of 4 on every side of the 64-pixel square.
  p.drawEllipse(4, 4, 56, 56);
  return QIcon(pm);
}

class SystemTray final : public TrayBackend {
 public:
  SystemTray() {
    icon_.setIcon(AppIcon());
    icon_.setContextMenu(&menu_);
    QObject::connect(&icon_, &QSystemTrayIcon::activated, [this](QSystemTrayIcon::ActivationReason why) {
      if (why == QSystemTrayIcon::Trigger && on_click_) on_click_();
    });
  }
  void SetToolTip(const QString& text) override { icon_.setToolTip(text); }
  void SetEntries(std::vector<TrayEntry> entries) override {
    menu_.clear();
    Fill(menu_, entries);
  }
  void Show() override { icon_.show(); }
  bool SetIcon(const QIcon& icon) override {
    if (icon.isNull()) return false;
    icon_.setIcon(icon);
    return true;
  }
  void Hide() override { icon_.hide(); }
  void SetOnClick(std::function<void()> on_click) override { on_click_ = std::move(on_click); }

 private:
  static void Fill(QMenu& menu, std::vector<TrayEntry>& entries) {
    for (TrayEntry& e : entries) {
      // The first match wins: a separator ignores its other fields, and an entry with children
      // ignores its own action and enabled flag.
      if (e.separator) {
        menu.addSeparator();
      } else if (!e.children.empty()) {
        Fill(*menu.addMenu(e.label), e.children);
      } else {
        QAction* a = menu.addAction(e.label);
        a->setEnabled(e.enabled);
        // Moving the callback out is why the entries are taken by non-const reference; an entry
        // without one stays visible but does nothing.
        if (e.action) QObject::connect(a, &QAction::triggered, [fn = std::move(e.action)] { fn(); });
      }
    }
  }

  std::function<void()> on_click_;
  QMenu menu_;
  // Declared after menu_, so it is destroyed first: the icon points to the menu without owning it.
  QSystemTrayIcon icon_;
};

}  // namespace

std::unique_ptr<TrayBackend> NewSystemTray() { return std::make_unique<SystemTray>(); }

AppTray::AppTray(TrayBackend& backend, std::shared_ptr<core::EmbeddedQvCore> core, Actions actions)
    : backend_(backend), core_(std::move(core)), self_(std::make_shared<AppTray*>(this)) {
  backend_.SetToolTip(ToolTip(QStringLiteral("Stopped")));
  backend_.SetEntries({{QStringLiteral("Show Velmora"), std::move(actions.show)},
                       {QStringLiteral("Quit Velmora"), std::move(actions.quit)}});
  backend_.Show();
  // Status documents reach the sinks on the GUI thread.
  std::weak_ptr<AppTray*> weak = self_;
  core_->SetSinks(
      0, this,
      [weak](const std::string& doc) {
        if (auto self = weak.lock(); self && *self) (*self)->OnStatus(doc);
      },
      [](const std::string&) {});
}

AppTray::~AppTray() {
  core_->RemoveSinks(0, this);
  *self_ = nullptr;
}

void AppTray::OnStatus(const std::string& doc) {
  // A document without a state leaves the last tool tip in place.
  if (std::optional<std::string> state = core::ExtractJSONString(doc, "state")) {
    backend_.SetToolTip(ToolTip(QString::fromStdString(*state)));
  }
}

}  // namespace velmora::runner
