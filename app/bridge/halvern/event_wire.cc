#include "app/bridge/halvern/event_wire.h"

#include <vector>

#include "app/bridge/halvern/json_read.h"

namespace velmora::bridge {

EventKind ClassifyEvent(std::string_view text) {
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return EventKind::kStatus;
  auto it = doc.find("type");
  if (it == doc.end() || !it->is_string()) return EventKind::kStatus;
  const std::string& type = it->get_ref<const std::string&>();
  if (type == "cursor") return EventKind::kCursor;
  if (type == "deskViewers") return EventKind::kDeskViewers;
  if (type == "sftpTransfers") return EventKind::kSftpTransfers;
  return EventKind::kStatus;
}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    reset();
    wire_ = std::move(o.wire_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Subscription::reset() {
  if (id_ == 0) return;
  if (std::shared_ptr<EventWire> wire = wire_.lock()) wire->Drop(id_);
  id_ = 0;
  wire_.reset();
}

EventWire::~EventWire() {
  if (entries_.empty()) return;
  if (channel::Window* w = host_->Find(token_)) w->Cancel(kEventChannel, {});
}

Subscription EventWire::Subscribe(Handler handler) {
  uint64_t id = next_id_++;
  bool first = entries_.empty();
  entries_.emplace(id, std::make_shared<Entry>(Entry{std::move(handler)}));
  if (first) {
    if (channel::Window* w = host_->Find(token_)) {
      w->Listen(kEventChannel, {}, [weak = weak_from_this()](const channel::Value& event) {
        // Held for the delivery: a subscriber may release the window's client.
        if (std::shared_ptr<EventWire> wire = weak.lock()) wire->Deliver(event);
      });
    }
  }
  return Subscription(weak_from_this(), id);
}

void EventWire::Drop(uint64_t id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return;
  it->second->live = false;
  entries_.erase(it);
  if (!entries_.empty()) return;
  if (channel::Window* w = host_->Find(token_)) w->Cancel(kEventChannel, {});
}

void EventWire::Deliver(const channel::Value& event) {
  Event e;
  e.text = event.As<std::string>();
  if (e.text) e.kind = ClassifyEvent(*e.text);
  // A snapshot: handlers may subscribe and drop while it runs; an entry
  // dropped meanwhile is skipped, and its handler stays alive until then.
  std::vector<std::shared_ptr<Entry>> now;
  now.reserve(entries_.size());
  for (const auto& [id, entry] : entries_) now.push_back(entry);
  for (const std::shared_ptr<Entry>& entry : now) {
    if (entry->live) entry->handler(e);
  }
}

}  // namespace velmora::bridge
