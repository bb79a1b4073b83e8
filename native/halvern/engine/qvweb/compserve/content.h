// File: qvweb/compserve/content.h
//
// Serving one seekable file as an HTTP response: the content type from the
// name's extension (else from the first bytes), conditional requests against
// the modification time, and single byte ranges (several ranges get the
// whole file; none that overlap get 416).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "net/httpapi/httpapi.h"
#include "util/rofs/rofs.h"

namespace halvern::compserve {

// Writes the whole response. A zero modification time turns conditional
// handling and "Last-Modified" off. Fails only before anything is written
// (the file cannot be measured); read errors after the header end the body.
Error ServeContent(httpapi::ResponseWriter& w, const httpapi::Request& r, std::string_view name, Time mod_time,
                   rofs::File& content, rofs::Seeker& seeker);

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
  friend bool operator==(const ByteRange&, const ByteRange&) = default;
};

// The satisfiable ranges of a "Range" header over `size` bytes, in the
// order given. Fails with "invalid range" for a malformed header and with
// ErrNoOverlap() when no range overlaps the content.
Result<std::vector<ByteRange>> ParseRange(std::string_view header, int64_t size);
const Error& ErrNoOverlap();

}  // namespace halvern::compserve
