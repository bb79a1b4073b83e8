/*
 * Turns one JSON record from the service into a PublicTunnel, or into the first error met. Small
 * helpers each read one key, check it and return early on failure, so fromJson hands out its
 * struct only once every check has passed. The two timestamps are checked but not kept.
 */
#include "app/services/public_tunnel.h"

#include <cmath>

#include "app/services/api_error.h"
#include "app/util/timestamp.h"

namespace velmora::services {
namespace {

using halvern::Result;
using util::Json;

Result<double> RequiredNumber(const Json& j, const char* key) {
  HV_ASSIGN_OR_RETURN(std::optional<double> v, util::OptionalNumber(j, key));
  if (!v) return ReplyShapeError(std::string("tunnel without ") + key);
  if (!std::isfinite(*v)) return ReplyShapeError(std::string("tunnel ") + key + " is not a number");
  return *v;
}

Result<int> Port(const Json& j, const char* key) {
  HV_ASSIGN_OR_RETURN(double v, RequiredNumber(j, key));
  // The value is still a double here, so the bounds allow for the truncation below: 65535.5 passes
  // and becomes 65535, while 0.5 is refused rather than becoming port 0.
  if (v < 1 || v >= 65536) return ReplyShapeError(std::string("tunnel ") + key + " is not a port");
  return static_cast<int>(v);
}

Result<std::string> RequiredString(const Json& j, const char* key) {
  HV_ASSIGN_OR_RETURN(std::optional<std::string> v, util::OptionalString(j, key));
  if (!v) return ReplyShapeError(std::string("tunnel without ") + key);
  return *v;
}

halvern::Error RequiredTime(const Json& j, const char* key) {
  Result<std::string> text = RequiredString(j, key);
  if (!text.ok()) return text.error();
  if (!util::ParseIsoLenient(*text).ok()) return ReplyShapeError(std::string("tunnel ") + key + " is not a date-time");
  // A default Error means success; fromJson returns early only when the result tests true.
  return halvern::Error();
}

}  // namespace

Result<PublicTunnel> PublicTunnel::fromJson(const Json& j) {
  if (!j.is_object()) return ReplyShapeError("tunnel is not an object");
  PublicTunnel t;
  HV_ASSIGN_OR_RETURN(double id, RequiredNumber(j, "id"));
  // Casting a double beyond the int64_t range is undefined, and that range ends near 9.22e18, so
  // larger ids stop here.
  if (std::fabs(id) >= 9.2e18) return ReplyShapeError("tunnel id out of range");
  t.id = static_cast<int64_t>(id);
  HV_ASSIGN_OR_RETURN(t.subdomain, RequiredString(j, "subdomain"));
  HV_ASSIGN_OR_RETURN(t.localPort, Port(j, "local_port"));
  HV_ASSIGN_OR_RETURN(t.ingressPort, Port(j, "ingress_port"));
  HV_ASSIGN_OR_RETURN(t.publicUrl, RequiredString(j, "public_url"));
  HV_ASSIGN_OR_RETURN(t.enabled, util::BoolOr(j, "enabled", true));
  if (halvern::Error e = RequiredTime(j, "created_at")) return e;
  if (halvern::Error e = RequiredTime(j, "updated_at")) return e;
  return t;
}

}  // namespace velmora::services
