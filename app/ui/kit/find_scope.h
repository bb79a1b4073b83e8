// File: app/ui/kit/find_scope.h
//
// `FindScope<T>(widget)`: the nearest T at or above a widget, where screens
// attach what the widgets below them share (a window's notice host, page
// stack, services). A scope is either an ancestor that is a T or a direct
// child object of an ancestor that is one; nullptr when there is none.
//
//   if (auto* stack = FindScope<PageStack>(this)) stack->Pop(result);
#pragma once

#include <QObject>
#include <QWidget>

namespace velmora::kit {

template <typename T>
T* FindScope(const QWidget* widget) {
  for (const QWidget* w = widget; w != nullptr; w = w->parentWidget()) {
    if (auto* self = dynamic_cast<T*>(const_cast<QWidget*>(w))) return self;
    for (QObject* child : w->children()) {
      if (auto* scope = dynamic_cast<T*>(child)) return scope;
    }
  }
  return nullptr;
}

}  // namespace velmora::kit
