/*
 * Builds the two RDP dialogs on a common frame and reports how each ended through a Pending. Each
 * show function fills the frame's body, wires its buttons, opens the dialog and returns at once,
 * before the user has answered. Closing deletes the dialog, and its destroyed signal completes the
 * Pending on routes that no button handles, so a caller is not left waiting after a dismissal.
 */
#include "app/ui/remote_desktop/rdp_dialogs.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/l10n/app_localizations.h"
#include "app/l10n/window_localizations.h"
#include "app/ui/kit/icons.h"
#include "app/util/file_actions.h"

namespace velmora::remote_desktop {
namespace {

using kit::Icon;

constexpr int kBodyMaxWidth = 460;

QLabel* IconLabel(Icon icon, int size, const QColor& color, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setPixmap(kit::IconPixmap(icon, color, size));
  label->setFixedSize(size, size);
  return label;
}

// Small text is scaled from the label's own font, so 10 pt becomes 8.8 pt and a larger desktop
// font stays larger here too.
QLabel* TextLabel(const QString& text, QWidget* parent, bool small = false) {
  auto* label = new QLabel(text, parent);
  label->setWordWrap(true);
  if (small) {
    QFont f = label->font();
    f.setPointSizeF(f.pointSizeF() * 0.88);
    label->setFont(f);
  }
  return label;
}

// A dialog with a large icon, a title, a scrolling body and a button row.
struct Frame {
  // Plain pointers into one widget tree: the dialog owns the body and the buttons, and none of the
  // three may be used once it is deleted.
  QDialog* dialog;
  QVBoxLayout* body;
  QHBoxLayout* buttons;
};

// The body and button row come back empty for the caller to fill. Without a context the dialog has
// no parent.
Frame NewFrame(QWidget* context, const char* name, Icon icon, const QString& title) {
  auto* dialog = new QDialog(context ? context->window() : nullptr);
  dialog->setObjectName(QString::fromLatin1(name));
  // Both dialogs depend on this: without the deletion on close, destroyed would not fire and a
  // dismissed dialog would leave its Pending open.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(title);
  const QColor primary = dialog->palette().color(QPalette::Highlight);
  auto* column = new QVBoxLayout(dialog);
  column->addWidget(IconLabel(icon, 32, primary, dialog), 0, Qt::AlignHCenter);
  auto* heading = new QLabel(title, dialog);
  heading->setObjectName(QStringLiteral("rdpDialogTitle"));
  QFont f = heading->font();
  f.setPointSizeF(f.pointSizeF() * 1.3);
  heading->setFont(f);
  heading->setWordWrap(true);
  column->addWidget(heading);
  auto* scroll = new QScrollArea(dialog);
  scroll->setFrameShape(QFrame::NoFrame);
  // The content follows the width of the scroll area, which lets the labels wrap instead of
  // running out sideways.
  scroll->setWidgetResizable(true);
  scroll->setMaximumWidth(kBodyMaxWidth);
  auto* content = new QWidget(scroll);
  auto* body = new QVBoxLayout(content);
  body->setContentsMargins(0, 0, 0, 0);
  scroll->setWidget(content);
  column->addWidget(scroll, 1);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch(1);
  column->addLayout(buttons);
  // 460 + 40 = 500 pixels wide, which leaves room around the body at its widest.
  dialog->resize(kBodyMaxWidth + 40, dialog->sizeHint().height());
  return {dialog, body, buttons};
}

// Buttons line up from left to right in the order of the calls, pushed to the right edge by the
// frame's stretch. The filled one becomes the default, which Enter presses unless another button
// has the focus.
QPushButton* AddButton(Frame& f, const char* name, const QString& text, bool filled) {
  auto* button = new QPushButton(text, f.dialog);
  button->setObjectName(QString::fromLatin1(name));
  button->setFlat(!filled);
  button->setDefault(filled);
  f.buttons->addWidget(button);
  return button;
}

}  // namespace

// The fallback also serves a null widget. The static pointer keeps the English texts alive, so the
// returned reference does not dangle after the call.
const l10n::AppLocalizations& remoteDesktopTexts(const QWidget* w) {
  if (const l10n::AppLocalizations* t = w ? l10n::AppLocalizations::of(w) : nullptr) return *t;
  static const std::shared_ptr<const l10n::AppLocalizations> english =
      l10n::resolveLocalizations(l10n::AppLocale{QStringLiteral("en"), std::nullopt, std::nullopt});
  return *english;
}

util::Pending<std::optional<bool>> showRdpEnableGuide(QWidget* context, const QString& peerName) {
  const l10n::AppLocalizations& t = remoteDesktopTexts(context);
  Frame f = NewFrame(context, "rdpGuideDialog", Icon::kDesktopWindows, t.rdpGuideTitle(peerName));
  f.body->addWidget(TextLabel(t.rdpGuideIntro(), f.dialog));
  const QColor muted = f.dialog->palette().color(QPalette::PlaceholderText);
  const std::pair<Icon, QString> steps[] = {{Icon::kToggleOn, t.rdpGuideStepEnable()},
                                            {Icon::kStar, t.rdpGuideStepEdition()},
                                            {Icon::kWifi, t.rdpGuideStepNetwork()},
                                            {Icon::kLock, t.rdpGuideStepCredentials()}};
  for (const auto& [icon, text] : steps) {
    auto* row = new QHBoxLayout();
    row->addWidget(IconLabel(icon, 18, muted, f.dialog), 0, Qt::AlignTop);
    row->addWidget(TextLabel(text, f.dialog), 1);
    f.body->addLayout(row);
  }
  f.body->addWidget(TextLabel(t.rdpGuideCaveat(), f.dialog, true));
  f.body->addStretch(1);
  QPushButton* cancel = AddButton(f, "rdpGuideCancel", t.actionCancel(), false);
  QPushButton* connect = AddButton(f, "rdpGuideConnect", t.actionConnect(), true);
  connect->setIcon(kit::MakeIcon(Icon::kLogout, connect->palette().color(QPalette::ButtonText), 18));
  // Each handler below keeps its own copy, because this function has returned long before a button
  // is pressed.
  util::Completer<std::optional<bool>> answer;
  QDialog* dialog = f.dialog;
  // The answer is given before the dialog closes, so the empty one sent on destruction comes
  // second and goes unseen. The connect button keeps the same order.
  QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog, answer] {
    answer(std::optional<bool>(false));
    dialog->close();
  });
  QObject::connect(connect, &QPushButton::clicked, dialog, [dialog, answer] {
    answer(std::optional<bool>(true));
    dialog->close();
  });
  // Escape and the window's close button have no handler of their own and end up here, as does the
  // parent window being destroyed with the dialog still open.
  QObject::connect(dialog, &QObject::destroyed, [answer] { answer(std::optional<bool>()); });
  dialog->open();
  return answer.pending();
}

util::Pending<util::Unit> showRdpBookmarkHint(QWidget* context, int localPort) {
  const l10n::AppLocalizations& t = remoteDesktopTexts(context);
  Frame f = NewFrame(context, "rdpBookmarkHintDialog", Icon::kStar, t.rdpBookmarkHintTitle());
  f.body->addWidget(TextLabel(t.rdpBookmarkHintBody(), f.dialog));
  const QString address = QStringLiteral("127.0.0.1:%1").arg(localPort);
  auto* shown = new QLabel(address, f.dialog);
  shown->setObjectName(QStringLiteral("rdpBookmarkHintAddress"));
  shown->setTextInteractionFlags(Qt::TextSelectableByMouse);
  // The style hint picks another fixed-width font where no family has this name.
  QFont mono(QStringLiteral("monospace"));
  mono.setStyleHint(QFont::Monospace);
  mono.setWeight(QFont::DemiBold);
  shown->setFont(mono);
  f.body->addWidget(shown);
  f.body->addWidget(TextLabel(t.rdpBookmarkHintCaveat(), f.dialog, true));
  f.body->addStretch(1);
  QPushButton* copy = AddButton(f, "rdpBookmarkHintCopy", t.rdpBookmarkHintCopyAddress(), false);
  copy->setIcon(kit::MakeIcon(Icon::kContentCopy, copy->palette().color(QPalette::ButtonText), 18));
  QPushButton* gotIt = AddButton(f, "rdpBookmarkHintGotIt", t.actionGotIt(), true);
  util::Completer<util::Unit> closed;
  QDialog* dialog = f.dialog;
  // Copying closes the hint as well, so it counts as having been read. The address is captured by
  // value since the local one is gone by then.
  QObject::connect(copy, &QPushButton::clicked, dialog, [dialog, address] {
    util::copyToClipboard(address);
    dialog->close();
  });
  QObject::connect(gotIt, &QPushButton::clicked, dialog, &QDialog::close);
  // The only place that completes the Pending: both buttons merely close the dialog, so every way
  // out is reported alike and once.
  QObject::connect(dialog, &QObject::destroyed, [closed] { closed(util::Unit()); });
  dialog->open();
  return closed.pending();
}

}  // namespace velmora::remote_desktop
