// Drives the record decoder with a stream of valid records (sealed by the
// matching encoder) and raw bytes, cut into pieces of fuzzer-chosen sizes.
// Nothing may crash; no plaintext exceeds a record's limit; and as long as
// only valid records came, the plaintexts are exactly what was sealed, in
// order.
//
// Input: a sequence of [op, size, size bytes]: op even seals the bytes (up
// to 4077) as a record, op odd appends them raw; a trailing byte, when
// present, sets the piece size of the feed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "control/controlbase/codec.h"
#include "net/netio/conn.h"

namespace halvern::controlbase {
namespace {

void CheckRecords(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  abort();
}

constexpr std::array<uint8_t, 32> kFuzzKey = {1, 2, 3, 4, 5, 6, 7, 8};

}  // namespace
}  // namespace halvern::controlbase

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  using namespace halvern::controlbase;
  RecordEncoder enc(RecordCipher::New(kFuzzKey, RecordCipher::Direction::kSeal).value());
  RecordDecoder dec(RecordCipher::New(kFuzzKey, RecordCipher::Direction::kOpen).value());

  std::string stream;
  std::vector<std::string> sealed;
  size_t valid_prefix = 0;  // bytes of stream made of valid records only
  bool raw_seen = false;
  size_t i = 0;
  while (i + 2 <= size) {
    const uint8_t op = data[i];
    const size_t n = std::min<size_t>(data[i + 1] * 17, size - i - 2);
    const std::string bytes(reinterpret_cast<const char*>(data + i + 2), n);
    i += 2 + n;
    if (op % 2 == 0) {
      uint8_t rec[kMaxMessageSize];
      const std::string pt = bytes.substr(0, kMaxPlaintextSize);
      Result<size_t> r = enc.Seal(std::span(reinterpret_cast<const uint8_t*>(pt.data()), pt.size()), rec);
      CheckRecords(r.ok(), "sealing failed");
      stream.append(reinterpret_cast<char*>(rec), *r);
      if (!raw_seen) {
        sealed.push_back(pt);
        valid_prefix = stream.size();
      }
    } else {
      stream += bytes;
      raw_seen = raw_seen || !bytes.empty();
    }
  }
  const size_t piece = i < size ? std::max<size_t>(1, data[size - 1]) : 4096;

  size_t fed = 0, delivered = 0;
  for (int guard = 0; guard < 100000; guard++) {
    std::span<const uint8_t> pt;
    Result<bool> r = dec.Next(&pt);
    if (!r.ok()) {
      CheckRecords(fed > valid_prefix, "a valid record failed");
      // The oversized record and the closed decoder repeat their error; a
      // record of another type was skipped.
      if (Is(r.error(), netio::ErrClosed()) || As<errReadTooBig>(r.error()) != nullptr) break;
      continue;
    }
    if (*r) {
      CheckRecords(pt.size() <= kMaxPlaintextSize, "plaintext beyond a record's limit");
      if (delivered < sealed.size() && fed <= valid_prefix) {
        CheckRecords(std::string(pt.begin(), pt.end()) == sealed[delivered], "plaintext differs from what was sealed");
      }
      delivered++;
      continue;
    }
    if (fed == stream.size()) break;
    std::span<uint8_t> space = dec.ReadSpace();
    CheckRecords(!space.empty(), "no read space");
    const size_t n = std::min({space.size(), piece, stream.size() - fed});
    std::copy_n(stream.begin() + fed, n, space.begin());
    dec.Commit(n);
    fed += n;
  }
  if (!raw_seen) CheckRecords(delivered == sealed.size(), "valid records were lost");
  return 0;
}
