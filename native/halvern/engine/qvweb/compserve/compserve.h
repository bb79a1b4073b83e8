// File: qvweb/compserve/compserve.h
//
// Serves a file from a read-only file system in which assets may be stored
// compressed (name + ".zst" or ".gz", beside or instead of the plain file):
// the stored encoding the browser accepts best goes out unchanged with
// "Content-Encoding"; otherwise the plain file; otherwise a compressed form
// is decoded on the fly, byte ranges included.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "net/httpapi/httpapi.h"
#include "qvweb/compserve/codecs.h"
#include "util/rofs/rofs.h"

namespace halvern::compserve {

struct Encoding {
  // The content-coding token of "Accept-Encoding" and "Content-Encoding".
  std::string token;
  // The suffix of files stored in this encoding.
  std::string ext;
  // Decodes an open stored file; the stream owns the file and closes it.
  // Absent: the encoding is never decoded here.
  std::function<Result<rofs::FilePtr>(rofs::FilePtr)> decompress;
  // Encodes on the fly into a sink; ServeFile does not use it. Absent: the
  // encoding is never produced here.
  Compressor compress;
};

// zstd (coders from the engine's pools), then gzip (decoding only). The order
// breaks ties.
const std::vector<Encoding>& DefaultEncodings();

struct Options {
  // Unset: DefaultEncodings().
  std::optional<std::vector<Encoding>> encodings;
};

// Writes the whole response for `name`, or fails having written nothing but
// perhaps the "Vary" header. A missing file (or a name that is not a valid
// path, which never reaches the file system) fails with an error wrapping
// rofs::ErrNotExist().
Error ServeFile(httpapi::ResponseWriter& w, const httpapi::Request& r, rofs::FS& fsys, std::string_view name,
                const Options& opts = {});

struct AcceptEncoding {
  std::map<std::string, double> weights;  // lower-cased coding -> weight
  std::optional<double> wildcard;
};
AcceptEncoding ParseAcceptEncoding(std::string_view header);
// The index of the first best-weighted acceptable encoding, if any.
std::optional<size_t> Negotiate(std::string_view header, const std::vector<Encoding>& encodings);

}  // namespace halvern::compserve
