// File: halvern/bridge/desktest/fake_desk_services.h
//
// The desk's services without a bridge: a fake clock, a task group of its
// own, the log lines kept, the host objects a test sets, and a remote files
// dialer that records what it was asked and fails.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "halvern/bridge/deskstream_services.h"
#include "halvern/bridge/mesh_fs.h"
#include "qvtime/fake_clock.h"

namespace halvern::desktest {

class FakeDeskServices final : public bridge::DeskServices {
 public:
  std::shared_ptr<qvtime::FakeClock> clock = qvtime::FakeClock::New();
  std::shared_ptr<bridge::DeskCapturer> capturer;
  std::shared_ptr<bridge::DeskAudioCapturer> audio_capturer;
  std::shared_ptr<bridge::DeskClipboard> clipboard;
  std::shared_ptr<bridge::DeskDragExtractor> drag;
  std::shared_ptr<bridge::DeskLocalDrag> local_drag;
  std::shared_ptr<bridge::DeskStreamSink> sink;
  std::shared_ptr<bridge::DeskAudioSink> audio_sink;
  std::shared_ptr<bridge::CursorListener> cursor_listener;

  // A remote files dial as the desk asked for it.
  struct Dial {
    std::string host;
    int32_t timeout_ms = 0;
    Time deadline;  // the context's; zero without one
  };

  bridge::deskVideoEnv Env() override {
    bridge::deskVideoEnv env;
    env.clock = clock;
    env.backendLine = [this](const std::string&, const std::string& text) { note(text); };
    env.userLine = [this](const std::string& text) { note(text); };
    return env;
  }
  TaskGroup& DeskTasks() override { return tasks; }
  std::shared_ptr<bridge::DeskCapturer> Capturer() override { return capturer; }
  std::shared_ptr<bridge::DeskAudioCapturer> AudioCapturer() override { return audio_capturer; }
  std::shared_ptr<bridge::DeskClipboard> Clipboard() override { return clipboard; }
  std::shared_ptr<bridge::DeskDragExtractor> DragExtractor() override { return drag; }
  std::shared_ptr<bridge::DeskLocalDrag> LocalDrag() override { return local_drag; }
  std::shared_ptr<bridge::DeskStreamSink> StreamSink() override { return sink; }
  std::shared_ptr<bridge::DeskAudioSink> AudioSink() override { return audio_sink; }
  std::shared_ptr<bridge::CursorListener> CursorListen() override { return cursor_listener; }
  Result<bridge::DeskPeer> WhoIs(const Context&, const netio::Addr&) override {
    return Error::New("no peers without a mesh");
  }
  std::string PeerSource(const netio::Addr& remote) override { return remote.String(); }
  std::shared_ptr<bridge::MeshServer> Mesh() override { return nullptr; }
  Result<std::unique_ptr<bridge::MeshFSLink>> RemoteFiles(const Context& ctx, const std::string& host,
                                                          int32_t timeout_ms) override {
    MutexLock l(mu_);
    dials_.push_back({host, timeout_ms, ctx.Deadline().value_or(Time())});
    return Error::New("no remote files without a mesh");
  }

  std::vector<std::string> Lines() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return lines_;
  }
  std::vector<Dial> Dials() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return dials_;
  }

  void note(const std::string& text) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    lines_.push_back(text);
  }

 private:
  Mutex mu_;
  std::vector<std::string> lines_ HV_GUARDED_BY(mu_);
  std::vector<Dial> dials_ HV_GUARDED_BY(mu_);

 public:
  // Last: its destructor waits for the tasks, which may still log.
  TaskGroup tasks;
};

}  // namespace halvern::desktest
