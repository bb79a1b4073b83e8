// Serve configuration texts and ingress headers come from users and from
// peers: redirects, proxy targets, header values and ingress requests must
// parse to sound values or fail cleanly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ipn/ipnlocal/serve_glue.h"
#include "net/netio/host_port.h"
#include "util/pathclean/pathclean.h"

namespace {

// Calls abort rather than assert, so the check also holds in builds with NDEBUG and the fuzzer
// sees a crash.
void require(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  using namespace halvern::ipnlocal;
  // Built from pointer and size, so NUL bytes inside the input are kept; the ingress split below
  // depends on them.
  const std::string text(reinterpret_cast<const char*>(data), size);

  auto [code, target] = parseRedirectWithCode(text);
  require(code == 302 ? target == text : code >= 300 && code <= 399 && target == text.substr(4));
  auto [url, insecure] = expandProxyArg(text);
  // Certificate leniency may only come with an https target, and a target is empty exactly when
  // the configured text is.
  require(!insecure || url.starts_with("https://"));
  require(text.empty() == url.empty());

  const std::string enc = encCorvaneHeaderValue(text);
  for (char c : enc) require(c == '\t' || (c >= 0x20 && c <= 0x7e));
  // A result that differs from the input and is not empty must be encoded words. Spaces in the
  // content become "_", so each space found here separates two words.
  if (enc != text && !enc.empty()) {
    size_t start = 0;
    while (start <= enc.size()) {
      size_t end = enc.find(' ', start);
      if (end == std::string::npos) end = enc.size();
      const std::string_view word(enc.data() + start, end - start);
      require(word.size() <= 75 && word.starts_with("=?utf-8?q?") && word.ends_with("?="));
      start = end + 1;
    }
  }

  const std::string clean = pathclean::Clean(text);
  require(clean.find("//") == std::string::npos && clean.find("/./") == std::string::npos);
  if (text.starts_with("/")) {
    require(clean.starts_with("/") && clean.find("/../") == std::string::npos && !clean.ends_with("/.."));
  }

  // Ingress headers: source and target split at the first NUL.
  const size_t nul = text.find('\0');
  // With no NUL, nul is npos: src takes the whole text and tgt is empty.
  const std::string src = text.substr(0, nul);
  const std::string tgt = nul == std::string::npos ? "" : text.substr(nul + 1);
  netip::AddrPort ap;
  auto [status, msg] = validateIngressRequest("POST", src, tgt, &ap);
  require(status == 0 || status == 400);
  // Status 0 promises the caller a filled-in source address and a target that splits into host and
  // port.
  if (status == 0) require(ap.IsValid() && netio::SplitHostPort(tgt).ok());
  return 0;
}
