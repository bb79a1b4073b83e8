#include "host/halvern/desk/capture/capture_rules.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <nlohmann/json.hpp>

namespace velmora::desk {

using nlohmann::json;

halvern::Error CaptureFailure(int code, std::string text) {
  return halvern::Error(std::make_shared<const CaptureError>(code, std::move(text)));
}

int CaptureErrorCode(const halvern::Error& err) {
  const auto* e = halvern::As<CaptureError>(err);
  return e ? e->code() : -1;
}

namespace {

// Reads key into out when present; false when it has another type.
template <typename T>
bool ReadKey(const json& doc, const char* key, T& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return false;
  } else {
    if (!it->is_number_integer()) return false;
  }
  out = it->get<T>();
  return true;
}

int Floor16(int v) { return v / 16 * 16; }

int ScaledSide(double v) {
  int side = Floor16(static_cast<int>(std::round(v)));
  return side <= 16 ? 16 : side;
}

}  // namespace

CaptureConfig DecodeCaptureConfig(std::string_view text) {
  json doc = json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return {};
  CaptureConfig cfg;
  int64_t fps = cfg.max_fps, bitrate = cfg.initial_bitrate;
  bool ok = ReadKey(doc, "MaxFPS", fps) && ReadKey(doc, "InitialBitrate", bitrate) &&
            ReadKey(doc, "DisplayID", cfg.display_id) && ReadKey(doc, "Codec", cfg.codec);
  // The bridge sends 32-bit values; anything wider is as undecodable as a wrong type.
  auto fits = [](int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; };
  if (!ok || !fits(fps) || !fits(bitrate)) return {};
  cfg.max_fps = static_cast<int>(fps);
  cfg.initial_bitrate = static_cast<int>(bitrate);
  return cfg;
}

std::string NormalizeCodec(std::string_view codec) {
  std::string lower(codec);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "hevc" || lower == "h265" || lower == "h.265" ? "hevc" : "h264";
}

Size EncodedSize(int width, int height) {
  if (width < 1 || height < 1) return {1920, 1080};
  if (width > 1920 || height > 1080) {
    double s = std::min(1080.0 / height, 1920.0 / width);
    return {ScaledSide(width * s), ScaledSide(height * s)};
  }
  auto side = [](int v) { return (v & 0x7F0) == 0 ? 16 : (v & 0x7F0); };
  return {side(width), side(height)};
}

int CountDirty(const std::vector<Rect>& changed, const Rect& monitor) {
  int count = 0;
  for (const auto& r : changed) {
    int x0 = std::max(r.x, monitor.x), y0 = std::max(r.y, monitor.y);
    int x1 = std::min(r.x + r.width, monitor.x + monitor.width);
    int y1 = std::min(r.y + r.height, monitor.y + monitor.height);
    count += x1 > x0 && y1 > y0;
  }
  return count;
}

Size RequestedSize(int width, int height) {
  auto side = [](int v) { return Floor16(v) <= 16 ? 16 : Floor16(v); };
  return {side(width), side(height)};
}

bool Pacer::ShouldDrop(double now, int max_fps, bool forced) {
  if (forced) return false;
  double interval = 1.0 / std::max(1, max_fps);
  double next = now + interval;
  if (next_due_ != 0) {
    if (now < next_due_) return true;
    if (now < next_due_ + interval) next = next_due_ + interval;
  }
  next_due_ = next;
  return false;
}

double NextTickDelay(double now, double next_due, bool advanced, int max_fps) {
  const double poll = max_fps > 60 ? 1.0 / 120 : 1.0 / 60;
  if (next_due > now) return std::min(next_due - now, poll);
  return advanced ? 0 : poll;
}

std::string CapturerInfoJSON(const CapturerInfo& info) {
  json doc = {{"Width", info.size.width},        {"Height", info.size.height},
              {"Codec", info.codec},             {"EncodeCodecs", info.encode_codecs},
              {"ScaleFactor", info.scale_factor}, {"PointWidth", info.points.width},
              {"PointHeight", info.points.height}, {"LTR", info.ltr},
              {"DisplayID", info.display_id}, {"CaptureSource", kCaptureSource}};
  return doc.dump();
}

std::string DisplayListJSON(const std::vector<DisplayInfo>& displays) {
  json list = json::array();
  for (const auto& d : displays) {
    list.push_back({{"id", d.id},
                    {"name", d.name.empty() ? "Display" : d.name},
                    {"width", d.width},
                    {"height", d.height},
                    {"primary", d.primary}});
  }
  return list.dump(-1, ' ', false, json::error_handler_t::replace);
}

const DisplayInfo* SelectDisplay(const std::vector<DisplayInfo>& displays, int64_t wanted) {
  if (displays.empty()) return nullptr;
  if (wanted != 0) {
    for (const auto& d : displays) {
      if (d.id == wanted) return &d;
    }
  }
  return &displays.front();
}

std::string FrameMetaJSON(const FrameMeta& meta) {
  json doc = {{"k", meta.key}, {"t", meta.time_us}, {"n", meta.seq}};
  if (meta.recovery) doc["r"] = true;
  if (meta.dirty) {
    json rects = json::array();
    for (int i = 0; i < *meta.dirty; ++i) rects.push_back({{"X", 0}, {"Y", 0}, {"W", 0}, {"H", 0}});
    doc["d"] = std::move(rects);
  }
  return doc.dump();
}

uint32_t NextFrameSeq(uint32_t seq) { return seq == UINT32_MAX ? 1 : seq + 1; }

std::string CursorMetaJSON(const CursorGeometry& g, int64_t x, int64_t y) {
  json doc = {{"w", g.w},   {"h", g.h},   {"hx", g.hot_x}, {"hy", g.hot_y}, {"pw", g.pw}, {"ph", g.ph},
              {"phx", g.phx}, {"phy", g.phy}, {"x", x},        {"y", y},        {"v", true}};
  return doc.dump();
}

}  // namespace velmora::desk
