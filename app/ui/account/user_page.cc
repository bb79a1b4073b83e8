/*
 * Builds a fixed frame once, a header over a scroll area, and refills the body from the current
 * account each time it is shown or the account changes. The constructor leaves the body empty,
 * because the scope may have to be looked up from the page's place in the widget tree. `showEvent`
 * starts following that scope and calls `Render`, which throws away the old cards and makes new
 * ones. The buttons change nothing here themselves: they call the account's `signIn`, and a new
 * state comes back through the scope.
 */
#include "app/ui/account/user_page.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

#include "app/ui/account/account_avatar.h"
#include "app/ui/kit/app_style.h"
#include "app/ui/kit/card_section.h"
#include "app/ui/kit/find_scope.h"
#include "app/ui/kit/icons.h"
#include "app/ui/kit/kit_labels.h"
#include "app/ui/kit/page_header.h"
#include "app/ui/kit/page_stack.h"
#include "app/ui/kit/text_theme.h"

namespace velmora::ui {
namespace {

constexpr auto kLogin = static_cast<kit::Icon>(0xea77);
constexpr int kButtonGap = 8;

// The guest prompt's two buttons side by side at one height, or, where
// the row is too narrow for both (German at 365 px), one above the other
// and each as wide as the row.
class ButtonPair final : public QWidget {
 public:
  // The pair becomes the parent, and so the owner, of both buttons. It has no layout of its own;
  // the height-for-width policy makes the layout around it ask `heightForWidth`.
  ButtonPair(QPushButton* first, QPushButton* second) : first_(first), second_(second) {
    first->setParent(this);
    second->setParent(this);
    QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    policy.setHeightForWidth(true);
    setSizePolicy(policy);
  }
  // The preferred size is the one-row form. The largest possible width is passed so that `Fits`
  // holds and the height is that of a single row.
  QSize sizeHint() const override {
    return {first_->sizeHint().width() + kButtonGap + second_->sizeHint().width(), heightForWidth(QWIDGETSIZE_MAX)};
  }
  // The pair can shrink to its wider button, since the two may be stacked. A width of 0 never fits
  // because the gap alone is larger, so the height is that of the stack.
  QSize minimumSizeHint() const override {
    return {std::max(first_->sizeHint().width(), second_->sizeHint().width()), heightForWidth(0)};
  }
  // Two buttons 36 px high need 36 in a row and 36 + 8 + 36 = 80 when stacked. It has to decide by
  // `Fits`, as `Place` does, or the space reserved would not match the arrangement.
  int heightForWidth(int width) const override {
    const int a = first_->sizeHint().height(), b = second_->sizeHint().height();
    return Fits(width) ? std::max(a, b) : a + kButtonGap + b;
  }

 protected:
  bool event(QEvent* event) override {
    // A button's text or style changed its size.
    if (event->type() == QEvent::LayoutRequest) {
      // With no layout in this widget, nobody else reacts to a button's new size. The outer layout
      // is told to ask again, and the buttons are placed at once because the pair's own size may
      // stay the same and bring no resize.
      updateGeometry();
      Place();
    }
    return QWidget::event(event);
  }
  void resizeEvent(QResizeEvent* event) override {
    Place();
    QWidget::resizeEvent(event);
  }

 private:
  // Widths of 150 and 180 need 150 + 8 + 180 = 338: a row of exactly 338 px still takes both, and
  // 337 px stacks them.
  bool Fits(int width) const { return first_->sizeHint().width() + kButtonGap + second_->sizeHint().width() <= width; }
  void Place() {
    const QSize a = first_->sizeHint(), b = second_->sizeHint();
    if (Fits(width())) {
      const int h = std::max(a.height(), b.height());
      first_->setGeometry(0, 0, a.width(), h);
      second_->setGeometry(a.width() + kButtonGap, 0, b.width(), h);
    } else {
      first_->setGeometry(0, 0, width(), a.height());
      second_->setGeometry(0, a.height() + kButtonGap, width(), b.height());
    }
  }

  QPushButton* first_;
  QPushButton* second_;
};

QLabel* NewInitialSquare(const QString& initial) {
  auto* square = new QLabel(initial);
  square->setObjectName("userPage.avatar");
  square->setFixedSize(48, 48);
  square->setAlignment(Qt::AlignCenter);
  square->setStyleSheet(QStringLiteral(
      "background: qlineargradient(x1:0, y1:0, x2:1, y2:1, stop:0 #4361D3, stop:1 #16A394);"
      "border-radius: 14px; color: white; font-size: 20px; font-weight: 700;"));
  return square;
}

}  // namespace

// The opener is used only here, to find its scope. What is kept is a guarded pointer to the scope,
// so the opener itself is not needed later.
UserPage::UserPage(const l10n::AppLocalizations& texts, QWidget* openedFrom, QWidget* parent)
    : QWidget(parent), texts_(texts),
      openerScope_(openedFrom ? AuthScope::Find(openedFrom) : nullptr) {
  setObjectName("userPage");
  auto* page = new QVBoxLayout(this);
  page->setContentsMargins(0, 0, 0, 0);
  page->setSpacing(0);
  auto* back = kit::NewIconButton(kit::Icon::kArrowBack, 20, kit::kOnSurface);
  back->setObjectName("userPage.back");
  back->setToolTip(texts.loginBackTooltip());
  connect(back, &QPushButton::clicked, this, [this] {
    // Outside a page stack the back button does nothing.
    if (auto* stack = kit::FindScope<kit::PageStack>(this)) stack->Pop();
  });
  page->addWidget(new kit::PageHeader({.title = texts.accountPageTitle(), .leading = back}));
  auto* scroll = new QScrollArea;
  // The content follows the width of the viewport, which is what lets the labels wrap and the
  // button pair stack on a narrow window.
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  auto* content = new QWidget;
  body_ = new QVBoxLayout(content);
  body_->setContentsMargins(24, 0, 24, 32);
  body_->setSpacing(0);
  scroll->setWidget(content);
  page->addWidget(scroll, 1);
}

// A page can be shown more than once. `Render` empties the body first, so a repeated show leaves
// no second set of cards.
void UserPage::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  FollowAuthScope(Scope(), this, followed_, [this] { Render(); });
  Render();
}

// The guarded pointer turns null if the opener's scope is destroyed, and the search then starts
// from the page itself.
AuthScope* UserPage::Scope() const { return openerScope_ ? openerScope_.data() : AuthScope::Find(this); }

void UserPage::Render() {
  // `takeAt` only detaches an item, so both the widget and the item are deleted here. Spacers and
  // stretches have no widget, and deleting null does nothing.
  while (QLayoutItem* item = body_->takeAt(0)) {
    delete item->widget();
    delete item;
  }
  const AuthScope* scope = Scope();
  // Without a scope there is no account to describe, and the body is left with its stretch alone.
  const std::optional<VelmoraAuth> auth = scope ? std::optional<VelmoraAuth>(scope->auth()) : std::nullopt;
  if (auth) {
    body_->addWidget(NewIdentityCard(*auth));
    body_->addSpacing(16);
    // `signedIn` is not enough to hide the prompt, since a guest is invited to get an account as
    // well.
    if (!auth->signedIn || auth->isGuest) body_->addWidget(NewGuestPrompt(*auth));
  }
  body_->addStretch(1);
}

QWidget* UserPage::NewIdentityCard(const VelmoraAuth& auth) {
  const kit::TextTheme text = kit::AppTextTheme();
  const IdentityTexts identity = IdentityOf(auth, texts_, std::nullopt);
  auto* row = new QWidget;
  auto* line = new QHBoxLayout(row);
  line->setContentsMargins(0, 0, 0, 0);
  line->setSpacing(14);
  // The square and the title label use the same text. It is trimmed for the initial so that a
  // leading space is not taken for the first letter.
  line->addWidget(NewInitialSquare(InitialOf(identity.title.trimmed())));
  auto* column = new QVBoxLayout;
  column->setSpacing(2);
  QFont titleFont = *text.titleSmall;
  titleFont.setWeight(QFont::DemiBold);
  QLabel* title = kit::NewTextLabel(identity.title, titleFont, kit::kOnSurface);
  title->setObjectName("userPage.title");
  column->addWidget(title);
  if (identity.subtitle) {
    QLabel* subtitle = kit::NewTextLabel(*identity.subtitle, *text.bodySmall, kit::kOnSurfaceVariant);
    subtitle->setObjectName("userPage.subtitle");
    subtitle->setWordWrap(true);
    column->addWidget(subtitle);
  }
  line->addLayout(column, 1);
  return new kit::CardSection({.child = row, .padding = QMargins(16, 14, 16, 14)});
}

QWidget* UserPage::NewGuestPrompt(const VelmoraAuth& auth) {
  const kit::TextTheme text = kit::AppTextTheme();
  auto* prompt = new QWidget;
  prompt->setObjectName("userPage.guestPrompt");
  auto* column = new QVBoxLayout(prompt);
  column->setContentsMargins(16, 14, 16, 14);
  column->setSpacing(12);
  QLabel* invitation = kit::NewTextLabel(texts_.accountPageGuestPrompt(), *text.bodyMedium, kit::kOnSurface);
  invitation->setWordWrap(true);
  column->addWidget(invitation);
  auto* signIn = new QPushButton(kit::MakeIcon(kLogin, QColor(kit::CurrentRoles().onPrimary), 18),
                                 texts_.loginHeadingSignIn());
  signIn->setObjectName("userPage.signIn");
  signIn->setProperty(kit::kKindProperty, "filled");
  auto* create = new QPushButton(texts_.loginSubmitRegister());
  create->setObjectName("userPage.register");
  create->setProperty(kit::kKindProperty, "outlined");
  // Its label as the filled button beside it has its own.
  create->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: 600; padding: 8px 17px;"));
  // The handler copies `signIn`, because `auth` refers to a local of `Render` that is gone by the
  // time of a click. The argument picks the form: false to sign in, true to register. The returned
  // value is dropped.
  connect(signIn, &QPushButton::clicked, this, [op = auth.signIn] {
    if (op) (void)op(false);
  });
  connect(create, &QPushButton::clicked, this, [op = auth.signIn] {
    if (op) (void)op(true);
  });
  column->addWidget(new ButtonPair(signIn, create));
  return new kit::CardSection({.child = prompt, .padding = QMargins(0, 4, 0, 4)});
}

}  // namespace velmora::ui
