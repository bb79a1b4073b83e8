#include "corvcfg/ids.h"

namespace halvern::corvcfg {

Error UnmarshalJSON(RawMessage* target, std::string_view raw) {
  if (target == nullptr) return Error::New("RawMessage: UnmarshalJSON on nil pointer");
  return target->UnmarshalJSON(raw);
}

void WireEncode(wire::Writer& w, const RawMessage& m) {
  if (m.empty()) {
    w.Null();
  } else {
    w.RawChecked(m.str());
  }
}

void WireDecode(wire::Reader& r, RawMessage* m) {
  std::string_view raw = r.ReadRaw();
  if (r.ok()) *m = RawMessage(std::string(raw));
}

bool Equal(const wire::Nullable<NodeCapMap>& a, const wire::Nullable<NodeCapMap>& b) {
  return wire::DeepEqual(a, b, /*loose=*/true);
}

bool Contains(const wire::Nullable<NodeCapMap>& m, const nodecap::Cap& cap) { return m && m->count(cap) > 0; }

bool HasCapability(const wire::Nullable<PeerCapMap>& m, const peercap::Cap& cap) { return m && m->count(cap) > 0; }

}  // namespace halvern::corvcfg
