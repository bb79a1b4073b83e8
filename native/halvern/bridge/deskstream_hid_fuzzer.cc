// Arbitrary input lines as a viewer may send them, noted as held input and
// then released: never a crash; every release line is a JSON object that
// reads back as the key-up or button-up it stands for, and nothing stays
// held afterwards.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "halvern/bridge/deskstream_host.h"
#include "types/wire/record.h"

namespace {

struct ReleaseLine {
  std::string t;
  std::string ev;
};
constexpr auto kReleaseLineFields = halvern::wire::Fields(HV_WIRE_FIELD(ReleaseLine, t), HV_WIRE_FIELD(ReleaseLine, ev));
HV_WIRE_DEFINE(ReleaseLine, kReleaseLineFields)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halvern::bridge::deskHIDState st;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  while (!in.empty()) {
    const size_t lf = in.find('\n');
    st.note(in.substr(0, lf));
    in = lf == std::string_view::npos ? std::string_view() : in.substr(lf + 1);
  }
  const size_t held = st.held();
  const std::vector<std::string> release = st.releaseAll();
  if (release.size() != held || st.held() != 0) __builtin_trap();
  for (const std::string& line : release) {
    ReleaseLine r;
    if (halvern::wire::Unmarshal(line, &r)) __builtin_trap();
    if (r.ev != "up" || (r.t != "hid.key" && r.t != "hid.mouse")) __builtin_trap();
  }
  return 0;
}
