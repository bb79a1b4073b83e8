// File: net/portmapper/igd_device.h
//
// A gateway's UPnP device description: the device, its services and its
// sub-devices. Parsed with pugixml without DTD processing, so no entity is
// expanded and nothing outside the document is read.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace halvern::portmapper {

struct IGDService {
  std::string type;         // "urn:schemas-upnp-org:service:WANIPConnection:1"
  std::string id;
  std::string control_url;  // as written
};

struct IGDDevice {
  std::string device_type;
  std::string friendly_name;
  std::string manufacturer;
  std::vector<IGDService> services;
  std::vector<IGDDevice> devices;
};

// Reads the <root><device> of a description.
Result<IGDDevice> ParseDeviceDescription(std::string_view xml);

// Visits every service of dev and its sub-devices, depth first.
void VisitServices(const IGDDevice& dev, const std::function<void(const IGDService&)>& f);

// Local name of an XML element ("s:Envelope" -> "Envelope").
std::string_view LocalName(std::string_view name);

}  // namespace halvern::portmapper
