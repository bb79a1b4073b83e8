// File: app/util/change_notifier.h
//
// `ChangeNotifier`: the base of the UI's state holders. Listeners run
// synchronously in the order they were added. A listener may add or remove
// listeners: one added shows from the next notification on, one removed is
// not called again, not even later in the running notification (its owner
// may be gone: a page that a listener before it rebuilt). GUI thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

 protected:
  void NotifyListeners() const;

 private:
  struct Entry {
    ListenerId id;
    std::function<void()> listener;
    bool removed = false;
  };
  std::vector<std::shared_ptr<Entry>> listeners_;
  ListenerId next_id_ = 1;
};

}  // namespace velmora::util
