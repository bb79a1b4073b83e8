// File: host/halvern/desk/audio/pulse_context.h
//
// `PulseConnection`: a PulseAudio threaded main loop with a context that
// is ready, shared by the record and playback streams. Stream callbacks
// run on the loop's thread with its lock held; `Lock` takes that lock
// from other threads. A connection or stream that is not ready within its
// limit is an error, never a silent success.
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/result.h"

namespace velmora::desk {

class PulseConnection {
 public:
  // Connects to the default server (PULSE_SERVER or the user's runtime
  // directory) within `limit`.
  static halvern::Result<std::unique_ptr<PulseConnection>> Connect(const char* client_name,
                                                                   std::chrono::milliseconds limit);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  // The server's last error as text.
  std::string LastError() const;

  // Waits, with the loop's lock held, until `ready` holds or `limit`
  // passes; false on the limit.
  template <typename Ready>
  bool WaitLocked(Ready ready, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      // The loop's wait has no limit, so poll: states change rarely.
      pa_threaded_mainloop_unlock(loop_);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      pa_threaded_mainloop_lock(loop_);
    }
    return true;
  }

  // Waits, with the loop's lock held, until `stream` is ready; an error
  // naming `what` ("record", "playback") when it fails or `limit` passes.
  halvern::Error AwaitStreamReady(pa_stream* stream, const char* what, std::chrono::milliseconds limit);

  class Lock {
   public:
    explicit Lock(PulseConnection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

 private:
  PulseConnection() = default;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

}  // namespace velmora::desk
