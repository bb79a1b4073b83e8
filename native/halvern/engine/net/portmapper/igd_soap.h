// File: net/portmapper/igd_soap.h
//
// SOAP 1.1 as UPnP control uses it: one action with named text arguments,
// answered by named text results or by a fault whose detail holds a
// <UPnPError> element.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace halvern::portmapper {

using SOAPArgs = std::vector<std::pair<std::string, std::string>>;

// The envelope for `action` of `service_type`; values are escaped.
std::string BuildSOAPRequest(std::string_view service_type, std::string_view action, const SOAPArgs& args);
// The "SOAPAction" header value: "\"<service type>#<action>\"".
std::string SOAPActionHeader(std::string_view service_type, std::string_view action);

// A fault answer; `detail` is the fault's <detail> content as raw XML.
class SOAPFaultError final : public ErrorImpl {
 public:
  SOAPFaultError(std::string code, std::string text, std::string detail)
      : code_(std::move(code)), text_(std::move(text)), detail_(std::move(detail)) {}
  std::string Message() const override { return "SOAP fault " + code_ + ": " + text_; }
  const std::string& detail() const { return detail_; }

 private:
  std::string code_, text_, detail_;
};

// Reads an answer envelope: the results of <action>Response, or the fault
// as a SOAPFaultError.
Result<SOAPArgs> ParseSOAPResponse(std::string_view xml, std::string_view action);

// The code of a UPnP error: a SOAPFaultError whose detail is one
// <UPnPError> with an integer <errorCode>.
std::pair<int, bool> GetUPnPErrorCode(const Error& err);
// Reads the detail XML of a fault (exposed for the fuzzer).
std::pair<int, bool> ParseUPnPErrorDetail(std::string_view detail_xml);

}  // namespace halvern::portmapper
