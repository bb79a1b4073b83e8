#include "app/ui/terminal/mesh_exec_guide.h"

#include <QDesktopServices>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>
#include <array>

#include "app/l10n/app_localizations.h"
#include "app/l10n/toolkit_labels.h"
#include "app/ui/kit/app_style.h"
#include "app/ui/kit/icons.h"
#include "app/ui/kit/notice_host.h"

namespace velmora::terminal {
namespace {

QString Lower(std::string_view s) { return QString::fromUtf8(s.data(), static_cast<qsizetype>(s.size())).toLower(); }

const char* OsName(TargetOs os) {
  switch (os) {
    case TargetOs::kWindows:
      return "Windows";
    case TargetOs::kMacos:
      return "macOS";
    case TargetOs::kLinux:
      return "Linux";
    case TargetOs::kOther:
      break;
  }
  return "";
}

kit::Icon OsIcon(TargetOs os) {
  switch (os) {
    case TargetOs::kWindows:
      return kit::Icon::kDesktopWindows;
    case TargetOs::kMacos:
      return kit::Icon::kLaptopMac;
    default:
      return kit::Icon::kTerminal;
  }
}

QLabel* IconLabel(kit::Icon icon, QRgb color, int size) {
  auto* label = new QLabel;
  label->setPixmap(kit::IconPixmap(icon, QColor(color), size));
  label->setFixedSize(size, size);
  return label;
}

}  // namespace

bool isMeshExecUnreachable(std::string_view error) {
  const QString text = Lower(error);
  if (!text.contains("dial")) return false;
  static constexpr std::array<const char*, 5> kSigns = {"refused", "timeout", "timed out", "unreachable", "no route"};
  for (const char* sign : kSigns) {
    if (text.contains(sign)) return true;
  }
  return false;
}

TargetOs targetOsOf(std::string_view os) {
  const QString text = Lower(os);
  if (text == "windows") return TargetOs::kWindows;
  if (text == "macos" || text == "darwin") return TargetOs::kMacos;
  if (text == "linux") return TargetOs::kLinux;
  return TargetOs::kOther;
}

QString meshExecDownloadUrl() { return QStringLiteral(VELMORA_DOWNLOAD_URL); }

MeshExecGuideDialog::MeshExecGuideDialog(const bridge::PeerInfo& peer, QWidget* parent) : QDialog(parent) {
  setObjectName("mesh-exec-guide");
  const l10n::AppLocalizations* texts = parent ? l10n::AppLocalizations::of(parent) : nullptr;
  const kit::ThemeRoles& roles = kit::CurrentRoles();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(24, 24, 24, 24);
  column->setSpacing(16);
  column->addWidget(IconLabel(kit::Icon::kTerminal, roles.primary, 32), 0, Qt::AlignHCenter);
  auto* title = new QLabel(texts ? texts->meshExecGuideTitle() : QString());
  title->setObjectName("mesh-exec-guide-title");
  title->setWordWrap(true);
  title->setAlignment(Qt::AlignHCenter);
  QFont title_font = title->font();
  title_font.setPixelSize(22);
  title->setFont(title_font);
  column->addWidget(title);

  auto* content = new QWidget;
  content->setMaximumWidth(460);
  auto* body = new QVBoxLayout(content);
  body->setContentsMargins(0, 0, 0, 0);
  body->setSpacing(12);
  auto* intro = new QLabel(texts ? texts->meshExecGuideBody(QString::fromStdString(peer.displayName())) : QString());
  intro->setWordWrap(true);
  intro->setProperty(kit::kColorProperty, "onSurfaceVariant");
  body->addWidget(intro);
  body->addWidget(NewStep(1, texts ? texts->meshExecGuideStepInstall() : QString()));
  body->addWidget(NewStep(2, texts ? texts->meshExecGuideStepEnable() : QString()));
  if (const TargetOs os = targetOsOf(peer.os); os != TargetOs::kOther) body->addWidget(NewDownloadTile(os));
  auto* scroll = new QScrollArea;
  scroll->setWidget(content);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  column->addWidget(scroll, 1);

  const QString locale = texts ? texts->localeName() : QString("en");
  dismiss_ = new QPushButton(l10n::ToolkitLabelText(locale, l10n::ToolkitLabel::kClose, "Close"));
  dismiss_->setProperty(kit::kKindProperty, "text");
  try_again_ = new QPushButton(texts ? texts->actionTryAgain() : QString("Try again"));
  try_again_->setProperty(kit::kKindProperty, "filled");
  try_again_->setDefault(true);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(dismiss_);
  buttons->addWidget(try_again_);
  column->addLayout(buttons);
  connect(dismiss_, &QPushButton::clicked, this, &QDialog::reject);
  connect(try_again_, &QPushButton::clicked, this, &QDialog::accept);
  resize(508, sizeHint().height());
}

QWidget* MeshExecGuideDialog::NewStep(int number, const QString& text) {
  const kit::ThemeRoles& roles = kit::CurrentRoles();
  auto* step = new QWidget;
  auto* row = new QHBoxLayout(step);
  row->setContentsMargins(0, 0, 0, 0);
  row->setSpacing(10);
  auto* badge = new QLabel(QString::number(number));
  badge->setFixedSize(20, 20);
  badge->setAlignment(Qt::AlignCenter);
  QColor tint(roles.primary);
  tint.setAlphaF(0.12);
  badge->setStyleSheet(QString("background: %1; color: %2; border-radius: 10px; font-weight: 600; font-size: 11px;")
                           .arg(tint.name(QColor::HexArgb), QColor(roles.primary).name()));
  row->addWidget(badge, 0, Qt::AlignTop);
  auto* label = new QLabel(text);
  label->setWordWrap(true);
  row->addWidget(label, 1);
  return step;
}

QWidget* MeshExecGuideDialog::NewDownloadTile(TargetOs os) {
  const kit::ThemeRoles& roles = kit::CurrentRoles();
  const l10n::AppLocalizations* texts = parentWidget() ? l10n::AppLocalizations::of(parentWidget()) : nullptr;
  const QString name = OsName(os);
  auto* tile = new QFrame;
  tile->setObjectName("mesh-exec-download");
  tile->setStyleSheet(QString("#mesh-exec-download { border: 1px solid %1; border-radius: 12px; }")
                          .arg(QColor(roles.outlineVariant).name()));
  auto* column = new QVBoxLayout(tile);
  column->setContentsMargins(12, 12, 12, 8);
  auto* row = new QHBoxLayout;
  row->addWidget(IconLabel(OsIcon(os), roles.onSurfaceVariant, 20));
  auto* hint = new QLabel(texts ? texts->meshExecGuideDownloadHint(name) : QString());
  hint->setWordWrap(true);
  row->addWidget(hint, 1);
  column->addLayout(row);
  // Linux installs come from the project's own build, not a download.
  if (os == TargetOs::kLinux) {
    auto* build = new QLabel(texts ? texts->meshExecGuideLinuxBuild() : QString());
    build->setObjectName("mesh-exec-linux-build");
    build->setWordWrap(true);
    build->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(build);
    return tile;
  }
  download_ = new QPushButton(kit::IconPixmap(kit::Icon::kOpenInBrowser, QColor(roles.primary), 18),
                              texts ? texts->meshExecGuideDownloadAction(name) : name);
  download_->setProperty(kit::kKindProperty, "text");
  column->addWidget(download_, 0, Qt::AlignRight);
  connect(download_, &QPushButton::clicked, tile, [tile] {
    const QString url = meshExecDownloadUrl();
    if (QDesktopServices::openUrl(QUrl(url))) return;
    const l10n::AppLocalizations* t = l10n::AppLocalizations::of(tile);
    kit::showErrorSnackBar(tile, t ? t->meshExecGuideOpenFailed(url) : url);
  });
  return tile;
}

void showMeshExecSetupGuide(QWidget* parent, const bridge::PeerInfo& peer, std::function<void(bool)> done) {
  auto* dialog = new MeshExecGuideDialog(peer, parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  QObject::connect(dialog, &QDialog::finished, dialog,
                   [done = std::move(done)](int result) { done(result == QDialog::Accepted); });
  dialog->open();
}

}  // namespace velmora::terminal
