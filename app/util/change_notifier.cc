#include "app/util/change_notifier.h"

#include <algorithm>

namespace velmora::util {

ChangeNotifier::ListenerId ChangeNotifier::AddListener(std::function<void()> listener) {
  const ListenerId id = next_id_++;
  listeners_.emplace_back(id, std::move(listener));
  return id;
}

void ChangeNotifier::RemoveListener(ListenerId id) {
  std::erase_if(listeners_, [id](const auto& entry) { return entry.first == id; });
}

void ChangeNotifier::NotifyListeners() const {
  const auto listeners = listeners_;
  for (const auto& [id, listener] : listeners) listener();
}

}  // namespace velmora::util
