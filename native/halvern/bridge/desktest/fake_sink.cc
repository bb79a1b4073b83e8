/*
 * Maps each session id to a decoder and a texture number: Start fills the map, SubmitFrame looks a
 * session up in it, and Stop empties it. A session must be started before its frames are taken.
 * Capabilities, Start and Stop go through the call log first, and an error from it returns before
 * any state changes; SubmitFrame is not logged. One mutex guards the sessions, the recorded frames
 * and the settings.
 */
#include "halvern/bridge/desktest/fake_sink.h"

#include <nlohmann/json.hpp>

#include "base/sprintf.h"

namespace halvern::desktest {
namespace {

// A value of `j` by key, matched without regard to case as the bridge's
// readers do; null when absent.
nlohmann::json Field(const nlohmann::json& j, std::string_view key) {
  if (!j.is_object()) return nullptr;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& k = it.key();
    if (k.size() == key.size() && std::equal(k.begin(), k.end(), key.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return it.value();
    }
  }
  return nullptr;
}

}  // namespace

FakeSink::FakeSink(std::shared_ptr<qvtime::Clock> clock)
    : clock_(clock ? std::move(clock) : std::make_shared<qvtime::StdClock>()) {}

void FakeSink::SetCapabilities(std::string json) {
  MutexLock l(mu_);
  caps_ = std::move(json);
}

void FakeSink::SetAccepting(bool accept) {
  MutexLock l(mu_);
  accepting_ = accept;
}

std::vector<SinkFrame> FakeSink::Frames() {
  MutexLock l(mu_);
  return frames_;
}

std::vector<int32_t> FakeSink::Sessions() {
  MutexLock l(mu_);
  std::vector<int32_t> out;
  for (const auto& [id, s] : sessions_) out.push_back(id);
  return out;
}

Result<std::string> FakeSink::Capabilities() {
  HV_RETURN_IF_ERROR(calls.Record("Capabilities"));
  MutexLock l(mu_);
  return caps_;
}

Result<std::string> FakeSink::Start(const std::string& welcome) {
  HV_RETURN_IF_ERROR(calls.Record("Start", welcome));
  // Malformed text parses to a discarded value rather than throwing; that is no object, so each
  // Field below is null and the check rejects it.
  const nlohmann::json w = nlohmann::json::parse(welcome, nullptr, false);
  const nlohmann::json id = Field(w, "sessionId"), width = Field(w, "width"), height = Field(w, "height");
  const nlohmann::json codec = Field(w, "codec");
  if (!id.is_number_integer() || !width.is_number_integer() || !height.is_number_integer() || width <= 0 ||
      height <= 0 || codec != "h264") {
    return Errorf("unsupported geometry or codec: %s", welcome);
  }
  const auto session = id.get<int32_t>();
  MutexLock l(mu_);
  auto it = sessions_.find(session);
  if (it == sessions_.end()) {
    // Opened before the emplace, so a failed Open leaves no session behind and uses up no texture
    // number.
    HV_ASSIGN_OR_RETURN(std::unique_ptr<BarcodeDecoder> dec, BarcodeDecoder::Open());
    it = sessions_.emplace(session, Session{next_texture_++, std::move(dec)}).first;
  }
  return Sprintf(R"({"textureId":%d})", it->second.texture);
}

Error FakeSink::Stop() {
  HV_RETURN_IF_ERROR(calls.Record("Stop"));
  MutexLock l(mu_);
  // The recorded frames stay readable, and next_texture_ runs on: a session that had texture 1
  // gets a higher number when started again.
  sessions_.clear();
  return {};
}

Result<bool> FakeSink::SubmitFrame(int32_t session, std::span<const uint8_t> frame, const std::string& meta) {
  MutexLock l(mu_);
  auto it = sessions_.find(session);
  if (frame.empty() || it == sessions_.end() || !accepting_) return false;
  SinkFrame rec;
  rec.session = session;
  // A missing "k", or one that is not a boolean, counts as false.
  rec.key = Field(nlohmann::json::parse(meta, nullptr, false), "k") == true;
  // A frame that fails to decode is still recorded and accepted, just without an index.
  if (Result<uint32_t> n = it->second.decoder->Decode(frame); n.ok()) rec.index = *n;
  rec.at = clock_->Now();
  frames_.push_back(rec);
  return true;
}

}  // namespace halvern::desktest
