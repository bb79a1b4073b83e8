// Feeds a sequence of map responses (one JSON text per line) into one
// session. Nothing may crash, stored peers stay sorted and unique, and no
// map or mutation handed out changes afterwards.
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "control/controlclient/map_session.h"
#include "util/deephash/deephash.h"

namespace {

using namespace halvern;

deephash::Sum fuzzHashJSON(const auto& v) {
  Result<std::string> js = wire::Marshal(v);
  std::string text = js.ok() ? *js : std::string("!");
  return deephash::Hash(&text);
}

class FuzzUpdater final : public controlclient::NetmapUpdater,
                          public controlclient::NetmapDeltaUpdater,
                          public controlclient::PacketFilterUpdater,
                          public controlclient::UserProfileUpdater {
 public:
  explicit FuzzUpdater(uint8_t answers) : answers_(answers) {}

  void UpdateFullNetmap(std::shared_ptr<const netmap::NetworkMap> nm) override {
    for (const corvcfg::NodeView& p : *nm->Peers) Keep(p);
    auto h = [nm] { return fuzzHashJSON(*nm); };
    kept_.emplace_back(h, h());
  }
  bool UpdateNetmapDelta(const std::vector<netmap::NodeMutation>& muts) override {
    for (const netmap::NodeMutation& m : muts) {
      if (const auto* up = m.As<netmap::NodeMutationUpsert>(); up && up->Node.Valid()) Keep(up->Node);
    }
    return answers_ & 1;
  }
  bool UpdatePacketFilter(views::Slice<corvcfg::FilterRule>, const std::vector<filtertype::Match>&) override {
    return answers_ & 2;
  }
  bool UpdateUserProfiles(const std::map<corvcfg::UserID, corvcfg::UserProfileView>&) override {
    return answers_ & 4;
  }

  void Check() const {
    for (const auto& [hash, sum] : kept_) {
      if (!(hash() == sum)) abort();
    }
  }

 private:
  void Keep(const corvcfg::NodeView& v) {
    auto h = [v] { return fuzzHashJSON(*v); };
    kept_.emplace_back(h, h());
  }

  uint8_t answers_;
  std::vector<std::pair<std::function<deephash::Sum()>, deephash::Sum>> kept_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  FuzzUpdater u(data[0]);
  controlclient::mapSession ms(key::NewNode(), &u, std::make_shared<controlknobs::Knobs>());
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  while (!in.empty()) {
    size_t nl = in.find('\n');
    std::string_view line = in.substr(0, nl);
    in = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
    corvcfg::MapResponse r;
    if (wire::Unmarshal(line, &r)) continue;
    if (r.KeepAlive) continue;
    (void)ms.HandleNonKeepAliveMapResponse(Background(), &r);
    std::vector<corvcfg::NodeView> peers = ms.sortedPeers();
    for (size_t i = 0; i < peers.size(); ++i) {
      if (!peers[i].Valid()) abort();
      if (i > 0 && !(peers[i - 1]->ID < peers[i]->ID)) abort();
    }
  }
  u.Check();
  return 0;
}
