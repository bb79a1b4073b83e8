// File: app/ui/kit/navigation_test.cc
//
// Page stack, confirmation dialog and bottom sheet: what each answers its
// caller for every way it can end.
#include <gtest/gtest.h>

#include <QKeyEvent>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>

#include "app/ui/kit/app_style.h"
#include "app/ui/kit/bottom_sheet.h"
#include "app/ui/kit/confirm_dialog.h"
#include "app/ui/kit/find_scope.h"
#include "app/ui/kit/page_stack.h"
#include "app/util/test_wait.h"

namespace velmora::kit {
namespace {

using util::WaitFor;

// Each test opens a page, dialog or sheet, keeps the pending value that the call returned, ends it
// by a button, a key, a mouse press or destruction, and then waits for the value. An ending
// without a result still counts as a successful answer: an invalid QVariant for pages and sheets,
// false for the dialog. The dialog and sheet tests run a table of endings on one shared window, so
// each row clears up its widgets before the next begins.
TEST(PageStackTest, PopAnswersThePushWithItsResult) {
  auto* root = new QLabel("root");
  PageStack stack(root);
  auto* page = new QLabel("page");
  auto* inner = new QLabel("inner", page);
  const util::Pending<QVariant> pushed = stack.Push(page);
  EXPECT_EQ(stack.currentWidget(), page);
  // The search starts at a child of the page, so it has to climb through the page to reach the
  // stack.
  EXPECT_EQ(FindScope<PageStack>(inner), &stack);
  EXPECT_TRUE(FindScope<PageStack>(inner)->Pop(QString("renamed")));
  EXPECT_EQ(stack.currentWidget(), root);
  auto result = WaitFor(pushed);
  // ASSERT ends the test here on failure, because the next line dereferences the result.
  ASSERT_TRUE(result && result->ok());
  EXPECT_EQ((*result)->toString(), "renamed");
  EXPECT_FALSE(stack.Pop());  // the root stays
  EXPECT_EQ(stack.currentWidget(), root);
}

TEST(PageStackTest, PagesLeftWhenTheStackGoesAnswerEmpty) {
  // Declared outside the block so that the pending value outlives the stack and can be read after
  // its destruction.
  std::optional<util::Pending<QVariant>> pushed;
  {
    PageStack stack(new QLabel("root"));
    pushed = stack.Push(new QLabel("a"));
    stack.Push(new QLabel("b"));
    // The root is not counted: two pages pushed above it give 2.
    EXPECT_EQ(stack.depth(), 2);
  }
  auto result = WaitFor(*pushed);
  ASSERT_TRUE(result && result->ok());
  EXPECT_FALSE((*result)->isValid());
}

TEST(ConfirmDialogTest, OnlyTheConfirmButtonAnswersTrue) {
  const struct {
    const char* name;
    std::function<void(ConfirmDialog*)> end;
    bool answer;
  } rows[] = {
      {"confirm", [](ConfirmDialog* d) { d->confirmButton()->click(); }, true},
      {"cancel", [](ConfirmDialog* d) { d->cancelButton()->click(); }, false},
      {"escape",
       [](ConfirmDialog* d) {
         QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
         QApplication::sendEvent(d, &escape);
       },
       false},
      {"closed", [](ConfirmDialog* d) { d->close(); }, false},
  };
  QWidget window;
  for (const auto& row : rows) {
    const auto answer = ConfirmDialog::Ask(&window, {"Remove device?", "It leaves your network.", "Remove", true});
    // Finds the dialog by type among the window's children, which is unambiguous only while no
    // dialog of an earlier row remains.
    auto* dialog = window.findChild<ConfirmDialog*>();
    ASSERT_NE(dialog, nullptr) << row.name;
    EXPECT_EQ(dialog->cancelButton()->text(), "Cancel");
    // The last field of the request was true, which gives the "danger" kind; the plain request
    // after the loop passes false and gets "filled".
    EXPECT_EQ(dialog->confirmButton()->property(kKindProperty).toString(), "danger");
    row.end(dialog);
    auto result = WaitFor(answer);
    ASSERT_TRUE(result && result->ok()) << row.name;
    EXPECT_EQ(**result, row.answer) << row.name;
    util::RunQueued();  // the dialog deletes itself
    // Removes a dialog that is still there, so that the next row cannot find it again; if it has
    // gone already, deleting nullptr does nothing.
    delete window.findChild<ConfirmDialog*>();
  }
  const auto plain = ConfirmDialog::Ask(&window, {"Sign out?", "", "Sign out", false});
  auto* dialog = window.findChild<ConfirmDialog*>();
  EXPECT_EQ(dialog->confirmButton()->property(kKindProperty).toString(), "filled");
  dialog->reject();
}

TEST(BottomSheetTest, AnswersWhatClosesIt) {
  QWidget window;
  // Lets the window count as visible without appearing on the screen; the scrim row depends on
  // isVisible().
  window.setAttribute(Qt::WA_DontShowOnScreen);
  window.resize(365, 480);
  window.show();
  const struct {
    const char* name;
    std::function<void(QWidget* content)> end;
    QVariant answer;
  } rows[] = {
      {"content", [](QWidget* content) { BottomSheet::Close(content, QString("sign-out")); }, QString("sign-out")},
      {"scrim",
       [&window](QWidget*) {
         QWidget* scrim = nullptr;
         for (QWidget* child : window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
           if (child->property(kRoleProperty) == "scrim" && child->isVisible()) scrim = child;
         }
         // Inside a lambda ASSERT returns from the lambda alone, so the row would still go on to
         // wait for its answer.
         ASSERT_NE(scrim, nullptr);
         EXPECT_EQ(scrim->geometry(), window.rect());
         // A press near the scrim's top left corner, while the sheet sits at the bottom. It is
         // sent straight to the scrim, so no hit testing takes part.
         QMouseEvent press(QEvent::MouseButtonPress, QPointF(5, 5), QPointF(5, 5), Qt::LeftButton, Qt::LeftButton,
                           Qt::NoModifier);
         QApplication::sendEvent(scrim, &press);
       },
       QVariant()},
      {"escape",
       [](QWidget* content) {
         QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
         QApplication::sendEvent(FindScope<BottomSheet>(content), &escape);
       },
       QVariant()},
  };
  for (const auto& row : rows) {
    auto* content = new QLabel("menu");
    const auto answer = BottomSheet::Show(&window, content);
    BottomSheet* sheet = FindScope<BottomSheet>(content);
    ASSERT_NE(sheet, nullptr) << row.name;
    // QRect::bottom() is the last row inside the rectangle: a sheet flush with the edge of a
    // window 480 high ends at 479.
    EXPECT_EQ(sheet->geometry().bottom(), window.height() - 1) << row.name;
    EXPECT_EQ(sheet->width(), window.width()) << row.name;
    row.end(content);
    auto result = WaitFor(answer);
    ASSERT_TRUE(result && result->ok()) << row.name;
    EXPECT_EQ(**result, row.answer) << row.name;
    // Carries out the deleteLater() calls now. Such deletions otherwise wait for control to return
    // to an event loop, and the check after the loop would still find the widgets.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
  // Sheets and scrims are gone.
  for (QWidget* child : window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
    // The role property marks the overlay widgets, so a direct child that still has one is a
    // leftover.
    EXPECT_FALSE(child->property(kRoleProperty).isValid()) << child->metaObject()->className();
  }
}

}  // namespace
}  // namespace velmora::kit
