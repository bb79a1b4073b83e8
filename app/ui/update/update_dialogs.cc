#include "app/ui/update/update_dialogs.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QPointer>

#include "app/l10n/app_localizations.h"
#include "app/ui/kit/app_style.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/text_theme.h"

namespace velmora::update {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// The notes in the language of the window's texts ("de", "zh", "pt").
QString Notes(const QWidget* w, const UpdateController& c) {
  if (!c.manifest()) return {};
  const l10n::AppLocalizations* texts = l10n::AppLocalizations::of(w);
  const QString locale = texts ? texts->localeName() : QString("en");
  return Q(c.manifest()->localizedNotes(locale.section('-', 0, 0).section('_', 0, 0).toStdString()));
}

// The dialogs' one column, at their width and margins.
QVBoxLayout* DialogColumn(QDialog* dialog) {
  dialog->setMinimumWidth(320);
  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(24, 24, 24, 20);
  column->setSpacing(0);
  return column;
}

}  // namespace

NewVersionDialog::NewVersionDialog(QWidget* parent, UpdateController& c, state::AppPrefs& prefs, bool manual)
    : QDialog(parent) {
  const l10n::AppLocalizations& t = *l10n::AppLocalizations::of(parent);
  const kit::TextTheme text = kit::AppTextTheme();
  const QString offered = Q(c.offeredVersion());
  setWindowTitle(t.updateNewVersion(offered));
  QVBoxLayout* column = DialogColumn(this);
  column->addWidget(kit::NewTextLabel(t.updateNewVersion(offered), *text.titleLarge, kit::kOnSurface));
  column->addSpacing(16);
  const bool mandatory = c.isMandatory();
  if (mandatory) {
    column->addWidget(kit::NewTextLabel(t.updateMandatory(), *text.bodyMedium, kit::kErrorColor));
    column->addSpacing(12);
  }
  column->addWidget(kit::NewTextLabel(t.updateCurrentVersion() + ": " + kAppVersion, *text.bodyMedium,
                                      kit::kOnSurfaceVariant));
  if (const QString notes = Notes(parent, c); !notes.isEmpty()) {
    column->addSpacing(12);
    QLabel* n = kit::NewTextLabel(notes, *text.bodyMedium, kit::kOnSurface);
    n->setWordWrap(true);
    column->addWidget(n);
  }
  column->addSpacing(20);
  column->addStretch(1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  if (!mandatory && !manual) {
    skip_ = new QPushButton(t.updateSkip());
    buttons->addWidget(skip_);
    connect(skip_, &QPushButton::clicked, this, [this, &prefs, offered] {
      QPointer<NewVersionDialog> self(this);
      prefs.setUpdateIgnoredVersion(offered.toStdString()).Then(this, [self](auto) {
        if (self) self->done(QDialog::Rejected);
      });
    });
  }
  if (!mandatory) {
    later_ = new QPushButton(t.updateLater());
    buttons->addWidget(later_);
    connect(later_, &QPushButton::clicked, this, [this] { done(QDialog::Rejected); });
  }
  install_ = new QPushButton(t.updateInstallNow());
  install_->setProperty(kit::kKindProperty, "filled");
  install_->setDefault(true);
  buttons->addWidget(install_);
  connect(install_, &QPushButton::clicked, this, [this] { done(QDialog::Accepted); });
  column->addLayout(buttons);
}

util::Pending<bool> NewVersionDialog::Ask(QWidget* parent, UpdateController& c, state::AppPrefs& prefs, bool manual) {
  auto* dialog = new NewVersionDialog(parent, c, prefs, manual);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  util::Completer<bool> complete;
  connect(dialog, &QDialog::finished, dialog, [complete](int code) { complete(code == QDialog::Accepted); });
  dialog->open();
  return complete.pending();
}

ProgressDialog::ProgressDialog(QWidget* parent, UpdateController& c) : QDialog(parent), controller_(c) {
  const kit::TextTheme text = kit::AppTextTheme();
  QVBoxLayout* column = DialogColumn(this);
  title_ = kit::NewTextLabel("", *text.titleLarge, kit::kOnSurface);
  body_ = kit::NewTextLabel("", *text.bodyMedium, kit::kOnSurfaceVariant);
  body_->setWordWrap(true);
  bar_ = new QProgressBar;
  bar_->setTextVisible(false);
  bar_->setFixedHeight(4);
  hint_ = kit::NewTextLabel("", *text.bodySmall, kit::kOnSurfaceVariant);
  hint_->setWordWrap(true);
  column->addWidget(title_);
  column->addSpacing(16);
  column->addWidget(body_);
  column->addSpacing(12);
  column->addWidget(bar_);
  column->addSpacing(16);
  column->addWidget(hint_);
  column->addSpacing(20);
  column->addStretch(1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  later_ = new QPushButton;
  retry_ = new QPushButton;
  retry_->setProperty(kit::kKindProperty, "filled");
  buttons->addWidget(later_);
  buttons->addWidget(retry_);
  column->addLayout(buttons);
  connect(later_, &QPushButton::clicked, this, [this] {
    done(QDialog::Rejected);
    controller_.reset();
  });
  connect(retry_, &QPushButton::clicked, this, [this] { Start(); });
  listener_ = controller_.AddListener([this] { Rebuild(); });
}

ProgressDialog::~ProgressDialog() { controller_.RemoveListener(listener_); }

void ProgressDialog::Start() {
  QPointer<ProgressDialog> self(this);
  controller_.downloadAndStage().Then(this, [self](const halvern::Result<std::string>& staged) {
    if (self && staged.ok()) self->done(QDialog::Accepted);
  });
  Rebuild();
}

void ProgressDialog::Rebuild() {
  const l10n::AppLocalizations& t = *l10n::AppLocalizations::of(this);
  const bool failed = controller_.phase() == UpdatePhase::failed;
  const QString error = controller_.error() ? Q(*controller_.error()) : t.updateFailed();
  title_->setText(failed ? t.updateFailed() : t.updateNewVersion(Q(controller_.offeredVersion())));
  setWindowTitle(title_->text());
  body_->setText(failed ? error
                        : controller_.phase() == UpdatePhase::extracting ? t.updateExtracting() : t.updateDownloading());
  const bool determinate = controller_.phase() != UpdatePhase::extracting && controller_.progress() > 0;
  bar_->setVisible(!failed);
  bar_->setRange(0, determinate ? 1000 : 0);
  if (determinate) bar_->setValue(static_cast<int>(std::min(1.0, controller_.progress()) * 1000));
  hint_->setText(t.updateRestartHint());
  hint_->setVisible(!failed);
  later_->setText(t.updateLater());
  retry_->setText(t.updateInstallNow());
  later_->setVisible(failed);
  retry_->setVisible(failed);
}

util::Pending<util::Unit> ProgressDialog::Run(QWidget* parent, UpdateController& c) {
  auto* dialog = new ProgressDialog(parent, c);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  util::Completer<util::Unit> complete;
  connect(dialog, &QDialog::finished, dialog, [complete](int) { complete(util::Unit()); });
  dialog->open();
  dialog->Start();
  return complete.pending();
}

PackageManagerDialog::PackageManagerDialog(QWidget* parent) : QDialog(parent) {
  const l10n::AppLocalizations& t = *l10n::AppLocalizations::of(parent);
  const kit::TextTheme text = kit::AppTextTheme();
  setWindowTitle(t.updateCheck());
  QVBoxLayout* column = DialogColumn(this);
  column->addWidget(kit::NewTextLabel(t.updateCheck(), *text.titleLarge, kit::kOnSurface));
  column->addSpacing(16);
  body_ = kit::NewTextLabel(t.updateFromPackageManager(), *text.bodyMedium, kit::kOnSurface);
  body_->setWordWrap(true);
  column->addWidget(body_);
  column->addSpacing(12);
  column->addWidget(kit::NewTextLabel(t.updateCurrentVersion() + ": " + kAppVersion, *text.bodyMedium,
                                      kit::kOnSurfaceVariant));
  column->addSpacing(20);
  column->addStretch(1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  ok_ = new QPushButton(t.actionOk());
  ok_->setProperty(kit::kKindProperty, "filled");
  ok_->setDefault(true);
  buttons->addWidget(ok_);
  connect(ok_, &QPushButton::clicked, this, [this] { done(QDialog::Accepted); });
  column->addLayout(buttons);
}

util::Pending<util::Unit> PackageManagerDialog::Show(QWidget* parent) {
  auto* dialog = new PackageManagerDialog(parent);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  util::Completer<util::Unit> complete;
  connect(dialog, &QDialog::finished, dialog, [complete](int) { complete(util::Unit()); });
  dialog->open();
  return complete.pending();
}

}  // namespace velmora::update
