// File: app/util/change_notifier.h
//
// `ChangeNotifier`: the base of the UI's state holders. Listeners run
// synchronously in the order they were added, over a copy of the list, so a
// listener may add or remove listeners (the change shows from the next
// notification on). GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace velmora::util {

class ChangeNotifier {
 public:
  using ListenerId = uint64_t;

  ChangeNotifier() = default;
  ChangeNotifier(const ChangeNotifier&) = delete;
  ChangeNotifier& operator=(const ChangeNotifier&) = delete;
  virtual ~ChangeNotifier() = default;

  ListenerId AddListener(std::function<void()> listener);
  void RemoveListener(ListenerId id);
  bool has_listeners() const { return !listeners_.empty(); }

 protected:
  void NotifyListeners() const;

 private:
  std::vector<std::pair<ListenerId, std::function<void()>>> listeners_;
  ListenerId next_id_ = 1;
};

}  // namespace velmora::util
