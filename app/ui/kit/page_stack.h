// File: app/ui/kit/page_stack.h
//
// `PageStack`: pages shown one over the other, the newest on top. Pushing a
// page answers a Pending that completes with what the page is popped with
// (an empty QVariant when it goes for another reason: the back button of a
// caller that gives no result, or the stack's end).
//
//   stack->Push(new DeviceNamePage).Then(this, [this](Result<QVariant> name) { ... });
//   // inside the page:
//   FindScope<PageStack>(this)->Pop(name);
#pragma once

#include <QStackedWidget>
#include <QVariant>
#include <vector>

#include "app/util/pending.h"

namespace velmora::kit {

class PageStack final : public QStackedWidget {
  Q_OBJECT

 public:
  // `root` stays at the bottom and is never popped.
  explicit PageStack(QWidget* root, QWidget* parent = nullptr);
  ~PageStack() override;

  util::Pending<QVariant> Push(QWidget* page);
  // Removes the top page and completes its Push with `result`; false at the root.
  bool Pop(QVariant result = {});

  int depth() const { return static_cast<int>(pushed_.size()); }

 private:
  struct Pushed {
    QWidget* page;
    util::Completer<QVariant> complete;
  };
  std::vector<Pushed> pushed_;
};

}  // namespace velmora::kit
