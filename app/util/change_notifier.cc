#include "app/util/change_notifier.h"

#include <algorithm>

namespace velmora::util {

ChangeNotifier::ListenerId ChangeNotifier::AddListener(std::function<void()> listener) {
  const ListenerId id = next_id_++;
  listeners_.push_back(std::make_shared<Entry>(Entry{id, std::move(listener)}));
  return id;
}

void ChangeNotifier::RemoveListener(ListenerId id) {
  std::erase_if(listeners_, [id](const std::shared_ptr<Entry>& entry) {
    if (entry->id != id) return false;
    entry->removed = true;
    return true;
  });
}

void ChangeNotifier::NotifyListeners() const {
  // Shared entries: the running notification sees removals, and a
  // listener that removes itself stays alive until it returns.
  const std::vector<std::shared_ptr<Entry>> entries = listeners_;
  for (const std::shared_ptr<Entry>& entry : entries) {
    if (!entry->removed) entry->listener();
  }
}

}  // namespace velmora::util
