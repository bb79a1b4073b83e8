#include "corvcfg/zuzu.h"

#include <charconv>

#include "base/sprintf.h"
#include "types/wire/record.h"

namespace halvern::corvcfg {

using wire::kOmitEmpty;

constexpr auto kZUZUNodeFields = wire::Fields(                    //
    HV_WIRE_FIELD(ZUZUNode, Name),                                //
    HV_WIRE_FIELD(ZUZUNode, RegionID),                            //
    HV_WIRE_FIELD(ZUZUNode, HostName),                            //
    HV_WIRE_FIELD(ZUZUNode, CertName, kOmitEmpty),                //
    HV_WIRE_FIELD(ZUZUNode, IPv4, kOmitEmpty),                    //
    HV_WIRE_FIELD(ZUZUNode, IPv6, kOmitEmpty),                    //
    HV_WIRE_FIELD(ZUZUNode, STUNPort, kOmitEmpty),                //
    HV_WIRE_FIELD(ZUZUNode, STUNOnly, kOmitEmpty),                //
    HV_WIRE_FIELD(ZUZUNode, ZUZUPort, kOmitEmpty),                //
    HV_WIRE_FIELD(ZUZUNode, InsecureForTests, kOmitEmpty),        //
    HV_WIRE_FIELD(ZUZUNode, STUNTestIP, kOmitEmpty),              //
    HV_WIRE_FIELD(ZUZUNode, CanPort80, kOmitEmpty));
HV_WIRE_DEFINE(ZUZUNode, kZUZUNodeFields)

constexpr auto kZUZURegionFields = wire::Fields(                  //
    HV_WIRE_FIELD(ZUZURegion, RegionID),                          //
    HV_WIRE_FIELD(ZUZURegion, RegionCode),                        //
    HV_WIRE_FIELD(ZUZURegion, RegionName),                        //
    HV_WIRE_FIELD(ZUZURegion, Latitude, kOmitEmpty),              //
    HV_WIRE_FIELD(ZUZURegion, Longitude, kOmitEmpty),             //
    HV_WIRE_FIELD(ZUZURegion, Avoid, kOmitEmpty),                 //
    HV_WIRE_FIELD(ZUZURegion, NoMeasureNoHome, kOmitEmpty),       //
    HV_WIRE_FIELD(ZUZURegion, Nodes));
HV_WIRE_DEFINE(ZUZURegion, kZUZURegionFields)

constexpr auto kZUZUHomeParamsFields = wire::Fields(HV_WIRE_FIELD(ZUZUHomeParams, RegionScore, kOmitEmpty));
HV_WIRE_DEFINE(ZUZUHomeParams, kZUZUHomeParamsFields)

constexpr auto kZUZUMapFields = wire::Fields(                                   //
    HV_WIRE_FIELD(ZUZUMap, HomeParams, kOmitEmpty),                             //
    HV_WIRE_FIELD(ZUZUMap, Regions),                                            //
    HV_WIRE_FIELD_AS(ZUZUMap, OmitDefaultRegions, "omitDefaultRegions", kOmitEmpty));
HV_WIRE_DEFINE(ZUZUMap, kZUZUMapFields)

Result<ZUZURegionID> ParseZUZURegionID(std::string_view s) {
  std::string_view digits = s;
  if (digits.size() > 1 && digits[0] == '+') digits.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range && end == digits.data() + digits.size()) {
    return Errorf("strconv.ParseInt: parsing %q: value out of range", s);
  }
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
    return Errorf("strconv.ParseInt: parsing %q: invalid syntax", s);
  }
  if (v < 1 || v > kMaxZUZURegionID) return Errorf("invalid region ID: %s", s);
  return ZUZURegionID(v);
}

std::vector<ZUZURegionID> ZUZUMap::RegionIDs() const {
  std::vector<ZUZURegionID> ids;
  if (!Regions) return ids;
  ids.reserve(Regions->size());
  for (const auto& [id, region] : *Regions) ids.push_back(id);
  return ids;  // the map keeps them in ascending order
}

const netip::Addr& ZuzuMagicIPAddr() {
  static const netip::Addr addr = netip::MustParseAddr("127.3.3.40");
  return addr;
}

}  // namespace halvern::corvcfg
