// The admin calls under /admin/qka/: the network lock as the admin API
// reaches it, over the server's lock routes.
#include "devnet/control/admin.h"
#include "devnet/control/qka_routes.h"
#include "devnet/control/qka_server.h"
#include "devnet/control/server.h"
#include "types/wire/record.h"

namespace halvern::devcontrol {
namespace {

struct AdminQKAEnableRequest {
  wire::Bytes GenesisAUM;
  // Keyed by node id, one signature for each node; the map is passed to EnableQKA together with
  // the genesis bytes.
  wire::Map<corvcfg::NodeID, wire::Bytes> Signatures;
};
constexpr auto kAdminQKAEnableRequestFields =
    wire::Fields(HV_WIRE_FIELD_AS(AdminQKAEnableRequest, GenesisAUM, "genesisAUM"),
                 HV_WIRE_FIELD_AS(AdminQKAEnableRequest, Signatures, "signatures"));
HV_WIRE_DEFINE(AdminQKAEnableRequest, kAdminQKAEnableRequestFields)

struct AdminQKASignRequest {
  wire::Bytes Signature;
};
constexpr auto kAdminQKASignRequestFields = wire::Fields(HV_WIRE_FIELD_AS(AdminQKASignRequest, Signature, "signature"));
HV_WIRE_DEFINE(AdminQKASignRequest, kAdminQKASignRequestFields)

struct AdminQKAHeadResponse {
  std::string Head;
};
constexpr auto kAdminQKAHeadResponseFields = wire::Fields(HV_WIRE_FIELD_AS(AdminQKAHeadResponse, Head, "head"));
HV_WIRE_DEFINE(AdminQKAHeadResponse, kAdminQKAHeadResponseFields)

}  // namespace

// Checks no token itself: HandleAdmin has done so before it passes the segments on, and another
// caller would have to do the same.
std::pair<int, std::string> HandleAdminQKA(Server& server, const std::string& method,
                                           const std::vector<std::string_view>& parts, const std::string& body) {
  // A path that does not have exactly three segments gives an empty op, which matches no branch
  // and ends in 404. This also keeps parts[2] from being read when it is not there.
  const std::string_view op = parts.size() == 3 ? parts[2] : std::string_view();
  if (op == "enable" && method == "POST") {
    AdminQKAEnableRequest req;
    if (Error e = wire::Unmarshal(body, &req)) return JSONError(400, e.Message());
    // Errors from the lock calls do not pass through FromError: here and in sign each one is a
    // 400, whatever its kind.
    if (Error e = server.EnableQKA(req.GenesisAUM, QKASigMap(req.Signatures))) return JSONError(400, e.Message());
    return {200, "{}"};
  }
  if (op == "sign" && method == "POST") {
    AdminQKASignRequest req;
    if (Error e = wire::Unmarshal(body, &req)) return JSONError(400, e.Message());
    if (Error e = server.SubmitQKASignature(req.Signature)) return JSONError(400, e.Message());
    return {200, "{}"};
  }
  if (op == "head" && method == "GET") {
    Result<std::string> h = server.QKAHead();
    // Any failure to get the head is reported as 404, with the server's message.
    if (!h.ok()) return JSONError(404, h.error().Message());
    return {200, wire::Marshal(AdminQKAHeadResponse{.Head = *h}).value_or("{}")};
  }
  return JSONError(404, "not found");
}

}  // namespace halvern::devcontrol
