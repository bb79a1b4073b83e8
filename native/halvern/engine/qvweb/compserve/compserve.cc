/*
 * Chooses which stored form of an asset answers a request and sends it. The Accept-Encoding header
 * becomes a table of weights, from which one encoding is picked. ServeFile then tries the stored
 * file in that encoding, the plain file, and last a stored file that it decodes while serving. A
 * missing file leads on to the next source, while any other open failure is returned to the
 * caller.
 */
#include "qvweb/compserve/compserve.h"

#include <cstdlib>

#include "base/ascii.h"
#include "base/sprintf.h"
#include "qvweb/compserve/codecs.h"
#include "qvweb/compserve/content.h"

namespace halvern::compserve {
namespace {

// Splits at `sep`, keeping empty parts.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  // Even an empty string yields one part, so callers may use the first element without a check.
  std::vector<std::string_view> out;
  for (;;) {
    const size_t i = s.find(sep);
    out.push_back(s.substr(0, i));
    if (i == std::string_view::npos) return out;
    s.remove_prefix(i + 1);
  }
}

// A decimal weight; 0 when it does not parse.
double ParseWeight(std::string_view s) {
  // strtod needs a terminated string, which a view does not promise.
  const std::string text(s);
  if (text.empty()) return 0;
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  // Trailing characters, as in "0.5x", make the weight invalid. The v != v test catches NaN, which
  // strtod accepts as text.
  if (end != text.c_str() + text.size() || v != v) return 0;
  return v;
}

// Looks through existing values first, without regard to case, so a caller's "Origin,
// accept-encoding" is not followed by a second entry.
void AddVary(httpapi::Header& h) {
  for (const std::string& value : h.Values("Vary")) {
    for (std::string_view part : Split(value, ',')) {
      if (ascii::EqualFold(ascii::TrimSpace(part), "accept-encoding")) return;
    }
  }
  h.Add("Vary", "Accept-Encoding");
}

Time ModTimeOf(rofs::File& f) {
  Result<rofs::FileInfoPtr> info = f.Stat();
  return info.ok() ? (*info)->ModTime() : Time();
}

// Serves an open stored file under `name`, then closes it.
Error ServeOpened(httpapi::ResponseWriter& w, const httpapi::Request& r, std::string_view name, Time mod,
                  rofs::File& f, rofs::Seeker& seeker) {
  Error err = ServeContent(w, r, name, mod, f, seeker);
  (void)f.Close();
  return err;
}

}  // namespace

const std::vector<Encoding>& DefaultEncodings() {
  // Allocated once and never destroyed, so references to the list stay valid even while the
  // process shuts down.
  static const auto* encodings = new std::vector<Encoding>{
      {"zstd", ".zst", NewZstdReader, NewZstdWriter},
      {"gzip", ".gz", NewGzipReader, nullptr},
  };
  return *encodings;
}

// In "zstd; level=2; q=0.3" the level parameter is skipped and the weight is 0.3. A coding without
// q weighs 1, and a q without a value weighs 0. If a coding is repeated, its last weight stands.
AcceptEncoding ParseAcceptEncoding(std::string_view header) {
  AcceptEncoding out;
  for (std::string_view part : Split(header, ',')) {
    const std::vector<std::string_view> params = Split(part, ';');
    const std::string coding = ascii::Lower(ascii::TrimSpace(params[0]));
    if (coding.empty()) continue;
    double weight = 1;
    for (size_t i = 1; i < params.size(); ++i) {
      const std::string_view p = ascii::TrimSpace(params[i]);
      const size_t eq = p.find('=');
      if (!ascii::EqualFold(ascii::TrimSpace(p.substr(0, eq)), "q")) continue;
      weight = eq == std::string_view::npos ? 0 : ParseWeight(ascii::TrimSpace(p.substr(eq + 1)));
      break;
    }
    if (coding == "*") {
      out.wildcard = weight;
    } else {
      out.weights[coding] = weight;
    }
  }
  return out;
}

std::optional<size_t> Negotiate(std::string_view header, const std::vector<Encoding>& encodings) {
  if (header.empty()) return std::nullopt;
  const AcceptEncoding accept = ParseAcceptEncoding(header);
  std::optional<size_t> best;
  double best_weight = 0;
  for (size_t i = 0; i < encodings.size(); ++i) {
    double weight;
    // A named coding overrides the wildcard: "*;q=0, gzip" gives zstd 0 and gzip 1.
    if (auto it = accept.weights.find(ascii::Lower(encodings[i].token)); it != accept.weights.end()) {
      weight = it->second;
    } else if (accept.wildcard) {
      weight = *accept.wildcard;
    } else {
      continue;
    }
    // The strict comparison does two jobs: weight 0 is never picked, and on a tie the earlier
    // encoding stays.
    if (weight > best_weight) {
      best = i;
      best_weight = weight;
    }
  }
  return best;
}

Error ServeFile(httpapi::ResponseWriter& w, const httpapi::Request& r, rofs::FS& fsys, std::string_view name,
                const Options& opts) {
  if (!rofs::ValidPath(name)) return rofs::NewPathError("open", name, rofs::ErrNotExist());
  AddVary(w.Header());
  const std::vector<Encoding>& encodings = opts.encodings ? *opts.encodings : DefaultEncodings();

  if (std::optional<size_t> pick = Negotiate(r.header.Get("Accept-Encoding"), encodings)) {
    const Encoding& enc = encodings[*pick];
    Result<rofs::FilePtr> f = fsys.Open(std::string(name) + enc.ext);
    if (!f.ok() && !Is(f.error(), rofs::ErrNotExist())) return f.error();
    if (f.ok()) {
      if (auto* seeker = dynamic_cast<rofs::Seeker*>(f->get())) {
        w.Header().Set("Content-Encoding", enc.token);
        Error err = ServeOpened(w, r, name, ModTimeOf(**f), **f, *seeker);
        // Removed again so that an error reply written by the caller is not labelled as
        // compressed.
        if (err) w.Header().Del("Content-Encoding");
        return err;
      }
      (void)(*f)->Close();
    }
  }

  Result<rofs::FilePtr> plain = fsys.Open(name);
  // A failure other than a missing file is not hidden by falling back to decoding.
  if (!plain.ok() && !Is(plain.error(), rofs::ErrNotExist())) return plain.error();
  if (plain.ok()) {
    auto* seeker = dynamic_cast<rofs::Seeker*>(plain->get());
    if (seeker == nullptr) {
      (void)(*plain)->Close();
      return Errorf("%s is not seekable", name);
    }
    return ServeOpened(w, r, name, ModTimeOf(**plain), **plain, *seeker);
  }

  // Here the client's preferences no longer matter, since the body goes out decoded and without
  // Content-Encoding. The first stored form in list order is used.
  for (const Encoding& enc : encodings) {
    if (!enc.decompress) continue;
    const std::string path = std::string(name) + enc.ext;
    Result<rofs::FilePtr> f = fsys.Open(path);
    if (!f.ok()) {
      if (Is(f.error(), rofs::ErrNotExist())) continue;
      return f.error();
    }
    // Must be read before the handle is moved into the decoder, whose own Stat fails.
    const Time mod = ModTimeOf(**f);
    TranscodedFile decoded(fsys, path, enc.decompress);
    HV_RETURN_IF_ERROR(decoded.Start(std::move(*f)));
    // The original name is passed rather than the stored path, so the content type does not come
    // from ".gz" or ".zst".
    return ServeOpened(w, r, name, mod, decoded, decoded);
  }
  return rofs::NewPathError("open", name, rofs::ErrNotExist());
}

}  // namespace halvern::compserve
