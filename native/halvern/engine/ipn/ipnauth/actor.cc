#include "ipn/ipnauth/actor.h"

#include "types/wire/json.h"
#include "util/clientmetric/clientmetric.h"

namespace halvern::ipnauth {
namespace {

// Registered so the metric name stays reserved; nothing counts it.
[[maybe_unused]] clientmetric::Metric* const kLegacyWorkaround =
    clientmetric::NewCounter("profiles_legacy_workaround");

class SelfActor final : public Actor {
 public:
  Error CheckProfileAccess(const ipn::LoginProfileView&, ProfileAccess, const AuditLogFunc&) const override {
    return Error();
  }
  std::pair<ClientID, bool> Client() const override { return {NoClientID, false}; }
  Context Ctx() const override { return Background(); }
  bool IsLocalAdmin(std::string_view) const override { return false; }
  bool IsLocalSystem() const override { return false; }
  ipn::WindowsUserID UserID() const override { return ""; }
  Result<std::string> Username() const override { return std::string(); }
};

}  // namespace

std::string ClientID::String() const {
  if (!json_) return "(none)";
  wire::Reader r(*json_);
  if (r.Peek() == wire::Reader::Kind::kString) return std::string(r.ReadStringView());
  return *json_;
}

Error ClientID::UnmarshalJSON(std::string_view json) {
  wire::Reader r(json);
  std::string_view raw = r.ReadRaw();
  HV_RETURN_IF_ERROR(r.Finish());
  json_ = std::string(raw);
  return Error();
}

const Actor& Self() {
  static const SelfActor& self = *new SelfActor();
  return self;
}

}  // namespace halvern::ipnauth
