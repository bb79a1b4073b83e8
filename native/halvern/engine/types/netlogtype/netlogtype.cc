#include "types/netlogtype/netlogtype.h"

#include "types/wire/json.h"

namespace halvern::netlogtype {

bool Connection::operator<(const Connection& o) const {
  if (int c = Src.Compare(o.Src); c != 0) return c < 0;
  if (int c = Dst.Compare(o.Dst); c != 0) return c < 0;
  return static_cast<uint8_t>(Proto) < static_cast<uint8_t>(o.Proto);
}

namespace {

void writeNode(wire::Writer& w, const Node& n) {
  w.BeginObject();
  w.Key("nodeId");
  w.String(n.NodeID);
  if (!n.Name.empty()) {
    w.Key("name");
    w.String(n.Name);
  }
  if (!n.Addresses.empty()) {
    w.Key("addresses");
    w.BeginArray();
    for (const netip::Addr& a : n.Addresses) w.String(a.String());
    w.EndArray();
  }
  if (!n.OS.empty()) {
    w.Key("os");
    w.String(n.OS);
  }
  if (!n.User.empty()) {
    w.Key("user");
    w.String(n.User);
  }
  if (!n.Tags.empty()) {
    w.Key("tags");
    w.BeginArray();
    for (const std::string& t : n.Tags) w.String(t);
    w.EndArray();
  }
  w.EndObject();
}

void writeCounts(wire::Writer& w, const ConnectionCounts& c) {
  w.BeginObject();
  if (const uint8_t p = c.Connection.Proto; p != 0) {
    w.Key("proto");
    w.Uint(p);
  }
  if (c.Connection.Src.IsValid()) {
    w.Key("src");
    w.String(c.Connection.Src.String());
  }
  if (c.Connection.Dst.IsValid()) {
    w.Key("dst");
    w.String(c.Connection.Dst.String());
  }
  const std::pair<const char*, uint64_t> counters[] = {{"txPkts", c.Counts.TxPackets},
                                                       {"txBytes", c.Counts.TxBytes},
                                                       {"rxPkts", c.Counts.RxPackets},
                                                       {"rxBytes", c.Counts.RxBytes}};
  for (const auto& [k, v] : counters) {
    if (v == 0) continue;
    w.Key(k);
    w.Uint(v);
  }
  w.EndObject();
}

void writeList(wire::Writer& w, const char* key, const std::vector<ConnectionCounts>& l) {
  if (l.empty()) return;
  w.Key(key);
  w.BeginArray();
  for (const ConnectionCounts& c : l) writeCounts(w, c);
  w.EndArray();
}

}  // namespace

std::string MarshalJSON(const Node& n) {
  wire::Writer w;
  writeNode(w, n);
  return w.Take();
}

std::string MarshalJSON(const ConnectionCounts& c) {
  wire::Writer w;
  writeCounts(w, c);
  return w.Take();
}

std::string MarshalJSON(const Message& m) {
  wire::Writer w;
  w.BeginObject();
  w.Key("nodeId");
  w.String(m.NodeID);
  w.Key("start");
  w.String(m.Start.UTC().FormatRFC3339Nano());
  w.Key("end");
  w.String(m.End.UTC().FormatRFC3339Nano());
  if (!m.SrcNode.IsZero()) {
    w.Key("srcNode");
    writeNode(w, m.SrcNode);
  }
  if (!m.DstNodes.empty()) {
    w.Key("dstNodes");
    w.BeginArray();
    for (const Node& n : m.DstNodes) writeNode(w, n);
    w.EndArray();
  }
  writeList(w, "virtualTraffic", m.VirtualTraffic);
  writeList(w, "subnetTraffic", m.SubnetTraffic);
  writeList(w, "exitTraffic", m.ExitTraffic);
  writeList(w, "physicalTraffic", m.PhysicalTraffic);
  w.EndObject();
  return w.Take();
}

}  // namespace halvern::netlogtype
