/*
 * Turns an account into what the user sees of it: title texts, a one-character mark and a painted
 * circle. The text functions depend only on their arguments, while the widget keeps the last state
 * and name given to Show and repaints from them. Painting picks colours and font by state, then
 * draws the string from shownText, so the mark and its font have to change together.
 */
#include "app/ui/account/account_avatar.h"

#include <QLinearGradient>
#include <QPainter>
#include <QTextBoundaryFinder>

#include "app/ui/kit/app_style.h"
#include "app/ui/kit/icons.h"

namespace velmora::ui {
namespace {

constexpr QRgb kAmber = 0xFFD97706;
constexpr auto kCloudOffOutline = kit::Icon::kCloudOff;

}  // namespace

QString InitialOf(const QString& name) {
  if (name.isEmpty()) return QStringLiteral("?");
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, name);
  // The boundary counts UTF-16 units, not characters: an "e" followed by a combining accent gives
  // 2, so both units are kept. The fallback to 1 covers a finder that reports no boundary (-1).
  const qsizetype end = graphemes.toNextBoundary();
  return name.left(end > 0 ? end : 1).toUpper();
}

bool ShowsAsGuest(const VelmoraAuth& auth) { return auth.isGuest || (auth.user && auth.user->isGuest); }

IdentityTexts IdentityOf(const VelmoraAuth& auth, const l10n::AppLocalizations& texts,
                         const std::optional<QString>& signedInSubtitle) {
  // The session is tested before the guest flag, so a guest flag without a session still reads as
  // no account.
  if (!auth.signedIn) return {texts.accountNoAccountTitle(), texts.accountNoAccountHint()};
  const QString email = auth.user ? QString::fromStdString(auth.user->email) : QString();
  // A guest that has an email is titled by it; the badge text stands in only when the email is
  // empty.
  if (ShowsAsGuest(auth)) return {email.isEmpty() ? texts.accountGuestBadge() : email, texts.accountGuestHint()};
  return {email, signedInSubtitle};
}

AccountAvatar::AccountAvatar(bool compact, QWidget* parent) : QWidget(parent), size_(compact ? 28 : 32) {
  setFixedSize(size_, size_);
  setObjectName("accountAvatar");
}

void AccountAvatar::Show(AccountVisualState state, const QString& deviceName, const QString& menuLabel) {
  state_ = state;
  name_ = deviceName;
  setAccessibleName(state == AccountVisualState::kSignedIn ? deviceName : menuLabel);
  update();
}

QString AccountAvatar::shownText() const {
  switch (state_) {
    case AccountVisualState::kSignedIn:
      return InitialOf(name_);
    case AccountVisualState::kGuest:
      return QStringLiteral("?");
    case AccountVisualState::kUnauthed:
      return kit::IconText(kCloudOffOutline);
  }
  return {};
}

void AccountAvatar::paintEvent(QPaintEvent*) {
  const kit::ThemeRoles& roles = kit::CurrentRoles();
  QPainter p(this);
  p.setRenderHint(QPainter::Antialiasing);
  // Inset by half a pixel because the 1-pixel pen is centred on the path: at size 32 the outline
  // runs from 0.5 to 31.5 and its stroke fills 0 to 32 without being clipped.
  const QRectF circle(0.5, 0.5, size_ - 1.0, size_ - 1.0);
  QFont font = p.font();
  QColor ink;
  switch (state_) {
    case AccountVisualState::kSignedIn: {
      QLinearGradient brand(0, 0, size_, size_);
      brand.setColorAt(0, QColor(0xFF4361D3));
      brand.setColorAt(1, QColor(0xFF16A394));
      p.setPen(Qt::NoPen);
      p.setBrush(brand);
      font.setPixelSize(qRound(size_ * 0.42));
      font.setWeight(QFont::Bold);
      ink = Qt::white;
      break;
    }
    case AccountVisualState::kGuest:
      p.setPen(QPen(QColor(roles.outlineVariant), 1));
      p.setBrush(QColor(roles.surfaceContainerHighest));
      font.setPixelSize(qRound(size_ * 0.5));
      font.setWeight(QFont::Bold);
      ink = QColor(roles.onSurfaceVariant);
      break;
    case AccountVisualState::kUnauthed: {
      // QColor built from a QRgb ignores its alpha and is opaque, so the tints for fill and border
      // are set separately; the mark itself stays opaque.
      QColor fill(kAmber);
      fill.setAlphaF(0.15);
      QColor border(kAmber);
      border.setAlphaF(0.40);
      p.setPen(QPen(border, 1));
      p.setBrush(fill);
      // The mark is a glyph of the icon font, so the font is replaced here, not just resized as in
      // the other states. Size 32 gives 17.6, rounded to 18 pixels.
      font = kit::IconFont(qRound(size_ * 0.55));
      ink = QColor(kAmber);
      break;
    }
  }
  p.drawEllipse(circle);
  p.setFont(font);
  p.setPen(ink);
  p.drawText(rect(), Qt::AlignCenter, shownText());
}

}  // namespace velmora::ui
