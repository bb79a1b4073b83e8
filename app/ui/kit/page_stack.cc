// File: app/ui/kit/page_stack.cc
#include "app/ui/kit/page_stack.h"

namespace velmora::kit {

PageStack::PageStack(QWidget* root, QWidget* parent) : QStackedWidget(parent) { addWidget(root); }

PageStack::~PageStack() {
  // Whoever waits on a page hears that it went.
  for (Pushed& pushed : pushed_) pushed.complete(QVariant());
}

util::Pending<QVariant> PageStack::Push(QWidget* page) {
  pushed_.push_back({page, {}});
  addWidget(page);
  setCurrentWidget(page);
  return pushed_.back().complete.pending();
}

bool PageStack::Pop(QVariant result) {
  if (pushed_.empty()) return false;
  Pushed top = std::move(pushed_.back());
  pushed_.pop_back();
  removeWidget(top.page);
  setCurrentIndex(count() - 1);
  top.page->deleteLater();
  top.complete(std::move(result));
  return true;
}

}  // namespace velmora::kit
