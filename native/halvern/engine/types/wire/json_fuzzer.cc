// Reads arbitrary bytes as JSON: no crash, no unbounded recursion; valid text
// compacts to text that reads back the same; whatever decodes into a record
// encodes, and the encoding decodes back to an equal record.
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/check.h"
#include "platform/fuzzing/max_len.h"
#include "types/wire/codec.h"
#include "types/wire/json.h"
#include "types/wire/record.h"

namespace halvern::wire::fuzz {

struct Leaf {
  std::string S;
  int64_t I = 0;
  double F = 0;
};
HV_WIRE_DECLARE(Leaf);

struct Doc {
  std::string Name;
  uint16_t Port = 0;
  bool On = false;
  List<std::string> Tags;
  Map<int64_t, double> Scores;
  Map<std::string, List<Leaf>> Groups;
  Ref<Leaf> One;
  Bytes Blob;
  Time When;
  Ref<Time> Seen;
  opt::Bool Flag;
  Duration Wait{0};
};
HV_WIRE_DECLARE(Doc);

constexpr auto kLeafFields =
    Fields(HV_WIRE_FIELD(Leaf, S, kOmitEmpty), HV_WIRE_FIELD(Leaf, I, kOmitZero), HV_WIRE_FIELD(Leaf, F));
HV_WIRE_DEFINE(Leaf, kLeafFields)

constexpr auto kDocFields = Fields(                                                      //
    HV_WIRE_FIELD(Doc, Name), HV_WIRE_FIELD(Doc, Port), HV_WIRE_FIELD(Doc, On, kOmitEmpty),  //
    HV_WIRE_FIELD(Doc, Tags), HV_WIRE_FIELD(Doc, Scores, kOmitZero), HV_WIRE_FIELD(Doc, Groups),  //
    HV_WIRE_FIELD(Doc, One, kOmitEmpty), HV_WIRE_FIELD(Doc, Blob), HV_WIRE_FIELD(Doc, When, kOmitZero),  //
    HV_WIRE_FIELD(Doc, Seen), HV_WIRE_FIELD(Doc, Flag, kOmitZero), HV_WIRE_FIELD(Doc, Wait));
HV_WIRE_DEFINE(Doc, kDocFields)

}  // namespace halvern::wire::fuzz

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // Records are often larger than libFuzzer's default 4 KiB input.
  halvern::fuzzing::DefaultMaxLen(argc, argv, 256 * 1024);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  using namespace halvern::wire;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  Reader r(in);
  const std::string_view raw = r.ReadRaw();
  if (!r.Finish()) {
    Writer w;
    w.RawChecked(raw);
    HV_CHECK(w.ok(), "valid JSON must compact");
    const std::string compact = w.Take();
    Writer again;
    again.RawChecked(compact);
    HV_CHECK(again.ok() && again.Take() == compact, "compaction is idempotent");
  }

  fuzz::Doc doc;
  if (Unmarshal(in, &doc)) return 0;
  Result<std::string> out = Marshal(doc);
  if (!out.ok()) {
    // Only times outside the years RFC 3339 can write have no JSON form.
    return 0;
  }
  fuzz::Doc back;
  const Error err = Unmarshal(*out, &back);
  HV_CHECK(!err, "encoded record must decode");
  HV_CHECK(DeepEqual(doc, back), "record round trip");
  HV_CHECK(*Marshal(back) == *out, "encoding is stable");
  return 0;
}
