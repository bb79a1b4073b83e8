/*
 * Turns a gateway's XML description into a tree of plain structs and walks it. Parsing finds the
 * root's device element, then copies each device's texts and services and recurses into its device
 * list. Elements are matched by local name, so namespace prefixes don't matter. Missing elements
 * read as empty strings or empty lists; only malformed XML or a missing root or device is an
 * error.
 */
#include "net/portmapper/igd_device.h"

#include <pugixml.hpp>

namespace halvern::portmapper {
namespace {

// Sub-devices nest; a gateway needs two or three levels.
constexpr int kMaxDeviceDepth = 8;

// Searches direct children only and returns the first match, or a null node. pugixml lets a null
// node be queried like an empty one, so callers chain without checks.
pugi::xml_node Child(const pugi::xml_node& n, std::string_view name) {
  for (pugi::xml_node c : n.children()) {
    if (c.type() == pugi::node_element && LocalName(c.name()) == name) return c;
  }
  return {};
}

std::string Text(const pugi::xml_node& n, std::string_view name) { return Child(n, name).child_value(); }

IGDDevice ReadDevice(const pugi::xml_node& n, int depth) {
  IGDDevice d{Text(n, "deviceType"), Text(n, "friendlyName"), Text(n, "manufacturer"), {}, {}};
  for (pugi::xml_node s : Child(n, "serviceList").children()) {
    if (s.type() != pugi::node_element || LocalName(s.name()) != "service") continue;
    d.services.push_back({Text(s, "serviceType"), Text(s, "serviceId"), Text(s, "controlURL")});
  }
  // Bounds the recursion on nested input. The top device has depth 0, so one at depth 8 keeps its
  // services but loses its sub-devices without an error.
  if (depth >= kMaxDeviceDepth) return d;
  for (pugi::xml_node c : Child(n, "deviceList").children()) {
    if (c.type() == pugi::node_element && LocalName(c.name()) == "device") d.devices.push_back(ReadDevice(c, depth + 1));
  }
  return d;
}

}  // namespace

// Cuts after the last colon and returns a view into the argument, which must outlive the result.
std::string_view LocalName(std::string_view name) {
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

Result<IGDDevice> ParseDeviceDescription(std::string_view xml) {
  pugi::xml_document doc;
  // parse_default leaves out parse_doctype: a DTD is skipped, never applied.
  pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default);
  if (!r) return Error::New(std::string("parsing device description: ") + r.description());
  pugi::xml_node root = doc.document_element();
  if (LocalName(root.name()) != "root") return Error::New("device description without root element");
  pugi::xml_node dev = Child(root, "device");
  if (!dev) return Error::New("device description without device");
  // Nodes are handles into doc, which dies on return; ReadDevice copies everything into strings.
  return ReadDevice(dev, 0);
}

void VisitServices(const IGDDevice& dev, const std::function<void(const IGDService&)>& f) {
  for (const auto& s : dev.services) f(s);
  for (const auto& d : dev.devices) VisitServices(d, f);
}

}  // namespace halvern::portmapper
