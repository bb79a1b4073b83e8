#include "app/ui/account/form_parts.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QRegularExpression>
#include <QScrollArea>
#include <QVBoxLayout>

#include <string>
#include <utility>

#include "app/services/api_error.h"
#include "app/services/localize_api_error.h"
#include "app/ui/kit/app_style.h"
#include "app/ui/kit/icons.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/text_theme.h"
#include "app/util/logger.h"

namespace velmora::ui {
namespace {

constexpr auto kVisibility = static_cast<kit::Icon>(0xe8f4);
constexpr auto kVisibilityOff = static_cast<kit::Icon>(0xe8f5);

}  // namespace

FormField::FormField(const QString& label, Rule rule, QWidget* parent)
    : QWidget(parent), rule_(std::move(rule)), edit_(new QLineEdit), error_(nullptr) {
  const kit::TextTheme text = kit::AppTextTheme();
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(4);
  column->addWidget(kit::NewTextLabel(label, *text.labelMedium, kit::kOnSurfaceVariant));
  edit_->setMinimumHeight(40);
  setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  column->addWidget(edit_);
  error_ = kit::NewTextLabel(QString(), *text.bodySmall, kit::kOnSurface);
  error_->setWordWrap(true);
  error_->hide();
  column->addWidget(error_);
}

bool FormField::Validate() {
  const std::optional<QString> failure = rule_ ? rule_(edit_->text()) : std::nullopt;
  error_->setText(failure.value_or(QString()));
  error_->setStyleSheet(QStringLiteral("color: %1").arg(QColor(kit::CurrentRoles().error).name()));
  error_->setVisible(failure.has_value());
  return !failure;
}

QString FormField::errorText() const { return error_->text(); }

void FormField::MakePasswordField(const QString& showTooltip, const QString& hideTooltip) {
  edit_->setEchoMode(QLineEdit::Password);
  const QColor color(kit::CurrentRoles().onSurfaceVariant);
  auto* eye = edit_->addAction(kit::MakeIcon(kVisibility, color, 18), QLineEdit::TrailingPosition);
  eye->setToolTip(showTooltip);
  eye->setObjectName(objectName() + ".eye");
  connect(eye, &QAction::triggered, this, [this, eye, showTooltip, hideTooltip, color] {
    const bool hidden = edit_->echoMode() == QLineEdit::Password;
    edit_->setEchoMode(hidden ? QLineEdit::Normal : QLineEdit::Password);
    eye->setIcon(kit::MakeIcon(hidden ? kVisibilityOff : kVisibility, color, 18));
    eye->setToolTip(hidden ? hideTooltip : showTooltip);
  });
}

BusyButton::BusyButton(const QString& label, QWidget* parent) : QPushButton(label, parent), label_(label) {
  spin_.setStartValue(0.0);
  spin_.setEndValue(360.0);
  spin_.setDuration(1000);
  spin_.setLoopCount(-1);
  connect(&spin_, &QVariantAnimation::valueChanged, this, qOverload<>(&QWidget::update));
}

void BusyButton::setBusy(bool busy) {
  if (busy == busy_) return;
  busy_ = busy;
  setEnabled(!busy);
  if (busy) {
    label_ = text();
    setText(QString());
    spin_.start();
  } else {
    spin_.stop();
    setText(label_);
  }
}

void BusyButton::paintEvent(QPaintEvent* event) {
  QPushButton::paintEvent(event);
  if (!busy_) return;
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  QPen pen(palette().color(QPalette::Disabled, QPalette::ButtonText), 2);
  pen.setCapStyle(Qt::RoundCap);
  p.setPen(pen);
  const QRectF ring(width() / 2.0 - 8, height() / 2.0 - 8, 16, 16);
  p.drawArc(ring, static_cast<int>(-spin_.currentValue().toDouble() * 16), 270 * 16);
}

ShownFailure FailureTexts(const halvern::Error& error, const l10n::AppLocalizations& texts,
                          const QString& networkMessage, const QString& networkHint) {
  const auto* refusal = halvern::As<services::ApiException>(error);
  if (refusal == nullptr) return {networkMessage, networkHint};
  const std::optional<services::LocalizedApiError> local = services::localizeApiError(*refusal, texts);
  ShownFailure shown{local ? local->message : QString::fromStdString(refusal->message), QString()};
  if (local && local->hint) {
    shown.hint = *local->hint;
  } else if (refusal->hint) {
    shown.hint = QString::fromStdString(*refusal->hint);
  }
  return shown;
}

void LogFailure(std::string_view component, std::string_view action, const halvern::Error& error) {
  const std::string prefix = "[" + std::string(component) + "] " + std::string(action);
  if (const auto* refusal = halvern::As<services::ApiException>(error)) {
    util::DebugLine(component, std::string(action) + " ApiException: status=" + std::to_string(refusal->statusCode) +
                                   " code=" + refusal->code + " message=" + refusal->message +
                                   " hint=" + refusal->hint.value_or(""));
    return;
  }
  util::Log().Error(prefix + " unexpected: " + error.Message());
}

ErrorCard::ErrorCard(QWidget* parent) : QFrame(parent) {
  const kit::TextTheme text = kit::AppTextTheme();
  setProperty(kit::kRoleProperty, "notice-error");
  setObjectName("errorCard");
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(12, 10, 12, 12);
  row->setSpacing(10);
  auto* icon = new QLabel;
  icon->setPixmap(kit::IconPixmap(kit::Icon::kError, QColor(kit::CurrentRoles().onErrorContainer), 20));
  row->addWidget(icon, 0, Qt::AlignTop);
  auto* column = new QVBoxLayout;
  column->setSpacing(4);
  QFont messageFont = *text.bodyMedium;
  messageFont.setWeight(QFont::Medium);
  message_ = kit::NewTextLabel(QString(), messageFont, kit::kOnErrorContainer);
  message_->setWordWrap(true);
  hint_ = kit::NewTextLabel(QString(), *text.bodySmall, kit::kOnErrorContainer);
  hint_->setWordWrap(true);
  column->addWidget(message_);
  column->addWidget(hint_);
  row->addLayout(column, 1);
  hide();
}

void ErrorCard::Show(const ShownFailure& failure) {
  message_->setText(failure.message);
  hint_->setText(failure.hint);
  hint_->setVisible(!failure.hint.isEmpty());
  show();
}

QString ErrorCard::message() const { return message_->text(); }
QString ErrorCard::hint() const { return hint_->text(); }

ResendCountdown::ResendCountdown(util::UiClock& clock, QObject* parent) : QObject(parent), clock_(clock) {}

ResendCountdown::~ResendCountdown() { clock_.Cancel(timer_); }

void ResendCountdown::Start() {
  clock_.Cancel(timer_);
  left_ = kSeconds;
  timer_ = clock_.After(std::chrono::seconds(1), [this] { Tick(); });
  emit changed();
}

void ResendCountdown::Tick() {
  timer_ = 0;
  --left_;
  if (left_ > 0) timer_ = clock_.After(std::chrono::seconds(1), [this] { Tick(); });
  emit changed();
}

FormField::Rule EmailRule(const l10n::AppLocalizations& texts) {
  return [required = texts.accountClaimEmailRequired(),
          invalid = texts.accountClaimEmailInvalid()](const QString& v) -> std::optional<QString> {
    const QString t = v.trimmed();
    if (t.isEmpty()) return required;
    if (!t.contains('@')) return invalid;
    return std::nullopt;
  };
}

FormField::Rule CodeRule(const l10n::AppLocalizations& texts) {
  return [required = texts.loginCodeRequired()](const QString& v) -> std::optional<QString> {
    if (v.trimmed().size() != 6) return required;
    return std::nullopt;
  };
}

FormField::Rule NewPasswordRule(const l10n::AppLocalizations& texts) {
  return [tooShort = texts.accountClaimPasswordTooShort()](const QString& v) -> std::optional<QString> {
    if (v.size() < 8) return tooShort;
    return std::nullopt;
  };
}

QWidget* NewCloseBar(const QString& tooltip, const QString& objectName, std::function<void()> onClose) {
  auto* bar = new QWidget;
  auto* row = new QHBoxLayout(bar);
  row->setContentsMargins(8, 8, 8, 0);
  QPushButton* close = kit::NewIconButton(kit::Icon::kClose, 22);
  close->setObjectName(objectName);
  close->setToolTip(tooltip);
  QObject::connect(close, &QPushButton::clicked, bar, [onClose = std::move(onClose)] { onClose(); });
  row->addWidget(close);
  row->addStretch(1);
  return bar;
}

std::string LanguageSubtag(const l10n::AppLocalizations& texts) {
  const QString name = texts.localeName();
  const qsizetype cut = name.indexOf(QRegularExpression("[_-]"));
  return (cut < 0 ? name : name.left(cut)).toStdString();
}

QVBoxLayout* AddCenteredColumn(QVBoxLayout* pageLayout, int maxWidth, int padding) {
  auto* scroll = new QScrollArea;
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* body = new QWidget;
  auto* centre = new QHBoxLayout(body);
  centre->setContentsMargins(0, 0, 0, 0);
  auto* column = new QWidget;
  column->setMaximumWidth(maxWidth);
  centre->addWidget(column, 1, Qt::AlignTop | Qt::AlignHCenter);
  auto* layout = new QVBoxLayout(column);
  layout->setContentsMargins(padding, padding, padding, padding);
  layout->setSpacing(0);
  scroll->setWidget(body);
  pageLayout->addWidget(scroll, 1);
  return layout;
}

}  // namespace velmora::ui
