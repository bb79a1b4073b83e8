#include "halvern/bridge/deskstream_twcc.h"

#include <string>
#include <vector>

#include "types/wire/record.h"

namespace halvern::bridge {

constexpr auto kDeskCtlTWCCFields = wire::Fields(HV_WIRE_FIELD(deskCtlTWCC, t), HV_WIRE_FIELD(deskCtlTWCC, fb));
HV_WIRE_DEFINE(deskCtlTWCC, kDeskCtlTWCCFields)

Result<std::vector<uint8_t>> deskDecodeTWCC(const std::string& text) {
  std::vector<uint8_t> out;
  HV_ASSIGN_OR_RETURN(std::string quoted, wire::Marshal(text));
  HV_RETURN_IF_ERROR(wire::Unmarshal(quoted, &out));
  return out;
}

Result<std::string> deskEncodeTWCC(const std::vector<uint8_t>& bytes) {
  std::string out;
  HV_ASSIGN_OR_RETURN(std::string quoted, wire::Marshal(bytes));
  HV_RETURN_IF_ERROR(wire::Unmarshal(quoted, &out));
  return out;
}

}  // namespace halvern::bridge
