// File: host/halvern/desk/capture/session_bus.h
//
// `SessionBus`: the user's session bus (sd-bus), shared by the desk host's
// threads. An sd-bus connection belongs to no thread, so every use of it
// holds one lock; a thread of the bus's own dispatches what arrives between
// calls. Message builders, reply readers and signal handlers all run with
// that lock held: they read or fill their message and must not call back
// into the bus.
#pragma once

#include <systemd/sd-bus.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/mutex.h"
#include "base/result.h"

namespace velmora::desk {

struct BusMethod {
  const char* service;
  std::string path;
  const char* interface;
  const char* member;
};

// Appends a call's arguments, or reads a reply or signal; sd-bus's negative
// errno on failure.
using BusFill = std::function<int(sd_bus_message*)>;

class SessionBus : public std::enable_shared_from_this<SessionBus> {
 public:
  // $DBUS_SESSION_BUS_ADDRESS, else $XDG_RUNTIME_DIR/bus.
  static halvern::Result<std::shared_ptr<SessionBus>> Open();
  ~SessionBus();
  SessionBus(const SessionBus&) = delete;
  SessionBus& operator=(const SessionBus&) = delete;

  // Calls a method: `fill` appends its arguments (may be null), `read`
  // reads its reply (may be null). The error names the member and the
  // peer's reason.
  halvern::Error Call(const BusMethod& m, const BusFill& fill, const BusFill& read) HV_EXCLUDES(mu_);
  // One property's value, read by `read` from inside its variant.
  halvern::Error GetProperty(const char* service, const std::string& path, const char* interface,
                             const char* name, const char* type, const BusFill& read) HV_EXCLUDES(mu_);
  bool NameHasOwner(const char* name) HV_EXCLUDES(mu_);

  // Handles the signals that match until the returned handle is dropped.
  class Subscription {
   public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

   private:
    friend class SessionBus;
    Subscription(std::shared_ptr<SessionBus> bus, BusFill handler)
        : bus_(std::move(bus)), handler_(std::move(handler)) {}
    std::shared_ptr<SessionBus> bus_;
    BusFill handler_;
    sd_bus_slot* slot_ = nullptr;
  };
  halvern::Result<std::unique_ptr<Subscription>> Subscribe(const char* sender, const std::string& path,
                                                           const char* interface, const char* member,
                                                           BusFill handler) HV_EXCLUDES(mu_);

  // False once the connection broke.
  bool Healthy() HV_EXCLUDES(mu_);

 private:
  explicit SessionBus(sd_bus* bus);
  void Run() HV_EXCLUDES(mu_);
  void Wake();

  halvern::Mutex mu_;
  sd_bus* const bus_;
  bool stopping_ HV_GUARDED_BY(mu_) = false;
  bool broken_ HV_GUARDED_BY(mu_) = false;
  int wake_fd_ = -1;
  std::thread thread_;
};

// "<what>: <the peer's error name and message>" for a failed sd-bus call.
halvern::Error BusFailure(const std::string& what, int r, const sd_bus_error* e);

}  // namespace velmora::desk
