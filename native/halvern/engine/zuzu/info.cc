/*
 * Converts the two handshake info structs to and from JSON. The writers emit keys in a fixed
 * order; the parsers accept them in any order, skip unknown ones and leave absent fields at their
 * defaults. Read errors inside the object callbacks are not checked one by one but come out of
 * Finish at the end.
 */
#include "zuzu/info.h"

#include "types/wire/json.h"

namespace halvern::zuzu {

std::string ClientInfo::MarshalJSON() const {
  wire::Writer w;
  w.BeginObject();
  if (!mesh_key.IsZero()) {
    w.PlainKey("\"meshKey\":");
    // Written raw because the key's MarshalJSON already returns a quoted string.
    w.Raw(mesh_key.MarshalJSON());
  }
  w.PlainKey("\"version\":");
  w.Int(version);
  w.PlainKey("\"CanAckPings\":");
  w.Bool(can_ack_pings);
  if (is_prober) {
    w.PlainKey("\"IsProber\":");
    w.Bool(true);
  }
  if (!app_name.empty()) {
    w.PlainKey("\"AppName\":");
    w.String(app_name);
  }
  w.EndObject();
  return w.Take();
}

bool ClientInfo::Equal(const ClientInfo& o) const {
  const bool mesh_equal = mesh_key.Equal(o.mesh_key);  // constant time, always run
  return mesh_equal && version == o.version && can_ack_pings == o.can_ack_pings && is_prober == o.is_prober &&
         app_name == o.app_name;
}

Result<ClientInfo> ParseClientInfo(std::string_view json) {
  ClientInfo ci;
  wire::Reader r(json);
  // The callback returns nothing, so a bad key is remembered here until the object has been read.
  Error key_err;
  r.ReadObject([&](std::string_view k) {
    if (k == "meshKey") {
      std::string hex;
      r.ReadString(&hex);
      // ReadString strips the quotes that UnmarshalJSON expects, so they are put back.
      key_err = ci.mesh_key.UnmarshalJSON("\"" + hex + "\"");
    } else if (k == "version") {
      r.ReadInt(&ci.version);
    } else if (k == "CanAckPings") {
      r.ReadBool(&ci.can_ack_pings);
    } else if (k == "IsProber") {
      r.ReadBool(&ci.is_prober);
    } else if (k == "AppName") {
      r.ReadString(&ci.app_name);
    } else {
      r.Skip();
    }
  });
  // Malformed JSON is reported ahead of a bad mesh key.
  HV_RETURN_IF_ERROR(r.Finish());
  HV_RETURN_IF_ERROR(key_err);
  return ci;
}

std::string ServerInfo::MarshalJSON() const {
  wire::Writer w;
  w.BeginObject();
  w.PlainKey("\"version\":");
  w.Int(version);
  w.PlainKey("\"TokenBucketBytesPerSecond\":");
  // Written even when zero, unlike the optional client fields.
  w.Int(token_bucket_bytes_per_second);
  w.PlainKey("\"TokenBucketBytesBurst\":");
  w.Int(token_bucket_bytes_burst);
  w.EndObject();
  return w.Take();
}

Result<ServerInfo> ParseServerInfo(std::string_view json) {
  ServerInfo si;
  wire::Reader r(json);
  r.ReadObject([&](std::string_view k) {
    if (k == "version") {
      r.ReadInt(&si.version);
    } else if (k == "TokenBucketBytesPerSecond") {
      r.ReadInt(&si.token_bucket_bytes_per_second);
    } else if (k == "TokenBucketBytesBurst") {
      r.ReadInt(&si.token_bucket_bytes_burst);
    } else {
      // The value has to be consumed, or the reader would not reach the next key.
      r.Skip();
    }
  });
  HV_RETURN_IF_ERROR(r.Finish());
  return si;
}

}  // namespace halvern::zuzu
