/*
 * Runs one sd-bus connection for several threads under a single mutex. A background thread
 * dispatches incoming messages with the lock held, then polls the socket and an eventfd without
 * it, so that callers can get in. Method calls are made on the caller's own thread and wake the
 * background one afterwards. Signal handlers live in subscription handles, each of which keeps the
 * bus alive until it is dropped.
 */
#include "host/halvern/desk/capture/session_bus.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace velmora::desk {

namespace {

// The handler's result is dropped: returning 0 lets sd-bus go on offering the signal to other
// matches.
int Trampoline(sd_bus_message* m, void* userdata, sd_bus_error*) {
  (*static_cast<BusFill*>(userdata))(m);
  return 0;
}

uint64_t MonotonicMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

// r is a negative errno, used only when e is null or unset; otherwise the peer's error name and
// message say more.
halvern::Error BusFailure(const std::string& what, int r, const sd_bus_error* e) {
  std::string why = e && sd_bus_error_is_set(e) ? std::string(e->name) + (e->message ? ": " + std::string(e->message) : "")
                                                : std::strerror(-r);
  return halvern::Error::New(what + ": " + why);
}

halvern::Result<std::shared_ptr<SessionBus>> SessionBus::Open() {
  sd_bus* bus = nullptr;
  if (int r = sd_bus_open_user(&bus); r < 0) return BusFailure("cannot reach the session bus", r, nullptr);
  std::shared_ptr<SessionBus> self(new SessionBus(bus));
  if (self->wake_fd_ < 0) return halvern::Error::New("cannot make the session bus's wake-up descriptor");
  try {
    // The thread gets a raw pointer: a shared one would keep the bus alive for as long as the
    // thread runs, and the destructor that stops it would never start.
    self->thread_ = std::thread([raw = self.get()] { raw->Run(); });
  } catch (const std::system_error& e) {
    return halvern::Error::New(std::string("cannot start the session bus thread: ") + e.what());
  }
  return self;
}

SessionBus::SessionBus(sd_bus* bus) : bus_(bus), wake_fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

// The flag is set before the wake-up, so the woken thread is sure to see it. The join comes before
// the bus and the descriptor are released, since the thread uses both.
SessionBus::~SessionBus() {
  {
    halvern::MutexLock l(mu_);
    stopping_ = true;
  }
  Wake();
  if (thread_.joinable()) thread_.join();
  sd_bus_flush_close_unref(bus_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

void SessionBus::Wake() {
  uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

void SessionBus::Run() {
  while (true) {
    int fd, events;
    uint64_t due = UINT64_MAX;
    {
      halvern::MutexLock l(mu_);
      if (stopping_) return;
      int r;
      // Drained until nothing is left, because messages already queued inside sd-bus would not
      // make the socket readable for poll. Signal handlers run from here, under mu_.
      while ((r = sd_bus_process(bus_, nullptr)) > 0) {
      }
      if (r < 0) {
        broken_ = true;
        return;
      }
      // Read again on each pass and under the lock, since a call on another thread can change what
      // sd-bus waits for.
      fd = sd_bus_get_fd(bus_);
      events = sd_bus_get_events(bus_);
      sd_bus_get_timeout(bus_, &due);
    }
    int timeout_ms = -1;
    if (due != UINT64_MAX) {
      uint64_t now = MonotonicMicros();
      // due is an absolute monotonic time. The wait is rounded up, so 1500 us becomes 2 ms;
      // rounding down would wake too early and spin. The 60 s cap costs just an extra pass.
      timeout_ms = due <= now ? 0 : static_cast<int>(std::min<uint64_t>((due - now + 999) / 1000, 60000));
    }
    pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {wake_fd_, POLLIN, 0}};
    if (poll(fds, 2, timeout_ms) < 0 && errno != EINTR) {
      halvern::MutexLock l(mu_);
      broken_ = true;
      return;
    }
    // One read clears the counter however many wake-ups were added; left set, it would make every
    // later poll return at once. The descriptor is non-blocking, so the read also returns when
    // only the socket woke the thread.
    uint64_t drained;
    (void)!read(wake_fd_, &drained, sizeof drained);
  }
}

// Holds mu_ until the reply or the timeout (0 means sd-bus's default), so a slow peer delays the
// other users of the bus and the dispatching thread too. The first failing step skips the later
// ones, and the cleanup accepts messages that are still null.
halvern::Error SessionBus::Call(const BusMethod& m, const BusFill& fill, const BusFill& read) {
  halvern::Error out;
  {
    halvern::MutexLock l(mu_);
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    sd_bus_error err = SD_BUS_ERROR_NULL;
    int r = sd_bus_message_new_method_call(bus_, &call, m.service, m.path.c_str(), m.interface, m.member);
    if (r >= 0 && fill) r = fill(call);
    if (r >= 0) r = sd_bus_call(bus_, call, 0, &err, &reply);
    if (r < 0) {
      out = BusFailure(m.member, r, &err);
    } else if (read && (r = read(reply)) < 0) {
      out = BusFailure(std::string("unexpected reply to ") + m.member, r, nullptr);
    }
    sd_bus_error_free(&err);
    sd_bus_message_unref(reply);
    sd_bus_message_unref(call);
  }
  // The call may have read signals off the socket: the thread dispatches them.
  Wake();
  return out;
}

// type is the signature of the value inside the variant, such as "u"; a property of another type
// fails on entering the container, before read runs.
halvern::Error SessionBus::GetProperty(const char* service, const std::string& path, const char* interface,
                                       const char* name, const char* type, const BusFill& read) {
  return Call({service, path, "org.freedesktop.DBus.Properties", "Get"},
              [&](sd_bus_message* m) { return sd_bus_message_append(m, "ss", interface, name); },
              [&](sd_bus_message* m) {
                int r = sd_bus_message_enter_container(m, 'v', type);
                if (r < 0) return r;
                r = read(m);
                return r < 0 ? r : sd_bus_message_exit_container(m);
              });
}

bool SessionBus::NameHasOwner(const char* name) {
  // An int because sd-bus stores a "b" as four bytes. A failed call counts as no owner.
  int owned = 0;
  halvern::Error e = Call({"org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner"},
                          [&](sd_bus_message* m) { return sd_bus_message_append(m, "s", name); },
                          [&](sd_bus_message* m) { return sd_bus_message_read(m, "b", &owned); });
  return !e && owned;
}

halvern::Result<std::unique_ptr<SessionBus::Subscription>> SessionBus::Subscribe(const char* sender,
                                                                                 const std::string& path,
                                                                                 const char* interface,
                                                                                 const char* member,
                                                                                 BusFill handler) {
  // sd-bus keeps the address of handler_, so the subscription is on the heap before the match is
  // added and must stay in place.
  std::unique_ptr<Subscription> sub(new Subscription(shared_from_this(), std::move(handler)));
  halvern::MutexLock l(mu_);
  if (int r = sd_bus_match_signal(bus_, &sub->slot_, sender, path.c_str(), interface, member, Trampoline,
                                  &sub->handler_);
      r < 0) {
    return BusFailure(std::string("cannot watch ") + member, r, nullptr);
  }
  return sub;
}

// Taking the lock waits out a handler that is running, so handler_ is not destroyed under it. For
// the same reason a handler must not drop its own subscription: it already runs with the lock
// held.
SessionBus::Subscription::~Subscription() {
  if (!slot_) return;
  halvern::MutexLock l(bus_->mu_);
  sd_bus_slot_unref(slot_);
}

bool SessionBus::Healthy() {
  halvern::MutexLock l(mu_);
  return !broken_ && sd_bus_is_open(bus_) > 0;
}

}  // namespace velmora::desk
