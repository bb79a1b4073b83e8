/*
 * Defines how Share is written as JSON, with empty fields left out, and how it is copied and
 * viewed.
 */
#include "drive/share.h"

#include "types/wire/record.h"

namespace halvern::drive {

constexpr auto kShareFields =
    wire::Fields(HV_WIRE_FIELD_AS(Share, Name, "name", wire::kOmitEmpty), HV_WIRE_FIELD_AS(Share, Path, "path", wire::kOmitEmpty),
                 HV_WIRE_FIELD_AS(Share, As, "who", wire::kOmitEmpty),
                 HV_WIRE_FIELD_AS(Share, BookmarkData, "bookmarkData", wire::kOmitEmpty));
HV_WIRE_DEFINE(Share, kShareFields)

std::shared_ptr<Share> Share::Clone(const Share* s) {
  if (s == nullptr) return nullptr;
  // The copy constructor duplicates the strings and the bytes, so the two records share nothing.
  return std::make_shared<Share>(*s);
}

ShareView View(std::shared_ptr<const Share> s) { return ShareView(std::move(s)); }

}  // namespace halvern::drive
