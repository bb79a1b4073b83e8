/*
 * Shows the app's name above the engine's state and updates the state label from the window's
 * event channel. The constructor subscribes with a callback that uses this widget, so the
 * destructor cancels the subscription if the window still exists.
 */
#include "host/runner/placeholder_root.h"

#include <QFont>
#include <QVBoxLayout>

#include <optional>
#include <string>

#include "host/halvern/halvern_plugin.h"

namespace velmora::runner {

PlaceholderRoot::PlaceholderRoot(channel::Window& window, QWidget* parent)
    : QWidget(parent), window_(window.weak_from_this()), state_(new QLabel(QStringLiteral("Stopped"), this)) {
  auto* name = new QLabel(QStringLiteral("Velmora"), this);
  QFont big = name->font();
  big.setPointSize(big.pointSize() * 2);
  big.setBold(true);
  name->setFont(big);
  state_->setObjectName(QStringLiteral("engineState"));
  auto* layout = new QVBoxLayout(this);
  layout->addStretch();
  layout->addWidget(name, 0, Qt::AlignHCenter);
  layout->addWidget(state_, 0, Qt::AlignHCenter);
  layout->addStretch();
  // Listening sends the current status at once, then every change.
  window.Listen(core::kEventChannel, {}, [this](const channel::Value& event) {
    const std::string* doc = event.As<std::string>();
    // An event that is not text, or a text without a state, leaves the label showing the last
    // known state.
    if (doc == nullptr) return;
    if (std::optional<std::string> state = core::ExtractJSONString(*doc, "state")) {
      state_->setText(QString::fromStdString(*state));
    }
  });
}

PlaceholderRoot::~PlaceholderRoot() {
  if (auto w = window_.lock()) w->Cancel(core::kEventChannel, {});
}

}  // namespace velmora::runner
