/*
 * Converts the profile table between JSON text and a map of read-only views; decoding goes through
 * plain records first because the decoder fills mutable values.
 */
#include "ipn/ipnlocal/known_profiles.h"

#include "types/wire/codec.h"

namespace halvern::ipnlocal {

Result<KnownProfiles> UnmarshalKnownProfiles(std::string_view json) {
  std::map<ipn::ProfileID, ipn::LoginProfile> records;
  HV_RETURN_IF_ERROR(wire::Unmarshal(json, &records));
  KnownProfiles out;
  for (auto& [id, p] : records) out.emplace(id, ipn::LoginProfileView(std::move(p)));
  return out;
}

Result<std::string> MarshalKnownProfiles(const KnownProfiles& profiles) {
  wire::Writer w;
  w.BeginObject();
  for (const auto& [id, p] : profiles) {
    w.Key(id);
    wire::Encode(w, *p);
  }
  w.EndObject();
  // Errors from encoding single records surface here, after the loop.
  if (!w.ok()) return w.error();
  return w.Take();
}

}  // namespace halvern::ipnlocal
