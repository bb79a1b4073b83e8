/*
 * Lets a test play the host's side of the bridge. A fallible call first goes to the object's
 * `calls`, and an error scripted there returns before any state changes, so a failed call leaves
 * the fake as it was. Only then is the object's own mutex taken to store or copy out state.
 * Getters return copies, which a test can inspect while other threads keep calling.
 */
#include "halvern/bridge/desktest/fake_host_objects.h"

#include <utility>
#include <vector>

#include "base/sprintf.h"

namespace halvern::desktest {

std::vector<std::string> FakeHID::Injected() {
  MutexLock l(mu_);
  return injected_;
}

Error FakeHID::Inject(const std::string& msg) {
  HV_RETURN_IF_ERROR(calls.Record("Inject", msg));
  MutexLock l(mu_);
  injected_.push_back(msg);
  return {};
}

// Moves the token just as `SetText` does but leaves no entry in `calls`. The token starts at 1, so
// the first copy makes it 2. Text and image replace each other: setting one clears the other.
void FakeClipboard::CopyLocally(std::string text) {
  MutexLock l(mu_);
  ++token_;
  text_ = std::move(text);
  image_.clear();
}

void FakeClipboard::CopyImageLocally(std::vector<uint8_t> png) {
  MutexLock l(mu_);
  ++token_;
  text_.clear();
  image_ = std::move(png);
}

std::string FakeClipboard::text() {
  MutexLock l(mu_);
  return text_;
}

std::vector<uint8_t> FakeClipboard::image() {
  MutexLock l(mu_);
  return image_;
}

// Not recorded, so polling the token does not fill `calls`.
int64_t FakeClipboard::ChangeToken() {
  MutexLock l(mu_);
  return token_;
}

Result<std::vector<uint8_t>> FakeClipboard::ReadImage() {
  HV_RETURN_IF_ERROR(calls.Record("ReadImage"));
  MutexLock l(mu_);
  return image_;
}

Result<std::string> FakeClipboard::ReadText() {
  HV_RETURN_IF_ERROR(calls.Record("ReadText"));
  MutexLock l(mu_);
  return text_;
}

Error FakeClipboard::SetImage(std::span<const uint8_t> png) {
  // The log gets only the size, "3 bytes" for a three-byte image; the content is read back through
  // `image()`.
  HV_RETURN_IF_ERROR(calls.Record("SetImage", Sprintf("%d bytes", png.size())));
  MutexLock l(mu_);
  ++token_;
  image_.assign(png.begin(), png.end());
  text_.clear();
  return {};
}

Error FakeClipboard::SetText(const std::string& text) {
  HV_RETURN_IF_ERROR(calls.Record("SetText", text));
  MutexLock l(mu_);
  ++token_;
  text_ = text;
  image_.clear();
  return {};
}

bool FakeAudioCapturer::running() {
  MutexLock l(mu_);
  return running_;
}

Error FakeAudioCapturer::SetBitrate(int32_t bps) { return calls.Record("SetBitrate", Sprintf("%d", bps)); }

Result<std::string> FakeAudioCapturer::Start(const std::string& config) {
  HV_RETURN_IF_ERROR(calls.Record("Start", config));
  MutexLock l(mu_);
  running_ = true;
  return std::string();
}

Error FakeAudioCapturer::Stop() {
  HV_RETURN_IF_ERROR(calls.Record("Stop"));
  MutexLock l(mu_);
  running_ = false;
  return {};
}

void FakeAudioSink::SetStats(int32_t session, std::string json) {
  MutexLock l(mu_);
  stats_[session] = std::move(json);
}

std::vector<SubmittedAudio> FakeAudioSink::Submitted() {
  MutexLock l(mu_);
  return submitted_;
}

Result<std::string> FakeAudioSink::Start(const std::string& params) {
  HV_RETURN_IF_ERROR(calls.Record("Start", params));
  return std::string();
}

std::string FakeAudioSink::Stats(int32_t session) {
  MutexLock l(mu_);
  auto it = stats_.find(session);
  return it == stats_.end() ? "" : it->second;
}

Error FakeAudioSink::Stop() { return calls.Record("Stop"); }

Error FakeAudioSink::SubmitAudio(int32_t session, std::span<const uint8_t> packet, uint32_t seq, uint32_t rtp_ts) {
  HV_RETURN_IF_ERROR(calls.Record("SubmitAudio"));
  MutexLock l(mu_);
  // The span only borrows the caller's bytes, so the packet's length is kept and not its content.
  submitted_.push_back({session, seq, rtp_ts, packet.size()});
  return {};
}

void FakeDragExtractor::SetFiles(std::string files) {
  MutexLock l(mu_);
  files_ = std::move(files);
}

Result<std::string> FakeDragExtractor::ExtractDragFiles() {
  HV_RETURN_IF_ERROR(calls.Record("ExtractDragFiles"));
  MutexLock l(mu_);
  return files_;
}

void FakeLocalDrag::SetResult(int64_t r) {
  MutexLock l(mu_);
  result_ = r;
}

// The return type has no room for an Error, so one scripted for this operation is dropped and
// `result_` comes back regardless.
int64_t FakeLocalDrag::LocalDragFiles(const std::string& files) {
  (void)calls.Record("LocalDragFiles", files);
  MutexLock l(mu_);
  return result_;
}

}  // namespace halvern::desktest
