#include "host/halvern/desk/render/stream_sink.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "host/halvern/desk/capture/capture_rules.h"
#include "host/halvern/desk/render/sink_error.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace velmora::desk {

using halvern::MutexLock;
using nlohmann::json;

namespace {

constexpr int kBadGeometryOrCodec = 1;
constexpr int kNoRegistry = 2;
constexpr int kRegistrationFailed = 4;
constexpr int kJsonEncode = 6;

struct Welcome {
  int32_t session_id = 0;
  int64_t token = 0;
  std::string codec = "h264";
  int64_t width = 0;
  int64_t height = 0;
};

// A document that is not an object, or that holds one of the five keys with
// a value of another type, counts as one without any of them.
Welcome DecodeWelcome(std::optional<std::string_view> text) {
  if (!text) return {};
  const json doc = json::parse(*text, nullptr, false);
  if (!doc.is_object()) return {};
  Welcome w;
  bool ok = true;
  auto integer = [&](const char* key, auto& out) {
    auto it = doc.find(key);
    if (it == doc.end()) return;
    using T = std::decay_t<decltype(out)>;
    if (!it->is_number_integer()) {
      ok = false;
    } else if (it->is_number_unsigned()) {
      const uint64_t v = it->get<uint64_t>();
      ok = ok && v <= uint64_t(std::numeric_limits<T>::max());
      out = static_cast<T>(v);
    } else {
      const int64_t v = it->get<int64_t>();
      ok = ok && v >= int64_t(std::numeric_limits<T>::min()) && v <= int64_t(std::numeric_limits<T>::max());
      out = static_cast<T>(v);
    }
  };
  integer("sessionId", w.session_id);
  integer("engineToken", w.token);
  integer("width", w.width);
  integer("height", w.height);
  if (auto it = doc.find("codec"); it != doc.end()) {
    if (it->is_string()) {
      w.codec = it->get<std::string>();
    } else {
      ok = false;
    }
  }
  return ok ? w : Welcome{};
}

bool AcceptedCodec(std::string lower) {
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const char* name : {"h264", "hevc", "h265", "h.265", "avc", "h.264"}) {
    if (lower == name) return true;
  }
  return false;
}

std::string InitDocument(int64_t texture_id) { return json{{"textureId", texture_id}}.dump(); }

bool DecodesHevc() {
  const char* env = std::getenv("VELMORA_DESK_DECODE_HEVC");
  if (env != nullptr && std::string_view(env) == "0") return false;
  return avcodec_find_decoder_by_name("hevc") != nullptr;
}

}  // namespace

DeskStreamSink::DeskStreamSink(std::shared_ptr<halvern::qvtime::Clock> clock, halvern::logger::Logf logf)
    : clock_(std::move(clock)), logf_(std::move(logf)) {}

DeskStreamSink::~DeskStreamSink() { Stop(); }

halvern::Result<std::string> DeskStreamSink::Capabilities() {
  json codecs = json::array({"h264"});
  if (DecodesHevc()) codecs.push_back("hevc");
  try {
    return json{{"decodeCodecs", codecs}}.dump();
  } catch (const json::exception&) {
    return SinkFailure(kJsonEncode, "json encode");
  }
}

std::shared_ptr<texture::TextureRegistry> DeskStreamSink::RegistryForLocked(int64_t token) {
  for (int64_t t : {token, int64_t{0}}) {
    if (auto it = engines_.find(t); it != engines_.end()) return it->second;
  }
  return engines_.empty() ? nullptr : engines_.begin()->second;
}

halvern::Result<std::string> DeskStreamSink::Start(std::optional<std::string_view> welcome) {
  const Welcome w = DecodeWelcome(welcome);
  if (w.width <= 0 || w.height <= 0 || w.width > std::numeric_limits<int>::max() ||
      w.height > std::numeric_limits<int>::max() || !AcceptedCodec(w.codec)) {
    return SinkFailure(kBadGeometryOrCodec, "unsupported geometry or codec: " + std::string(welcome.value_or("")));
  }
  const std::string codec = NormalizeCodec(w.codec);
  std::shared_ptr<texture::TextureRegistry> registry;
  {
    MutexLock l(lock_);
    if (auto it = renderers_.find(w.session_id); it != renderers_.end()) {
      // A start for a running session answers its texture; nothing changes.
      return InitDocument(it->second->texture_id());
    }
    registry = RegistryForLocked(w.token);
  }
  if (!registry) return SinkFailure(kNoRegistry, "texture registry not wired (viewer unavailable)");
  auto renderer = SessionRenderer::New(registry, w.token, w.session_id, clock_, logf_);
  const std::optional<int64_t> id = renderer->Start(static_cast<int>(w.width), static_cast<int>(w.height), codec);
  if (!id) return SinkFailure(kRegistrationFailed, "texture registration / decoder prep failed");
  std::shared_ptr<SessionRenderer> replaced;
  {
    MutexLock l(lock_);
    std::shared_ptr<SessionRenderer>& slot = renderers_[w.session_id];
    replaced = std::exchange(slot, renderer);
  }
  // Only a start racing another for the same id gets here; the loser's
  // texture must not stay registered with nobody to end it.
  if (replaced) replaced->Teardown();
  return InitDocument(*id);
}

bool DeskStreamSink::Stop() {
  std::map<int32_t, std::shared_ptr<SessionRenderer>> taken;
  {
    MutexLock l(lock_);
    taken.swap(renderers_);
  }
  for (auto& entry : taken) entry.second->Teardown();
  return true;
}

halvern::Result<bool> DeskStreamSink::SubmitFrame(int32_t session_id, std::span<const uint8_t> frame) {
  if (frame.empty()) return false;
  std::shared_ptr<SessionRenderer> renderer = Renderer(session_id);
  if (!renderer) return false;
  bool produced = false;
  if (halvern::Error err = renderer->Submit(frame, &produced)) return err;
  return produced;
}

void DeskStreamSink::AttachEngine(int64_t token, std::shared_ptr<texture::TextureRegistry> registry) {
  MutexLock l(lock_);
  engines_[token] = std::move(registry);
}

std::vector<int32_t> DeskStreamSink::DetachEngine(int64_t token) {
  std::vector<std::shared_ptr<SessionRenderer>> taken;
  std::shared_ptr<texture::TextureRegistry> forgotten;  // released after the lock
  {
    MutexLock l(lock_);
    if (auto it = engines_.find(token); it != engines_.end()) {
      forgotten = std::move(it->second);
      engines_.erase(it);
    }
    for (auto it = renderers_.begin(); it != renderers_.end();) {
      if (it->second->token() == token) {
        taken.push_back(std::move(it->second));
        it = renderers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  std::vector<int32_t> ids;
  for (auto& r : taken) {
    r->Teardown();
    ids.push_back(r->session_id());
  }
  return ids;
}

void DeskStreamSink::CloseRenderer(int32_t session_id) {
  std::shared_ptr<SessionRenderer> taken;
  {
    MutexLock l(lock_);
    if (auto it = renderers_.find(session_id); it != renderers_.end()) {
      taken = std::move(it->second);
      renderers_.erase(it);
    }
  }
  if (taken) taken->Teardown();
}

std::optional<int64_t> DeskStreamSink::EngineToken(int32_t session_id) {
  std::shared_ptr<SessionRenderer> r = Renderer(session_id);
  if (!r) return std::nullopt;
  return r->token();
}

std::optional<std::vector<uint8_t>> DeskStreamSink::GrabPng(int32_t session_id) {
  std::shared_ptr<SessionRenderer> r = Renderer(session_id);
  if (!r) return std::nullopt;
  return r->GrabPng();
}

std::shared_ptr<SessionRenderer> DeskStreamSink::Renderer(int32_t session_id) {
  MutexLock l(lock_);
  auto it = renderers_.find(session_id);
  return it == renderers_.end() ? nullptr : it->second;
}

}  // namespace velmora::desk
