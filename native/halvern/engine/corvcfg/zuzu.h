// File: corvcfg/zuzu.h
//
// The relay map: which ZUZU relay regions exist, which relay servers serve
// each and how to reach them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/netip/netip.h"
#include "types/views/record_view.h"
#include "types/wire/codec.h"

namespace halvern::corvcfg {

namespace internal {
struct ZUZURegionIDTag {
  static constexpr std::string_view kTypeName = "corvcfg.ZUZURegionID";
  static constexpr std::string_view kPrefix = "";
};
}  // namespace internal

// A relay region; valid identifiers are 1 to 2^53-1, 0 means none. Text
// form: the decimal number.
using ZUZURegionID = wire::Int<internal::ZUZURegionIDTag>;

inline constexpr int64_t kMaxZUZURegionID = 9007199254740991;

// Reads a decimal region ID. Number syntax errors are the number parser's
// (`strconv.ParseInt: parsing "12x": invalid syntax`); values outside
// 1..2^53-1 fail with "invalid region ID: %s".
Result<ZUZURegionID> ParseZUZURegionID(std::string_view s);

// One relay server.
struct ZUZUNode {
  std::string Name;
  ZUZURegionID RegionID;
  std::string HostName;
  std::string CertName;
  std::string IPv4;
  std::string IPv6;
  int STUNPort = 0;
  bool STUNOnly = false;
  int ZUZUPort = 0;
  bool InsecureForTests = false;
  std::string STUNTestIP;
  bool CanPort80 = false;

  // A server of a test setup: STUNTestIP is set or IPv4 is 127.0.0.1.
  bool IsTestNode() const { return !STUNTestIP.empty() || IPv4 == "127.0.0.1"; }
};
HV_WIRE_DECLARE(ZUZUNode);

struct ZUZURegion {
  ZUZURegionID RegionID;
  std::string RegionCode;
  std::string RegionName;
  double Latitude = 0;
  double Longitude = 0;
  bool Avoid = false;
  bool NoMeasureNoHome = false;
  wire::List<wire::Ref<ZUZUNode>> Nodes;
};
HV_WIRE_DECLARE(ZUZURegion);

struct ZUZUHomeParams {
  wire::Map<ZUZURegionID, double> RegionScore;
};
HV_WIRE_DECLARE(ZUZUHomeParams);

struct ZUZUMap {
  wire::Ref<ZUZUHomeParams> HomeParams;
  // Written as an object keyed by the decimal region ID; null when absent.
  wire::Map<ZUZURegionID, wire::Ref<ZUZURegion>> Regions;
  bool OmitDefaultRegions = false;

  // The region IDs in ascending order.
  std::vector<ZUZURegionID> RegionIDs() const;
};
HV_WIRE_DECLARE(ZUZUMap);

class ZUZUMapView : public views::RecordView<ZUZUMap> {
 public:
  using RecordView::RecordView;
};

// 127.3.3.40: the address that stands for relay paths, with the region ID as
// the port. No real host has it.
const netip::Addr& ZuzuMagicIPAddr();

}  // namespace halvern::corvcfg
