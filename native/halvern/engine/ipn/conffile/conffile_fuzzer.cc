// Reads arbitrary bytes as a configuration document: the comment pre-pass
// keeps offsets and never invents JSON, the strict read never crashes, and a
// document that reads writes back to an equal one and yields an edit or an
// error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/check.h"
#include "ipn/conf.h"
#include "ipn/conffile/jsonc.h"
#include "platform/fuzzing/max_len.h"

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  halvern::fuzzing::DefaultMaxLen(argc, argv, 64 * 1024);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  Result<std::string> std_json = conffile::Standardize(in);
  if (!std_json.ok()) return 0;
  HV_CHECK(std_json->size() == in.size(), "the pre-pass keeps offsets");
  HV_CHECK(*conffile::Standardize(*std_json) == *std_json, "standard JSON passes unchanged");

  ipn::ConfigVAlpha c;
  wire::Reader r(*std_json);
  r.DisallowUnknownFields();
  wire::Decode(r, &c);
  if (r.Finish()) return 0;
  (void)c.ToPrefs();

  Result<std::string> j = wire::Marshal(c);
  HV_CHECK(j.ok(), "a read document must write");
  ipn::ConfigVAlpha back;
  wire::Reader again(*j);
  again.DisallowUnknownFields();
  wire::Decode(again, &back);
  HV_CHECK(!again.Finish(), "written document must read strictly");
  HV_CHECK(wire::DeepEqual(back, c), "document round trip");
  return 0;
}
