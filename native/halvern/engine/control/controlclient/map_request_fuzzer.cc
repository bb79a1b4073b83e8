// Feeds an arbitrary byte stream, delivered in reads of fuzzer-chosen sizes,
// through the map stream's framing and message decoding, as a long poll
// reads it. Nothing may crash; every message read is within the length
// limit, and a message recognised as a repeated keep-alive is exactly the
// remembered bytes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "control/controlclient/map_request.h"
#include "control/controlclient/map_session.h"
#include "net/netio/conn.h"

namespace {

using namespace halvern;

// A body that hands out data in reads of at most `step` bytes.
class FuzzMapBody final : public httpapi::Body {
 public:
  FuzzMapBody(std::string_view data, size_t step) : data_(data), step_(step) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (data_.empty()) return netio::ErrEOF();
    const size_t n = std::min({buf.size(), step_, data_.size()});
    std::copy_n(data_.data(), n, buf.data());
    data_.remove_prefix(n);
    return n;
  }
  Error Close() override { return Error(); }

 private:
  std::string_view data_;
  const size_t step_;
};

class FuzzMapUpdater final : public controlclient::NetmapUpdater {
 public:
  void UpdateFullNetmap(std::shared_ptr<const netmap::NetworkMap>) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Small inputs keep the largest decoded message (zstd RLE blocks) small.
  if (size == 0 || size > 2048) return 0;
  FuzzMapBody body(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), 1 + data[0] % 64);
  FuzzMapUpdater u;
  controlclient::mapSession ms(key::NewNode(), &u, nullptr);
  std::string buf;
  for (;;) {
    if (Error err = controlclient::readMapResponseMessage(body, &buf)) break;
    if (buf.size() > controlclient::kMaxMapMessageSize) abort();
    const int64_t decodes = ms.ztdDecodesForTest;
    corvcfg::MapResponse resp;
    if (Error err = ms.decodeMsg(buf, &resp)) continue;
    if (ms.ztdDecodesForTest == decodes && (!resp.KeepAlive || buf != ms.keepAliveZ)) abort();
    if (!resp.KeepAlive && resp.Node) (void)ms.HandleNonKeepAliveMapResponse(Background(), &resp);
  }
  return 0;
}
