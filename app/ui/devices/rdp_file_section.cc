/*
 * Draws a card from two remembered facts, the path the launcher gives for the peer's file and
 * whether that file is on disk. The constructor, the timer and the end of an export each read both
 * again, and Rebuild then replaces the card's whole content to match. The exporting flag sits
 * beside them and blocks a second export. Revealing the file is a free function, so it works
 * without a section.
 */
#include "app/ui/devices/rdp_file_section.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <system_error>

#include "app/ui/devices/device_parts.h"
#include "app/ui/kit/card_section.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/text_theme.h"

namespace velmora::devices {
namespace {

using halvern::Result;
using util::Pending;
using util::Unit;

QPushButton* Button(const QString& text, kit::Icon icon, const char* name, QWidget* parent) {
  auto* b = new QPushButton(text, parent);
  b->setObjectName(name);
  b->setIcon(kit::MakeIcon(icon, b->palette().color(QPalette::ButtonText), 18));
  return b;
}

// The error_code overload keeps a file system error from throwing; it counts as a missing file, as
// does an empty optional. A true result therefore means that the optional holds a path.
bool Exists(const std::optional<std::filesystem::path>& file) {
  std::error_code ec;
  return file && std::filesystem::exists(*file, ec);
}

}  // namespace

// The answer may come after the widget is gone, so context is held by a QPointer and the notice is
// skipped once it is null. The log and the texts are captured by reference and have to outlive the
// answer.
Pending<Unit> revealRdpFile(QWidget* context, const DevicesContext& c, const std::filesystem::path& file) {
  QPointer<QWidget> ctx(context);
  const util::Logger& log = c.log;
  const l10n::AppLocalizations& t = c.texts;
  return c.windows.revealInFileManager(Q(file.string())).Then([ctx, &log, &t](const Result<bool>& shown) {
    if (shown.ok() && *shown) return;
    // There are two ways to fail: an error, or a successful call that answers false. The second
    // has no message of its own, so one is supplied for the log and the notice.
    const std::string error = shown.ok() ? std::string("no file manager answered") : shown.error().Message();
    log.Warning("rdp: reveal-in-file-manager failed: " + error);
    if (ctx) kit::showInfoSnackBar(ctx, t.detailCantOpenFileManager(Q(error)));
  });
}

RdpFileSection::RdpFileSection(const DevicesContext& c, bridge::PeerInfo peer, remote_desktop::RemoteDesktopKind kind,
                               QWidget* parent)
    : QFrame(parent), c_(c), peer_(std::move(peer)), kind_(std::move(kind)) {
  setObjectName("detail.rdpFile");
  column_ = new QVBoxLayout(this);
  column_->setContentsMargins(0, 0, 0, 0);
  file_ = c_.remoteDesktop.rdpFileForPeer(peer_);
  fileExists_ = Exists(file_);
  Rebuild();
  ArmCheck();
}

// The timer's callback captures this, so it must not fire after destruction.
RdpFileSection::~RdpFileSection() { c_.clock.Cancel(checkTimer_); }

// After fires once, so the callback arms the next check itself. checkTimer_ thus holds the id of
// the check still to come, which is the one the destructor has to cancel.
void RdpFileSection::ArmCheck() {
  checkTimer_ = c_.clock.After(kCheckInterval, [this] {
    Refresh();
    ArmCheck();
  });
}

void RdpFileSection::Refresh() {
  const std::optional<std::filesystem::path> file = c_.remoteDesktop.rdpFileForPeer(peer_);
  const bool exists = Exists(file);
  // Without this early return the card would be torn down and rebuilt at every check, even under
  // the user's pointer.
  if (file == file_ && exists == fileExists_) return;
  file_ = file;
  fileExists_ = exists;
  Rebuild();
}

void RdpFileSection::Rebuild() {
  const l10n::AppLocalizations& t = c_.texts;
  delete content_;
  auto* body = new QWidget;
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(12, 4, 12, 12);
  column->setSpacing(10);
  // file_ can be dereferenced here because fileExists_ is set from Exists(), which is false for an
  // empty optional.
  const QString description = fileExists_ ? t.detailRdpFileDescription(Q(file_->filename().string()))
                                          : t.detailRdpGenDescription(Q(peer_.displayName()));
  QLabel* text = kit::NewTextLabel(description, *kit::AppTextTheme().bodySmall, kit::kOnSurfaceVariant);
  text->setObjectName("rdp.description");
  text->setWordWrap(true);
  column->addWidget(text);
  auto* buttons = new QHBoxLayout;
  buttons->setSpacing(8);
  if (fileExists_) {
    QPushButton* reveal = Button(t.detailShowInFinder(), kit::Icon::kFolder, "rdp.reveal", body);
    connect(reveal, &QPushButton::clicked, this, [this] {
      if (file_) revealRdpFile(this, c_, *file_);
    });
    QPushButton* import = Button(t.rdpImportButtonMac(), kit::Icon::kFileDownload, "rdp.import", body);
    connect(import, &QPushButton::clicked, this, [this] {
      if (file_ && !c_.remoteDesktop.importRdpFile(*file_)) showImportGuide();
    });
    buttons->addWidget(reveal);
    buttons->addWidget(import);
  } else {
    QPushButton* exportButton =
        Button(exporting_ ? t.detailGenerating() : t.detailExportRdp(), kit::Icon::kFileDownload, "rdp.export", body);
    exportButton->setEnabled(!exporting_);
    connect(exportButton, &QPushButton::clicked, this, [this] { exportRdpFile(); });
    buttons->addWidget(exportButton);
  }
  buttons->addStretch(1);
  column->addLayout(buttons);
  content_ = new kit::CardSection({t.detailRdpFileSection(), std::nullopt, nullptr, body, QMargins(4, 4, 4, 4)});
  column_->addWidget(content_);
}

Pending<Unit> RdpFileSection::exportRdpFile() {
  if (exporting_) return Pending<Unit>::Ready(Unit());
  exporting_ = true;
  Rebuild();
  // The result is not looked at; the path and the disk decide. If an export fails and leaves no
  // file, the card simply offers the export again.
  return c_.remoteDesktop.exportRdpFile(this, kind_, peer_).Then(this, [this](const Result<bool>&) {
    exporting_ = false;
    file_ = c_.remoteDesktop.rdpFileForPeer(peer_);
    fileExists_ = Exists(file_);
    Rebuild();
  });
}

void RdpFileSection::showImportGuide() {
  if (!file_) return;
  const l10n::AppLocalizations& t = c_.texts;
  // The window is the parent, not this section, so an open guide does not vanish when the section
  // is destroyed.
  auto* dialog = new QDialog(window());
  dialog->setObjectName("rdpImportDialog");
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowTitle(t.rdpImportTitleMac());
  auto* column = new QVBoxLayout(dialog);
  column->addWidget(NewGlyph(kit::Icon::kFileDownload, dialog->palette().color(QPalette::Highlight), 32), 0,
                    Qt::AlignHCenter);
  for (const QString& line : {t.rdpImportTitleMac(), t.rdpImportBodyMac()}) {
    auto* label = new QLabel(line, dialog);
    label->setWordWrap(true);
    label->setMaximumWidth(460);
    column->addWidget(label);
  }
  auto* path = new QLabel(Q(file_->string()), dialog);
  path->setObjectName("rdpImportPath");
  path->setTextInteractionFlags(Qt::TextSelectableByMouse);
  QFont mono(QStringLiteral("monospace"));
  mono.setStyleHint(QFont::Monospace);
  path->setFont(mono);
  column->addWidget(path);
  column->addWidget(new QLabel(t.rdpImportCaveat(), dialog));
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  QPushButton* reveal = Button(t.rdpImportRevealButton(), kit::Icon::kFolder, "rdpImportReveal", dialog);
  reveal->setFlat(true);
  auto* gotIt = new QPushButton(t.actionGotIt(), dialog);
  gotIt->setObjectName("rdpImportGotIt");
  gotIt->setDefault(true);
  buttons->addWidget(reveal);
  buttons->addWidget(gotIt);
  column->addLayout(buttons);
  // A copy, because a check can change file_ while the guide is open. The button then still
  // reveals the path that the dialog shows.
  const std::filesystem::path file = *file_;
  // The section is the context object since the lambda uses its members; Qt drops the connection
  // when the section goes. The other button is tied to the dialog alone and keeps working.
  connect(reveal, &QPushButton::clicked, this, [this, dialog, file] {
    dialog->close();
    revealRdpFile(this, c_, file);
  });
  connect(gotIt, &QPushButton::clicked, dialog, &QDialog::close);
  dialog->open();
}

}  // namespace velmora::devices
