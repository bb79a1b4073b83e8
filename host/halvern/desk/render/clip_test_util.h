// File: host/halvern/desk/render/clip_test_util.h
//
// Encoded clips made at test time with ffmpeg, cut into access units at
// their delimiters (the encoders are told to write one per frame), and a
// GUI-thread pump for calls that wait on a ManualTextureRegistry.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "host/halvern/desk/render/nal_units.h"
#include "host/testing/temp_dir.h"
#include "host/texture/texture_registry.h"

namespace velmora::desk {

// `source` is a lavfi graph such as "testsrc2=size=1280x720:rate=30";
// `extra` adds encoder options. Empty when ffmpeg fails.
inline std::vector<Bytes> MakeClip(const std::string& source, int frames, bool hevc, const std::string& extra = "") {
  hosttest::TempDir dir("render-clip");
  const std::string out = (dir / "clip.es").string();
  const std::string codec = hevc ? "-c:v libx265 -preset ultrafast -x265-params aud=1:bframes=0:log-level=error -f hevc"
                                 : "-c:v libx264 -preset ultrafast -bf 0 -x264-params aud=1 -f h264";
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y -f lavfi -i " + source + " -frames:v " +
                          std::to_string(frames) + " " + extra + " " + codec + " " + out;
  if (std::system(cmd.c_str()) != 0) return {};
  const std::string es = hosttest::ReadFile(out);
  const std::span<const uint8_t> stream(reinterpret_cast<const uint8_t*>(es.data()), es.size());
  // Each access unit runs from one delimiter's start code to the next.
  std::vector<Bytes> aus;
  for (Unit u : SplitAnnexB(stream)) {
    const bool delimiter = hevc ? u.size() >= 2 && ((u[0] >> 1) & 0x3F) == 35 : (u[0] & 0x1F) == 9;
    if (delimiter || aus.empty()) aus.emplace_back();
    const uint8_t start[] = {0, 0, 0, 1};
    aus.back().insert(aus.back().end(), std::begin(start), std::end(start));
    aus.back().insert(aus.back().end(), u.begin(), u.end());
  }
  return aus;
}

// Runs fn on a worker while this thread, the registries' GUI thread, runs
// what is posted to them; fn's result.
template <typename Fn>
auto WhilePumping(const std::vector<std::shared_ptr<texture::ManualTextureRegistry>>& registries, Fn fn) {
  auto result = std::async(std::launch::async, std::move(fn));
  while (result.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
    for (const auto& r : registries) r->runPending();
  }
  for (const auto& r : registries) r->runPending();
  return result.get();
}

}  // namespace velmora::desk
