// File: app/bridge/halvern/event_wire.h
//
// `EventWire`: one window's single subscription to the engine's event
// channel. It listens when it gets its first subscriber and cancels after
// its last, so the host sees one listener per window however many streams
// are followed. Each event is classified once by its "type".
//
// GUI thread only. A `Subscription` ends when it is destroyed or reset; a
// subscriber may drop its own (or another) subscription from inside its
// callback, and the wire may outlive or be outlived by its subscriptions.
// The window must be open when the first subscriber comes; a wire of a
// window that is not open does not listen.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "host/channel/channel_host.h"

namespace velmora::bridge {

inline constexpr const char* kMethodChannel = "velmora/halvern";
inline constexpr const char* kEventChannel = "velmora/halvern/events";

enum class EventKind { kStatus, kCursor, kDeskViewers, kSftpTransfers };

// What the "type" of an event text makes it; texts that are not JSON
// objects, and every other type, are status documents.
EventKind ClassifyEvent(std::string_view text);

struct Event {
  EventKind kind = EventKind::kStatus;
  const std::string* text = nullptr;  // null when the event was not a text
};

class EventWire;

class Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<EventWire> wire, uint64_t id) : wire_(std::move(wire)), id_(id) {}
  Subscription(Subscription&& o) noexcept : wire_(std::move(o.wire_)), id_(std::exchange(o.id_, 0)) {}
  Subscription& operator=(Subscription&& o) noexcept;
  ~Subscription() { reset(); }

  void reset();
  bool active() const { return id_ != 0; }

 private:
  std::weak_ptr<EventWire> wire_;
  uint64_t id_ = 0;
};

class EventWire : public std::enable_shared_from_this<EventWire> {
 public:
  using Handler = std::function<void(const Event&)>;

  EventWire(std::shared_ptr<channel::ChannelHost> host, int64_t token) : host_(std::move(host)), token_(token) {}
  ~EventWire();

  // Handler sees every event from now on until the subscription ends.
  Subscription Subscribe(Handler handler);

 private:
  friend class Subscription;
  struct Entry {
    Handler handler;
    bool live = true;
  };
  void Deliver(const channel::Value& event);
  void Drop(uint64_t id);

  const std::shared_ptr<channel::ChannelHost> host_;
  const int64_t token_;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::shared_ptr<Entry>> entries_;
};

}  // namespace velmora::bridge
