#include "app/bridge/halvern/network_records.h"

namespace velmora::bridge {

using halvern::Result;

Result<ProxySystemProxyResult> ProxySystemProxyResult::fromJson(std::string_view text) {
  if (text.empty()) return ProxySystemProxyResult{};
  return ReadRecord<ProxySystemProxyResult>(text, [](JsonReader& r) {
    return ProxySystemProxyResult{r.Bool("applied"), r.Bool("available"), r.Text("error")};
  });
}

Result<ProxyStatus> ProxyStatus::fromJson(std::string_view text) {
  if (text.empty()) return ProxyStatus{};
  return ReadRecord<ProxyStatus>(text, [](JsonReader& r) {
    return ProxyStatus{r.Bool("running"), r.Text("mode"), r.Text("addr"), r.Text("error")};
  });
}

Result<PortForward> PortForward::fromJson(std::string_view text) {
  if (text.empty()) return PortForward{false, "", 0, "empty response"};
  return ReadRecord<PortForward>(text, [](JsonReader& r) {
    return PortForward{r.Bool("ok"), r.Text("token"), r.WholeInt("localPort"), r.Text("error")};
  });
}

Result<ActiveForwardsSnapshot> ActiveForwardsSnapshot::fromJson(std::string_view text) {
  return ReadRecord<ActiveForwardsSnapshot>(text, [](JsonReader& r) {
    ActiveForwardsSnapshot s;
    if (const Json* by = r.Find("byTarget")) {
      if (!by->is_object()) r.Mismatch("byTarget", "an object");
      for (auto it = by->begin(); by->is_object() && it != by->end(); ++it) {
        if (std::optional<int64_t> port = IntegerPart(*it, false)) s.byTarget.emplace(it.key(), *port);
      }
    }
    const Json* with = r.Find("withToken");
    if (!with || !with->is_array()) return s;
    for (const Json& item : *with) {
      if (!item.is_object()) continue;
      JsonReader e(item);
      std::optional<std::string> target = e.OptText("target");
      std::optional<std::string> token = e.OptText("token");
      if (e.error()) {
        r.Mismatch("withToken", "entries with text target and token");
        break;
      }
      const Json* port = e.Find("localPort");
      std::optional<int64_t> local = port ? IntegerPart(*port, false) : std::nullopt;
      if (target && token && local) s.withToken.push_back({*target, *local, *token});
    }
    return s;
  });
}

Result<MeshMsgResult> MeshMsgResult::fromJson(std::string_view text) {
  return ReadRecord<MeshMsgResult>(text, [](JsonReader& r) {
    return MeshMsgResult{r.Bool("ok"), r.Int("durationMs"), r.Text("error")};
  });
}

Result<MeshMsgDrainItem> MeshMsgDrainItem::fromMap(const Json& obj) {
  return ReadRecordMap<MeshMsgDrainItem>(obj, [](JsonReader& r) {
    return MeshMsgDrainItem{r.Text("payload"), r.Text("fromId"), r.Text("fromName"), r.Text("recvAt")};
  });
}

Result<CorvdropIncoming> CorvdropIncoming::fromMap(const Json& obj) {
  return ReadRecordMap<CorvdropIncoming>(obj, [](JsonReader& r) {
    return CorvdropIncoming{r.Text("name"), r.Int("size"), r.Text("senderId"), r.Text("senderHost")};
  });
}

Result<PingResult> PingResult::fromJson(std::string_view text) {
  if (text.empty()) return PingResult{false, 0.0, "", "empty"};
  return ReadRecord<PingResult>(text, [](JsonReader& r) {
    return PingResult{r.Bool("ok"), r.Real("latencyMs"), r.Text("via"), r.Text("error")};
  });
}

Result<WakePeerResult> WakePeerResult::fromJson(std::string_view text) {
  return ReadRecord<WakePeerResult>(text.empty() ? std::string_view("{}") : text, [](JsonReader& r) {
    WakePeerResult w;
    w.ok = r.TextForms("ok");
    for (const Json* f : r.Objects("failed")) {
      JsonReader fr(*f);
      w.failed.push_back({fr.Text("name"), fr.Text("error")});
      if (fr.error()) r.Mismatch("failed", "entries with text name and error");
    }
    w.tried = r.Int("tried");
    w.error = r.Text("error");
    return w;
  });
}

Result<MacAccessibilityStatus> MacAccessibilityStatus::fromJson(std::string_view text) {
  if (text.empty()) return MacAccessibilityStatus{};
  return ReadRecord<MacAccessibilityStatus>(text, [](JsonReader& r) {
    return MacAccessibilityStatus{r.Bool("ok"), r.Bool("granted"), r.Bool("requested")};
  });
}

}  // namespace velmora::bridge
