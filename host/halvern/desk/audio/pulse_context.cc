#include "host/halvern/desk/audio/pulse_context.h"

#include <string>
#include <thread>

namespace velmora::desk {

halvern::Result<std::unique_ptr<PulseConnection>> PulseConnection::Connect(const char* client_name,
                                                                           std::chrono::milliseconds limit) {
  std::unique_ptr<PulseConnection> c(new PulseConnection());
  c->loop_ = pa_threaded_mainloop_new();
  if (c->loop_ == nullptr) return halvern::Error::New("pulseaudio: cannot create a main loop");
  c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), client_name);
  if (c->context_ == nullptr) return halvern::Error::New("pulseaudio: cannot create a context");
  if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return halvern::Error::New("pulseaudio: " + c->LastError());
  if (pa_threaded_mainloop_start(c->loop_) < 0) return halvern::Error::New("pulseaudio: cannot start the main loop");
  Lock lock(*c);
  pa_context* ctx = c->context_;
  bool ready = c->WaitLocked(
      [ctx] {
        auto s = pa_context_get_state(ctx);
        return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
      },
      limit);
  if (!ready) return halvern::Error::New("pulseaudio: the server did not answer in time");
  if (pa_context_get_state(ctx) != PA_CONTEXT_READY) return halvern::Error::New("pulseaudio: " + c->LastError());
  return c;
}

PulseConnection::~PulseConnection() {
  if (loop_ != nullptr) pa_threaded_mainloop_stop(loop_);
  if (context_ != nullptr) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
}

std::string PulseConnection::LastError() const { return pa_strerror(pa_context_errno(context_)); }

halvern::Error PulseConnection::AwaitStreamReady(pa_stream* stream, const char* what,
                                                 std::chrono::milliseconds limit) {
  const bool ready = WaitLocked(
      [stream] {
        auto s = pa_stream_get_state(stream);
        return s == PA_STREAM_READY || !PA_STREAM_IS_GOOD(s);
      },
      limit);
  if (!ready) return halvern::Error::New(std::string("pulseaudio: the ") + what + " stream did not start in time");
  if (pa_stream_get_state(stream) != PA_STREAM_READY) return halvern::Error::New("pulseaudio: " + LastError());
  return {};
}

}  // namespace velmora::desk
