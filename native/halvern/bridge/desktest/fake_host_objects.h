// File: halvern/bridge/desktest/fake_host_objects.h
//
// Recording, scriptable stand-ins for the host application's desk objects
// other than the capturer and the stream sink: input injector, clipboard,
// audio capturer and sink, drag extractor and local drag, and the cursor and
// viewer-list listeners. Each notes its calls in `calls` (failures scripted
// there per operation) and keeps what it was given.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "halvern/bridge/deskstream_iface.h"
#include "halvern/bridge/desktest/call_log.h"

namespace halvern::desktest {

class FakeHID final : public bridge::DeskHIDInjector {
 public:
  CallLog calls;
  std::vector<std::string> Injected() HV_EXCLUDES(mu_);
  Error Inject(const std::string& msg) override HV_EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::vector<std::string> injected_ HV_GUARDED_BY(mu_);
};

// The change token moves before a setter returns, as a pasteboard's does.
class FakeClipboard final : public bridge::DeskClipboard {
 public:
  CallLog calls;
  // A copy made on this machine (not through the bridge).
  void CopyLocally(std::string text) HV_EXCLUDES(mu_);
  void CopyImageLocally(std::vector<uint8_t> png) HV_EXCLUDES(mu_);
  std::string text() HV_EXCLUDES(mu_);
  std::vector<uint8_t> image() HV_EXCLUDES(mu_);

  int64_t ChangeToken() override HV_EXCLUDES(mu_);
  Result<std::vector<uint8_t>> ReadImage() override HV_EXCLUDES(mu_);
  Result<std::string> ReadText() override HV_EXCLUDES(mu_);
  Error SetImage(std::span<const uint8_t> png) override HV_EXCLUDES(mu_);
  Error SetText(const std::string& text) override HV_EXCLUDES(mu_);

 private:
  Mutex mu_;
  int64_t token_ HV_GUARDED_BY(mu_) = 1;
  std::string text_ HV_GUARDED_BY(mu_);
  std::vector<uint8_t> image_ HV_GUARDED_BY(mu_);
};

class FakeAudioCapturer final : public bridge::DeskAudioCapturer {
 public:
  CallLog calls;
  bool running() HV_EXCLUDES(mu_);

  Error SetBitrate(int32_t bps) override;
  Result<std::string> Start(const std::string& config) override HV_EXCLUDES(mu_);
  Error Stop() override HV_EXCLUDES(mu_);

 private:
  Mutex mu_;
  bool running_ HV_GUARDED_BY(mu_) = false;
};

struct SubmittedAudio {
  int32_t session = 0;
  uint32_t seq = 0, rtp_ts = 0;
  size_t bytes = 0;
};

class FakeAudioSink final : public bridge::DeskAudioSink {
 public:
  CallLog calls;
  // The Stats answer for a session (none scripted: empty text).
  void SetStats(int32_t session, std::string json) HV_EXCLUDES(mu_);
  std::vector<SubmittedAudio> Submitted() HV_EXCLUDES(mu_);

  Result<std::string> Start(const std::string& params) override;
  std::string Stats(int32_t session) override HV_EXCLUDES(mu_);
  Error Stop() override;
  Error SubmitAudio(int32_t session, std::span<const uint8_t> packet, uint32_t seq, uint32_t rtp_ts) override
      HV_EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::map<int32_t, std::string> stats_ HV_GUARDED_BY(mu_);
  std::vector<SubmittedAudio> submitted_ HV_GUARDED_BY(mu_);
};

class FakeDragExtractor final : public bridge::DeskDragExtractor {
 public:
  CallLog calls;
  void SetFiles(std::string files) HV_EXCLUDES(mu_);
  Result<std::string> ExtractDragFiles() override HV_EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::string files_ HV_GUARDED_BY(mu_);
};

class FakeLocalDrag final : public bridge::DeskLocalDrag {
 public:
  CallLog calls;
  void SetResult(int64_t r) HV_EXCLUDES(mu_);
  int64_t LocalDragFiles(const std::string& files) override HV_EXCLUDES(mu_);

 private:
  Mutex mu_;
  int64_t result_ HV_GUARDED_BY(mu_) = 0;
};

// The documents a listener received, in order.
class DocLog {
 public:
  void Add(const std::string& doc) HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    docs_.push_back(doc);
  }
  std::vector<std::string> Docs() HV_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return docs_;
  }

 private:
  Mutex mu_;
  std::vector<std::string> docs_ HV_GUARDED_BY(mu_);
};

class RecordingCursorListener final : public bridge::CursorListener, public DocLog {
 public:
  void OnCursor(const std::string& doc) override { Add(doc); }
};

class RecordingViewersListener final : public bridge::DeskViewersListener, public DocLog {
 public:
  void OnDeskViewers(const std::string& doc) override { Add(doc); }
};

}  // namespace halvern::desktest
