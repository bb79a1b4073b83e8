// Decodes arbitrary app-connector capability values (one per line of the
// input); every decoded list must encode and decode to the same records.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/check.h"
#include "ipn/ipnlocal/appc_glue.h"
#include "types/wire/record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  // Cuts the input at newlines. substr with npos takes the rest, so a last line without a newline
  // still counts, while a trailing newline adds no empty value. For example, "a\n\nb" gives "a",
  // "" and "b".
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<corvcfg::RawMessage> values;
  while (!in.empty()) {
    const size_t nl = in.find('\n');
    values.emplace_back(std::string(in.substr(0, nl)));
    if (nl == std::string_view::npos) break;
    in.remove_prefix(nl + 1);
  }
  Result<std::vector<appctype::AppConnectorAttr>> attrs = ipnlocal::decodeAppConnectorAttrs(values);
  // A rejected list is an ordinary outcome; the checks below hold only for lists that decoded as a
  // whole.
  if (!attrs.ok()) return 0;
  HV_CHECK(attrs->size() == values.size(), "a capability value was dropped");
  std::vector<corvcfg::RawMessage> again;
  for (const appctype::AppConnectorAttr& a : *attrs) {
    Result<std::string> js = wire::Marshal(a);
    HV_CHECK(js.ok(), "a decoded attribute does not encode");
    again.emplace_back(*js);
  }
  Result<std::vector<appctype::AppConnectorAttr>> back = ipnlocal::decodeAppConnectorAttrs(again);
  HV_CHECK(back.ok() && back->size() == again.size(), "encoded attributes do not decode");
  for (size_t i = 0; i < again.size(); i++) {
    // The first encoding is the reference, not the input, whose spacing or key order may differ
    // from the encoder's.
    HV_CHECK(*wire::Marshal((*back)[i]) == again[i].str(), "an attribute changed in a round trip");
  }
  return 0;
}
