/*
 * Turns the tunnel's state into labelled text rows, shows them in a panel that folds, and offers a
 * dialog to rename the device. `DetailRowsOf` gathers the rows that have something to say; a
 * caller hands them to `DetailsPanel::Set`, which redraws the list. The rename dialog is separate:
 * it returns at once, and its pending result completes after the dialog has closed and any new
 * name has been stored.
 */
#include "app/ui/connect/connect_details.h"

#include <QClipboard>
#include <QDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>
#include <optional>
#include <string>

#include "app/ui/kit/app_style.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/notice_host.h"
#include "app/ui/kit/text_theme.h"
#include "app/util/hostnames.h"

namespace velmora::connect {

// `m` and `h` are totals, so the smaller unit is taken as a remainder and anything finer is
// dropped. 93900 s is 26 hours, shown as 1 day and 2 hours; 3900 s is 65 minutes, shown as 1 hour
// and 5 minutes. Less than a minute, or a negative time, reads as just now.
QString uptimeLabel(std::chrono::seconds uptime, const l10n::AppLocalizations& t) {
  const auto m = std::chrono::duration_cast<std::chrono::minutes>(uptime).count();
  const auto h = std::chrono::duration_cast<std::chrono::hours>(uptime).count();
  const auto d = h / 24;
  if (m < 1) return t.justNow();
  if (d > 0) return t.uptimeDays(static_cast<int>(d), static_cast<int>(h % 24));
  if (h < 1) return t.uptimeMinutes(static_cast<int>(m));
  return t.uptimeHours(static_cast<int>(h), static_cast<int>(m % 60));
}

KeyExpiryUrgency keyExpiryUrgency(const QDateTime& expiry, const QDateTime& now) {
  // An invalid date, or one in year 1 or before, means that no expiry is set and not that the key
  // ran out long ago.
  if (!expiry.isValid() || expiry.date().year() <= 1) return KeyExpiryUrgency::none;
  const qint64 r = now.secsTo(expiry);
  // This test has to come first, because a negative `r` would also pass the two below. Whole units
  // are compared: 86399 s is 23 hours and urgent, 86400 s is 24 hours and soon, and 604800 s is 7
  // days and needs no warning. Exactly 0 is still urgent.
  if (r < 0) return KeyExpiryUrgency::expired;
  if (r / 3600 < 24) return KeyExpiryUrgency::urgent;
  if (r / 86400 < 7) return KeyExpiryUrgency::soon;
  return KeyExpiryUrgency::none;
}

// The rows appear in the order they are added here. A value that is not known adds no row, so the
// result may be empty, and the panel then disables its toggle.
std::vector<DetailRow> DetailRowsOf(const bridge::TunnelStatus& st, const bridge::SelfStatus& self,
                                    const std::optional<std::string>& exitNodeName,
                                    const l10n::AppLocalizations& t) {
  auto q = [](const std::string& v) { return QString::fromStdString(v); };
  std::vector<DetailRow> rows;
  if (!st.ipv4.empty()) rows.push_back({t.labelIpv4(), q(st.ipv4), true, true});
  if (!st.ipv6.empty()) rows.push_back({t.labelIpv6(), q(st.ipv6), true, true});
  // The name is shown only when both of its parts are known, so it never begins or ends with a
  // bare dot. "box" and "example.test" give "box.example.test".
  if (st.zividEZU && !st.hostname.empty() && !st.dnsSuffix.empty()) {
    rows.push_back({t.heroDetailDnsName(), q(st.hostname + "." + st.dnsSuffix), true});
  }
  if (exitNodeName) rows.push_back({t.heroDetailExitNode(), q(*exitNodeName)});
  if (!self.relay.empty()) rows.push_back({t.heroDetailRelay(), q(self.relay), true});
  if (self.uptime > std::chrono::seconds(0)) rows.push_back({t.heroDetailUptime(), uptimeLabel(self.uptime, t)});
  // A single route is shown itself; with more, only their number fits the row, so three routes
  // read as a count of 3.
  if (st.advertiseRoutes.size() == 1) {
    rows.push_back({t.heroDetailRoutes(), t.heroDetailRoutesOne(q(st.advertiseRoutes[0])), true});
  } else if (st.advertiseRoutes.size() > 1) {
    rows.push_back({t.heroDetailRoutes(), t.heroDetailRoutesMany(static_cast<int>(st.advertiseRoutes.size()))});
  }
  if (!st.proxyMode.empty() && !st.proxyAddr.empty()) {
    rows.push_back({t.heroDetailProxy(), q(st.proxyMode).toUpper() + QStringLiteral(" · ") + q(st.proxyAddr), true});
  }
  return rows;
}

// The toggle gets its label in `Render`, which first runs from `Set`, so a new panel needs one
// call to `Set` even when there are no rows.
DetailsPanel::DetailsPanel(const l10n::AppLocalizations& texts, QWidget* parent)
    : QWidget(parent), texts_(texts), toggle_(new QPushButton), box_(new QWidget) {
  setObjectName("detailsPanel");
  toggle_->setObjectName("detailsPanel.toggle");
  toggle_->setProperty(kit::kKindProperty, "text");
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(toggle_, 0, Qt::AlignLeft);
  boxLayout_ = new QVBoxLayout(box_);
  boxLayout_->setContentsMargins(4, 0, 4, 0);
  column->addWidget(box_);
  connect(toggle_, &QPushButton::clicked, this, [this] {
    expanded_ = !expanded_;
    Render();
  });
}

// Replaces all rows but leaves `expanded_` alone, so an update does not fold a panel the user has
// opened.
void DetailsPanel::Set(std::vector<DetailRow> rows) {
  rows_ = std::move(rows);
  Render();
}

void DetailsPanel::Render() {
  const kit::TextTheme text = kit::AppTextTheme();
  toggle_->setText(expanded_ ? texts_.heroHideDetails() : texts_.heroShowDetails());
  // With no rows there is nothing to open. `expanded_` is kept, so a panel that was open shows its
  // rows again when some arrive.
  toggle_->setEnabled(!rows_.empty());
  // The old rows go before the early return below, so a folded panel holds no row widgets.
  while (QLayoutItem* item = boxLayout_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  box_->setVisible(expanded_ && !rows_.empty());
  // `isVisibleTo` asks whether the box would show once the panel does. `isVisible` would be false
  // while the panel is still hidden, and rows set that early would not be built.
  if (!box_->isVisibleTo(this)) return;
  for (const DetailRow& row : rows_) {
    auto* line = new QPushButton;
    line->setObjectName("detailsPanel.row");
    line->setFlat(true);
    auto* column = new QVBoxLayout(line);
    column->setContentsMargins(6, 4, 6, 4);
    column->setSpacing(0);
    column->addWidget(kit::NewTextLabel(row.label, *text.labelSmall, kit::kOnSurfaceVariant));
    QLabel* value =
        kit::NewTextLabel(row.value, row.monospace ? kit::Monospaced(*text.bodyMedium) : *text.bodyMedium, kit::kOnSurface);
    value->setObjectName("detailsPanel.value");
    column->addWidget(value);
    // A push button sizes itself by its own text and icon, which are empty here, and not by the
    // layout inside it. Without this minimum the two labels would be cut off.
    line->setMinimumHeight(column->sizeHint().height());
    if (row.copies) {
      // The row is captured by value, since `rows_` may be replaced while the button exists.
      connect(line, &QPushButton::clicked, this, [this, row] {
        QGuiApplication::clipboard()->setText(row.value);
        kit::showCopiedSnackBar(this, row.label);
      });
    }
    boxLayout_->addWidget(line);
  }
}

// Returns while the dialog is still open. The handlers keep references to `prefs` and `t`, so both
// must outlive the dialog and the storing of the name; `context` may go earlier.
util::Pending<util::Unit> showDeviceNameEditorDialog(QWidget* context, state::AppPrefs& prefs,
                                                     const l10n::AppLocalizations& t) {
  const kit::TextTheme text = kit::AppTextTheme();
  const QString fallback = QString::fromStdString(util::defaultDeviceName());
  // Decides two things as the dialog opens: whether the field starts with the saved name or the
  // default one, and whether there is a reset button.
  const bool custom = prefs.customDeviceName().has_value();
  auto* dialog = new QDialog(context->window());
  dialog->setObjectName("deviceNameDialog");
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setWindowModality(Qt::WindowModal);
  dialog->setWindowTitle(t.deviceNameDialogTitle());
  auto* column = new QVBoxLayout(dialog);
  column->setContentsMargins(24, 24, 24, 20);
  column->setSpacing(8);
  column->addWidget(kit::NewTextLabel(t.deviceNameDialogTitle(), *text.titleLarge, kit::kOnSurface));
  auto* field = new QLineEdit(custom ? QString::fromStdString(*prefs.customDeviceName()) : fallback);
  field->setObjectName("deviceNameDialog.field");
  field->setPlaceholderText(fallback);
  column->addWidget(field);
  QLabel* helper = kit::NewTextLabel(t.deviceNameHelper(), *text.bodySmall, kit::kOnSurfaceVariant);
  helper->setObjectName("deviceNameDialog.helper");
  column->addWidget(helper);
  auto valid = [field] { return util::sanitizeHostname(field->text().toStdString()).has_value(); };
  // Validation follows typing from the first edit on.
  QObject::connect(field, &QLineEdit::textEdited, helper, [=, &t] {
    const bool ok = valid();
    helper->setText(ok ? t.deviceNameHelper() : t.deviceNameInvalid());
    helper->setStyleSheet(ok ? QString() : QStringLiteral("color: %1").arg(QColor(kit::CurrentRoles().error).name()));
  });

  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  // The result: none (closed), "" (reset) or the typed name.
  auto result = std::make_shared<std::optional<QString>>();
  if (custom) {
    auto* reset = new QPushButton(t.deviceNameReset());
    reset->setObjectName("deviceNameDialog.reset");
    reset->setProperty(kit::kKindProperty, "text");
    reset->setStyleSheet(QStringLiteral("color: %1").arg(QColor(kit::CurrentRoles().error).name()));
    // An empty string is a result of its own and must differ from no result, which means that the
    // dialog was closed and nothing is to be stored.
    QObject::connect(reset, &QPushButton::clicked, dialog, [dialog, result] {
      *result = QString();
      dialog->accept();
    });
    buttons->addWidget(reset);
  }
  auto* close = new QPushButton(t.actionClose());
  close->setObjectName("deviceNameDialog.close");
  close->setProperty(kit::kKindProperty, "text");
  QObject::connect(close, &QPushButton::clicked, dialog, &QDialog::reject);
  auto* save = new QPushButton(t.actionSave());
  save->setObjectName("deviceNameDialog.save");
  save->setProperty(kit::kKindProperty, "filled");
  QObject::connect(save, &QPushButton::clicked, dialog, [dialog, result, field, valid] {
    if (!valid()) {
      // Runs the typing handler by hand, so that the helper explains the refusal even if the user
      // pressed Save without an edit. The dialog stays open.
      emit field->textEdited(field->text());
      return;
    }
    *result = field->text();
    // The result has to be set before this call, because `accept` emits `finished`, whose handler
    // reads it.
    dialog->accept();
  });
  buttons->addWidget(close);
  buttons->addWidget(save);
  column->addLayout(buttons);

  util::Completer<util::Unit> complete;
  QPointer<QWidget> caller(context);
  // Every way of closing ends here, Escape included. The function has long returned by then, which
  // is why `result` is shared and `complete` is captured by value.
  QObject::connect(dialog, &QDialog::finished, [&prefs, &t, result, caller, complete](int) {
    if (!*result) {
      complete(util::Unit{});
      return;
    }
    // Reset stores no name, which brings the default back. A typed name is stored in its sanitized
    // form, which can differ from the text in the field.
    const std::optional<std::string> name =
        (*result)->isEmpty() ? std::nullopt : util::sanitizeHostname((*result)->toStdString());
    prefs.setCustomDeviceName(name).Then([&t, caller, complete](halvern::Result<util::Unit> stored) {
      // The notice needs the calling widget, which may be gone by now. The result is passed on
      // either way, a failed store included, so the caller is not left waiting.
      if (stored.ok() && caller) kit::showInfoSnackBar(caller, t.deviceNameSaved());
      complete(std::move(stored));
    });
  });
  // `open` does not block as `exec` would, so the pending result can be returned while the user is
  // still typing.
  dialog->open();
  field->setFocus();
  return complete.pending();
}

}  // namespace velmora::connect
