// Decodes arbitrary known-profile tables; whatever decodes and encodes must
// decode again to the same profiles.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/check.h"
#include "ipn/ipnlocal/known_profiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  Result<ipnlocal::KnownProfiles> known =
      ipnlocal::UnmarshalKnownProfiles(std::string_view(reinterpret_cast<const char*>(data), size));
  // Input that does not decode ends the run quietly; only accepted tables are held to the round
  // trip.
  if (!known.ok()) return 0;
  Result<std::string> json = ipnlocal::MarshalKnownProfiles(*known);
  // Encoding may refuse a record, for example over its creation time, and that is not a failure
  // either.
  if (!json.ok()) return 0;
  Result<ipnlocal::KnownProfiles> again = ipnlocal::UnmarshalKnownProfiles(*json);
  HV_CHECK(again.ok() && again->size() == known->size(), "known profiles do not round-trip");
  for (const auto& [id, p] : *known) {
    auto it = again->find(id);
    // Equal sizes plus a match for each ID mean neither table has an entry the other lacks.
    HV_CHECK(it != again->end() && it->second.Equals(p) && it->second->Created.Equal(p->Created),
             "known profile changed in a round trip");
  }
  return 0;
}
