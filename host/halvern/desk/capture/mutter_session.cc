/*
 * Talks to GNOME Mutter over the session bus to list monitors, record one of them and feed input
 * to it. MutterMonitors turns one GetCurrentState reply into a list, first collecting modes per
 * connector and then joining them to the logical monitors. MutterSession::Start runs a fixed chain
 * of calls in which each reply supplies the path or id the next one needs, and returns the session
 * once the stream's node is known. After that, input methods go through Notify, while two bus
 * subscriptions set closed_, which the destructor reads to decide whether a Stop is still due.
 */
#include "host/halvern/desk/capture/mutter_session.h"

#include <chrono>
#include <cstring>
#include <map>
#include <optional>

namespace velmora::desk {

namespace {

// Only paths and nested interfaces are named here: in the calls below the top-level service name
// also serves as its interface name.
constexpr const char* kRemoteDesktopPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kScreenCastPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kCastSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kCastStream = "org.gnome.Mutter.ScreenCast.Stream";
// Mutter's cursor modes: 0 hidden, 1 drawn into the pictures, 2 metadata.
constexpr uint32_t kCursorAsMetadata = 2;
// Mutter names the node as soon as the session starts; this only stops a hang.
constexpr auto kNodeWait = std::chrono::seconds(10);

// Runs each(key, m) for every entry of an a{sv}; each reads or skips the variant.
int ForEachEntry(sd_bus_message* m, const std::function<int(const char*, sd_bus_message*)>& each) {
  // Entering a container gives a positive value on success, 0 at the end of the array and a
  // negative error, so the loop's last r tells a normal end from a failure.
  int r = sd_bus_message_enter_container(m, 'a', "{sv}");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'e', "sv")) > 0) {
    const char* key = nullptr;
    if ((r = sd_bus_message_read(m, "s", &key)) < 0) return r;
    // The callback must consume exactly the variant: sd-bus refuses to leave a container that
    // still has unread contents, so an ignored key needs a skip.
    if ((r = each(key, m)) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  return r < 0 ? r : sd_bus_message_exit_container(m);
}

int ReadBoolVariant(sd_bus_message* m, bool* out) {
  int r = sd_bus_message_enter_container(m, 'v', "b");
  // The failed enter has not moved the read position, so the whole variant can be skipped and *out
  // keeps the caller's default.
  if (r < 0) return sd_bus_message_skip(m, "v");  // another type: not ours
  int b = 0;
  if ((r = sd_bus_message_read(m, "b", &b)) < 0) return r;
  *out = b != 0;
  return sd_bus_message_exit_container(m);
}

// Size in pixels before any rotation; ReadLogicalMonitors applies the turn.
struct Mode {
  int width = 0, height = 0;
};

// a((ssss)a(siiddada{sv})a{sv}): each connector's current mode.
int ReadPhysicalMonitors(sd_bus_message* m, std::map<std::string, Mode>* modes) {
  int r = sd_bus_message_enter_container(m, 'a', "((ssss)a(siiddada{sv})a{sv})");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'r', "(ssss)a(siiddada{sv})a{sv}")) > 0) {
    const char *connector, *vendor, *product, *serial;
    if ((r = sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &serial)) < 0) return r;
    // Copied because the strings sd-bus hands out belong to the message, while this one becomes a
    // key in the map.
    std::string name = connector;
    if ((r = sd_bus_message_enter_container(m, 'a', "(siiddada{sv})")) < 0) return r;
    while ((r = sd_bus_message_enter_container(m, 'r', "siiddada{sv}")) > 0) {
      const char* id;
      int w, h;
      double refresh, scale;
      if ((r = sd_bus_message_read(m, "siidd", &id, &w, &h, &refresh, &scale)) < 0) return r;
      // The message can only be read in order, so the unused array of doubles has to be stepped
      // over to reach the properties.
      if ((r = sd_bus_message_skip(m, "ad")) < 0) return r;
      bool current = false;
      r = ForEachEntry(m, [&](const char* key, sd_bus_message* v) {
        return std::strcmp(key, "is-current") == 0 ? ReadBoolVariant(v, &current) : sd_bus_message_skip(v, "v");
      });
      if (r < 0) return r;
      // A connector without a current mode gets no entry at all, and ReadLogicalMonitors takes
      // that absence to mean it is not in use.
      if (current) (*modes)[name] = {w, h};
      if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    }
    // The inner loop also ends on an error; without this test the next call would overwrite r and
    // hide it.
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    if ((r = sd_bus_message_skip(m, "a{sv}")) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
  }
  return r < 0 ? r : sd_bus_message_exit_container(m);
}

// a(iiduba(ssss)a{sv}): one Monitor per logical monitor, named by its first connector.
int ReadLogicalMonitors(sd_bus_message* m, const std::map<std::string, Mode>& modes, std::vector<Monitor>* out) {
  int r = sd_bus_message_enter_container(m, 'a', "(iiduba(ssss)a{sv})");
  if (r < 0) return r;
  while ((r = sd_bus_message_enter_container(m, 'r', "iiduba(ssss)a{sv}")) > 0) {
    int x, y, primary;
    double scale;
    uint32_t transform;
    // scale is read only to get past it: the recorded sizes stay in the mode's pixels and are not
    // divided by it.
    if ((r = sd_bus_message_read(m, "iidub", &x, &y, &scale, &transform, &primary)) < 0) return r;
    std::optional<std::string> first;
    if ((r = sd_bus_message_enter_container(m, 'a', "(ssss)")) < 0) return r;
    const char *connector, *vendor, *product, *serial;
    // Mirrored outputs share one logical monitor. The first connector names it, but the rest must
    // still be read or the array could not be left.
    while ((r = sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &serial)) > 0) {
      if (!first) first = connector;
    }
    if (r < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    if ((r = sd_bus_message_skip(m, "a{sv}")) < 0) return r;
    if ((r = sd_bus_message_exit_container(m)) < 0) return r;
    auto mode = first ? modes.find(*first) : modes.end();
    // The struct has already been left above, so continuing here leaves the message at the next
    // logical monitor.
    if (mode == modes.end()) continue;  // no mode in use: nothing to record
    Monitor mon;
    mon.info.id = ConnectorDisplayId(*first);
    mon.info.name = *first;
    // Quarter turns (transforms 1, 3 and their flipped forms) swap the sides.
    bool turned = transform % 2 == 1;
    // A 1920x1080 mode with transform 1 is recorded as 1080x1920; with transform 2, a half turn,
    // it stays 1920x1080.
    mon.info.width = turned ? mode->second.height : mode->second.width;
    mon.info.height = turned ? mode->second.width : mode->second.height;
    mon.info.primary = primary != 0;
    mon.x = x;
    mon.y = y;
    out->push_back(std::move(mon));
  }
  return r < 0 ? r : sd_bus_message_exit_container(m);
}

}  // namespace

// Depends on nothing but the name's bytes, so the same connector gives the same id in every run.
int64_t ConnectorDisplayId(const std::string& connector) {
  // FNV-1a, folded to 31 bits: small enough for every reader of the id.
  uint64_t h = 1469598103934665603ull;
  // The unsigned char keeps bytes above 127 from being sign-extended into the hash, and the
  // unsigned multiplication wraps by definition.
  for (unsigned char c : connector) h = (h ^ c) * 1099511628211ull;
  // Mixes higher bits into the low ones before the mask, which leaves a value from 0 to
  // 2147483647; the 0 is then moved to 1.
  int64_t id = static_cast<int64_t>((h ^ (h >> 31)) & 0x7fffffff);
  return id == 0 ? 1 : id;
}

halvern::Result<std::vector<Monitor>> MutterMonitors(SessionBus& bus) {
  std::vector<Monitor> out;
  halvern::Error e = bus.Call(
      {"org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig", "org.gnome.Mutter.DisplayConfig",
       "GetCurrentState"},
      nullptr, [&](sd_bus_message* m) {
        uint32_t serial;
        int r = sd_bus_message_read(m, "u", &serial);
        std::map<std::string, Mode> modes;
        // The reply holds the serial, the physical monitors and then the logical ones. That order
        // also fills modes before the logical monitors look sizes up in it.
        if (r >= 0) r = ReadPhysicalMonitors(m, &modes);
        if (r >= 0) r = ReadLogicalMonitors(m, modes, &out);
        return r;
      });
  if (e) return e;
  // If Mutter marks no monitor as primary, the first one takes the role, so a non-empty list has a
  // primary. An empty list is returned as a success.
  if (!out.empty() && std::none_of(out.begin(), out.end(), [](const Monitor& m) { return m.info.primary; })) {
    out.front().info.primary = true;
  }
  return out;
}

MutterSession::MutterSession(std::shared_ptr<SessionBus> bus, std::string session_path)
    : bus_(std::move(bus)), session_path_(std::move(session_path)) {}

// Every early return destroys s, so a failure halfway also stops the remote-desktop session that
// was already created.
halvern::Result<std::unique_ptr<MutterSession>> MutterSession::Start(std::shared_ptr<SessionBus> bus,
                                                                     const std::string& connector) {
  std::string path;
  // Shared by three calls that each answer with one object path. Each overwrites path, so the
  // value has to be copied out before the next call.
  auto read_path = [&](sd_bus_message* m) {
    const char* p;
    int r = sd_bus_message_read(m, "o", &p);
    if (r >= 0) path = p;
    return r;
  };
  if (auto e = bus->Call({kMutterRemoteDesktop, kRemoteDesktopPath, kMutterRemoteDesktop, "CreateSession"}, nullptr,
                         read_path)) {
    return CaptureFailure(1, "cannot open a GNOME remote-desktop session: " + e.Message());
  }
  // From here the destructor stops what was made.
  std::unique_ptr<MutterSession> s(new MutterSession(bus, path));
  // The handler keeps a bare pointer, which stays valid because the session lives on the heap,
  // cannot be copied and owns the subscription. Watching before the session is started means an
  // early close is noticed.
  auto closed = bus->Subscribe(kMutterRemoteDesktop, s->session_path_, kMutterRemoteSession, "Closed",
                               [raw = s.get()](sd_bus_message*) {
                                 raw->closed_ = true;
                                 return 0;
                               });
  if (!closed) return CaptureFailure(1, closed.error().Message());
  s->closed_watch_ = std::move(*closed);
  // A compositor that goes away closes nothing: its name going is the sign.
  auto gone = bus->Subscribe("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "NameOwnerChanged", [raw = s.get()](sd_bus_message* m) {
                               const char *name, *old_owner, *new_owner;
                               int r = sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner);
                               // The signal reports changes for other bus names too, hence the
                               // comparison. An empty new owner means that nobody holds the name
                               // any more.
                               if (r >= 0 && std::strcmp(name, kMutterRemoteDesktop) == 0 && !*new_owner) {
                                 raw->closed_ = true;
                               }
                               return r;
                             });
  if (!gone) return CaptureFailure(1, gone.error().Message());
  s->gone_watch_ = std::move(*gone);

  // This id is what ties the screen-cast session created next to the remote-desktop session.
  std::string session_id;
  if (auto e = bus->GetProperty(kMutterRemoteDesktop, s->session_path_, kMutterRemoteSession, "SessionId", "s",
                                [&](sd_bus_message* m) {
                                  const char* id;
                                  int r = sd_bus_message_read(m, "s", &id);
                                  if (r >= 0) session_id = id;
                                  return r;
                                })) {
    return CaptureFailure(1, "cannot read the remote-desktop session's id: " + e.Message());
  }
  std::string cast_path;
  if (auto e = bus->Call({kMutterScreenCast, kScreenCastPath, kMutterScreenCast, "CreateSession"},
                         [&](sd_bus_message* m) {
                           return sd_bus_message_append(m, "a{sv}", 1, "remote-desktop-session-id", "s",
                                                        session_id.c_str());
                         },
                         read_path)) {
    return CaptureFailure(1, "cannot open a GNOME screen-cast session: " + e.Message());
  }
  // Saved now because RecordMonitor's reply replaces path with the stream's path.
  cast_path = path;
  if (auto e = bus->Call({kMutterScreenCast, cast_path, kCastSession, "RecordMonitor"},
                         [&](sd_bus_message* m) {
                           return sd_bus_message_append(m, "sa{sv}", connector.c_str(), 1, "cursor-mode", "u",
                                                        kCursorAsMetadata);
                         },
                         read_path)) {
    return CaptureFailure(1, "cannot record monitor " + connector + ": " + e.Message());
  }
  // Needed twice: to subscribe to the stream's signal below and to tell Mutter which picture an
  // absolute pointer position refers to.
  s->stream_path_ = path;

  // Carries the node id from the signal handler to the waiting code. The handler holds its own
  // reference, so the state lives as long as the handler does.
  struct Pending {
    halvern::Mutex mu;
    halvern::CondVar cv;
    std::optional<uint32_t> node HV_GUARDED_BY(mu);
  };
  auto pending = std::make_shared<Pending>();
  // Subscribed before the session starts, since a signal sent before the subscription exists would
  // be lost and the wait below would run to its limit.
  auto added = bus->Subscribe(kMutterScreenCast, s->stream_path_, kCastStream, "PipeWireStreamAdded",
                              [pending](sd_bus_message* m) {
                                uint32_t node;
                                int r = sd_bus_message_read(m, "u", &node);
                                if (r < 0) return r;
                                halvern::MutexLock l(pending->mu);
                                pending->node = node;
                                pending->cv.SignalAll();
                                return 0;
                              });
  if (!added) return CaptureFailure(1, added.error().Message());
  // Only the remote-desktop session is told to start; the linked screen cast begins with it.
  if (auto e = bus->Call({kMutterRemoteDesktop, s->session_path_, kMutterRemoteSession, "Start"}, nullptr, nullptr)) {
    return CaptureFailure(1, "cannot start the GNOME remote-desktop session: " + e.Message());
  }
  {
    halvern::MutexLock l(pending->mu);
    auto deadline = std::chrono::steady_clock::now() + kNodeWait;
    // The deadline is a fixed point in time, so repeated wake-ups do not lengthen the wait. The
    // node is tested again afterwards because the loop also ends on a timeout or a closed session.
    while (!pending->node && !s->Closed() && pending->cv.WaitUntil(pending->mu, deadline)) {
    }
    if (!pending->node) return CaptureFailure(1, "GNOME named no screen-cast stream for monitor " + connector);
    // Written before the caller receives the session and not changed afterwards, so node() reads
    // it without a lock.
    s->node_ = *pending->node;
  }
  // Mutter gives the seat its virtual keyboard and pointer only now, and a
  // client binds them once it has heard of them: a first touch of each lets
  // that happen before a viewer's input arrives.
  (void)s->KeyboardKeycode(42, true);
  (void)s->KeyboardKeycode(42, false);
  (void)s->PointerMotionRelative(0, 0);
  return s;
}

// Also runs for sessions that Start gave up on, where one or both watches may still be null. A
// session Mutter has already closed gets no Stop.
MutterSession::~MutterSession() {
  if (!closed_) (void)bus_->Call({kMutterRemoteDesktop, session_path_, kMutterRemoteSession, "Stop"}, nullptr, nullptr);
  // The handlers write to closed_ through a bare pointer, so they are dropped while the object
  // still exists.
  closed_watch_.reset();
  gone_watch_.reset();
}

// The methods below pass fillers that capture their arguments by reference, so fill must be used
// before this returns and not kept.
halvern::Error MutterSession::Notify(const char* member, const BusFill& fill) {
  return bus_->Call({kMutterRemoteDesktop, session_path_, kMutterRemoteSession, member}, fill, nullptr);
}

halvern::Error MutterSession::KeyboardKeycode(uint32_t evdev, bool down) {
  // A bool passed through variable arguments is promoted to int, which is the type sd-bus expects
  // for "b".
  return Notify("NotifyKeyboardKeycode", [&](sd_bus_message* m) { return sd_bus_message_append(m, "ub", evdev, down); });
}

halvern::Error MutterSession::KeyboardKeysym(uint32_t keysym, bool down) {
  return Notify("NotifyKeyboardKeysym", [&](sd_bus_message* m) { return sd_bus_message_append(m, "ub", keysym, down); });
}

// Start sets stream_path_ before it hands out a session, so callers have a stream to refer to.
halvern::Error MutterSession::PointerMotionAbsolute(double x, double y) {
  return Notify("NotifyPointerMotionAbsolute",
                [&](sd_bus_message* m) { return sd_bus_message_append(m, "sdd", stream_path_.c_str(), x, y); });
}

// A relative move needs no stream, as it starts from wherever the pointer is.
halvern::Error MutterSession::PointerMotionRelative(double dx, double dy) {
  return Notify("NotifyPointerMotionRelative", [&](sd_bus_message* m) { return sd_bus_message_append(m, "dd", dx, dy); });
}

// The button code goes out as a signed "i", unlike the unsigned key codes; the signature must
// match the types passed.
halvern::Error MutterSession::PointerButton(int32_t evdev_button, bool down) {
  return Notify("NotifyPointerButton",
                [&](sd_bus_message* m) { return sd_bus_message_append(m, "ib", evdev_button, down); });
}

halvern::Error MutterSession::PointerAxisDiscrete(uint32_t axis, int32_t steps) {
  return Notify("NotifyPointerAxisDiscrete",
                [&](sd_bus_message* m) { return sd_bus_message_append(m, "ui", axis, steps); });
}

}  // namespace velmora::desk
