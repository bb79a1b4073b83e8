#include "halvern/bridge/deskstream_codec.h"

#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "platform/rtp/wire.h"
#include "types/wire/codec.h"

namespace halvern::bridge {

std::string deskNormalizeCodec(std::string_view codec) {
  const std::string c = ascii::Lower(ascii::TrimSpace(codec));
  if (c == "h264" || c == "avc" || c == "h.264") return "h264";
  if (c == "h265" || c == "hevc" || c == "h.265") return "hevc";
  return "";
}

std::set<std::string> deskCodecSet(const std::vector<std::string>& codecs) {
  std::set<std::string> s;
  for (const std::string& c : codecs) {
    if (std::string n = deskNormalizeCodec(c); !n.empty()) s.insert(std::move(n));
  }
  return s;
}

std::string deskNegotiateCodec(const std::vector<std::string>& encode, const std::vector<deskViewerCodecCaps>& viewers) {
  const std::set<std::string> host = deskCodecSet(encode);
  const bool host_h264 = host.empty() || host.count("h264");
  const bool host_hevc = host.count("hevc");
  bool all_h264 = !viewers.empty(), all_hevc = !viewers.empty();
  for (const deskViewerCodecCaps& v : viewers) {
    const std::set<std::string> d = deskCodecSet(v.Decode);
    if (d.empty()) {
      all_hevc = false;  // a viewer that names nothing decodes H.264 only
      continue;
    }
    all_h264 = all_h264 && d.count("h264");
    all_hevc = all_hevc && d.count("hevc");
  }
  const bool h264_ok = host_h264 && all_h264, hevc_ok = host_hevc && all_hevc;
  // Tallies in the order each codec got its first counted vote.
  std::vector<std::pair<std::string, int>> votes;
  for (const deskViewerCodecCaps& v : viewers) {
    const std::string p = deskNormalizeCodec(v.Prefer);
    if (!((p == "h264" && h264_ok) || (p == "hevc" && hevc_ok))) continue;
    auto it = std::find_if(votes.begin(), votes.end(), [&p](const auto& e) { return e.first == p; });
    if (it == votes.end()) {
      votes.emplace_back(p, 1);
    } else {
      ++it->second;
    }
  }
  if (votes.empty()) return hevc_ok ? "hevc" : "h264";
  // max_element keeps the first of equal tallies.
  return std::max_element(votes.begin(), votes.end(), [](const auto& a, const auto& b) { return a.second < b.second; })
      ->first;
}

deskCodecChoice deskChooseHostCodec(const std::vector<std::string>& encode, std::string_view current,
                                    const std::vector<deskViewerCodecCaps>& viewers, bool* downgraded) {
  std::string c = deskNegotiateCodec(encode, viewers);
  const std::string now = deskNormalizeCodec(current);
  if (*downgraded) {
    c = "h264";
  } else if (c == "h264" && now == "hevc") {
    *downgraded = true;
  }
  return deskCodecChoice{c, c != now};
}

std::vector<std::string> deskLocalDecodeCodecs(std::string_view caps_json, std::string* problem) {
  std::vector<std::string> out = {"h264"};
  deskSinkCaps caps;
  if (Error err = wire::Unmarshal(caps_json, &caps)) {
    *problem = err.Message();
    return out;
  }
  if (caps.decodeCodecs.has_value() && deskCodecSet(*caps.decodeCodecs).count("hevc")) out.push_back("hevc");
  return out;
}

rtp::Codec deskRTPCodec(std::string_view codec) {
  return deskNormalizeCodec(codec) == "hevc" ? rtp::Codec::kHEVC : rtp::Codec::kH264;
}

uint8_t deskPayloadType(std::string_view codec) {
  return deskRTPCodec(codec) == rtp::Codec::kHEVC ? rtp::kPayloadTypeHEVC : rtp::kPayloadTypeH264;
}

std::shared_ptr<const rtp::Packetizer> newDeskPacketizer(std::string_view codec, uint32_t session_id,
                                                         std::shared_ptr<rtp::Sequencer> seq) {
  return std::make_shared<const rtp::Packetizer>(deskRTPCodec(codec), deskPayloadType(codec),
                                                 rtp::SessionSSRC(rtp::kVideoSSRCBase, session_id), std::move(seq));
}

std::unique_ptr<rtp::Depacketizer> newDeskDepacketizer(std::string_view codec) {
  return rtp::NewDepacketizer(deskRTPCodec(codec));
}

}  // namespace halvern::bridge
