// Reads arbitrary bytes as stored preferences and as an edit: no crash; what
// reads writes, and the writing reads back to an equal record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/check.h"
#include "ipn/prefs.h"
#include "platform/fuzzing/max_len.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  halvern::fuzzing::DefaultMaxLen(argc, argv, 64 * 1024);
  return 0;
}

// Both readers return an error that tests true on failure, so input that does not parse skips its
// block and is not a finding.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // The record and its reread copy both start from NewPrefs, because a key missing from the JSON
  // leaves the field as it was.
  ipn::Prefs p = ipn::NewPrefs();
  if (!ipn::PrefsFromBytes(in, &p)) {
    const std::string b = p.ToBytes();
    ipn::Prefs back = ipn::NewPrefs();
    HV_CHECK(!ipn::PrefsFromBytes(b, &back), "written preferences must read");
    HV_CHECK(back.Equals(p), "preferences round trip");
    // Equals ignores Egg and treats some texts alike, so comparing bytes also catches differences
    // it would pass over.
    HV_CHECK(back.ToBytes() == b, "writing is stable");
    (void)p.Pretty();
  }

  ipn::MaskedPrefs m;
  if (!wire::Unmarshal(in, &m)) {
    Result<std::string> j = wire::Marshal(m);
    HV_CHECK(j.ok(), "a read edit must write");
    ipn::MaskedPrefs back;
    HV_CHECK(!wire::Unmarshal(*j, &back), "written edit must read");
    HV_CHECK(wire::DeepEqual(back, m), "edit round trip");
    ipn::Prefs target = ipn::NewPrefs();
    ipn::ApplyEdits(&target, m);
    (void)m.Pretty();
  }
  return 0;
}
