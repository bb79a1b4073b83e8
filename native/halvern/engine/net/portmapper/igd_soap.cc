/*
 * Writes SOAP action requests and reads their answers. A response becomes an ordered list of name
 * and value pairs, or a SOAPFaultError that carries the fault detail as XML text. GetUPnPErrorCode
 * later parses that text again to find the numeric code. The int and bool pairs use false for "no
 * code", since 0 could itself be a parsed code.
 */
#include "net/portmapper/igd_soap.h"

#include <charconv>
#include <sstream>

#include <pugixml.hpp>

#include "base/ascii.h"
#include "net/portmapper/igd_device.h"

namespace halvern::portmapper {
namespace {

// One pass over the input, so the ampersands it adds are not escaped again: a<b&c becomes
// a&lt;b&amp;c.
void AppendEscaped(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
}

pugi::xml_node ElementChild(const pugi::xml_node& n, std::string_view name) {
  for (pugi::xml_node c : n.children()) {
    if (c.type() == pugi::node_element && LocalName(c.name()) == name) return c;
  }
  return {};
}

// The returned node points into doc, so the caller owns doc and must keep it alive while using the
// node.
Result<pugi::xml_node> LoadElement(pugi::xml_document& doc, std::string_view xml, std::string_view what) {
  // parse_default leaves out parse_doctype: a DTD is skipped, never applied.
  pugi::xml_parse_result r = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default);
  if (!r) return Error::New(std::string("parsing ") + std::string(what) + ": " + r.description());
  return doc.document_element();
}

}  // namespace

std::string BuildSOAPRequest(std::string_view service_type, std::string_view action, const SOAPArgs& args) {
  std::string out =
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:";
  out += action;
  out += " xmlns:u=\"";
  AppendEscaped(out, service_type);
  out += "\">";
  // Arguments keep the caller's order. Their names, like the action, are written as given and must
  // already be valid XML names; only values and the service type are escaped.
  for (const auto& [name, value] : args) {
    out += "<" + name + ">";
    AppendEscaped(out, value);
    out += "</" + name + ">";
  }
  out += "</u:";
  out += action;
  out += "></s:Body></s:Envelope>\r\n";
  return out;
}

std::string SOAPActionHeader(std::string_view service_type, std::string_view action) {
  return "\"" + std::string(service_type) + "#" + std::string(action) + "\"";
}

Result<SOAPArgs> ParseSOAPResponse(std::string_view xml, std::string_view action) {
  pugi::xml_document doc;
  HV_ASSIGN_OR_RETURN(pugi::xml_node env, LoadElement(doc, xml, "SOAP response"));
  if (LocalName(env.name()) != "Envelope") return Error::New("SOAP response without Envelope");
  pugi::xml_node body = ElementChild(env, "Body");
  if (!body) return Error::New("SOAP response without Body");
  // Checked before the response element, so a fault is reported as SOAPFaultError rather than as a
  // missing response.
  if (pugi::xml_node fault = ElementChild(body, "Fault")) {
    std::ostringstream detail;
    // Raw format adds no indentation or line breaks, and the detail's children are printed without
    // the detail tag, leaving UPnPError as the outer element that ParseUPnPErrorDetail expects.
    for (pugi::xml_node c : ElementChild(fault, "detail").children()) c.print(detail, "", pugi::format_raw);
    return MakeError<SOAPFaultError>(ElementChild(fault, "faultcode").child_value(),
                                     ElementChild(fault, "faultstring").child_value(), detail.str());
  }
  pugi::xml_node res = ElementChild(body, std::string(action) + "Response");
  if (!res) return Error::New("SOAP response without " + std::string(action) + "Response");
  SOAPArgs out;
  for (pugi::xml_node c : res.children()) {
    // Repeated names stay as separate entries, and an element without text gives an empty value.
    if (c.type() == pugi::node_element) out.emplace_back(std::string(LocalName(c.name())), c.child_value());
  }
  return out;
}

std::pair<int, bool> ParseUPnPErrorDetail(std::string_view detail_xml) {
  pugi::xml_document doc;
  auto el = LoadElement(doc, detail_xml, "fault detail");
  if (!el.ok() || LocalName(el->name()) != "UPnPError") return {0, false};
  std::string_view text = ElementChild(*el, "errorCode").child_value();
  // from_chars skips no leading whitespace, so it is trimmed here.
  text = ascii::Trim(text, " \n\t");
  int code = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), code);
  // The whole text must be a number that fits an int: "718" passes, while "718x" stops early and
  // is rejected, as is empty text.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return {0, false};
  return {code, true};
}

std::pair<int, bool> GetUPnPErrorCode(const Error& err) {
  // Errors of other kinds, such as a failed parse, hold no detail and yield no code.
  auto* f = As<SOAPFaultError>(err);
  if (!f) return {0, false};
  return ParseUPnPErrorDetail(f->detail());
}

}  // namespace halvern::portmapper
