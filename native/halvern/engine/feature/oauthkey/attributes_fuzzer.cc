// Feeds arbitrary attribute texts to parseOptionalAttributes: it returns an
// error or a secret that is the text before the first "?", and a base URL
// that is https, or http on a loopback host. Schemes are case-insensitive, so
// the parsed URL is what is checked.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/check.h"
#include "feature/oauthkey/oauthkey.h"
#include "net/httpclient/url.h"
#include "net/netip/netip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  const std::string text = std::string(oauthkey::ClientSecretPrefix()) + "s" +
                           std::string(reinterpret_cast<const char*>(data), size);
  Result<oauthkey::attributes> a = oauthkey::parseOptionalAttributes(text);
  if (!a.ok()) return 0;
  HV_CHECK(a->clientSecret == text.substr(0, text.find('?')), "secret is not the text before the first ?");
  Result<httpclient::URL> u = httpclient::ParseURL(a->baseURL);
  HV_CHECK(u.ok(), "unparsable base URL let through");
  Result<netip::Addr> host = netip::ParseAddr(u->Hostname());
  const bool loopback = u->Hostname() == "localhost" || (host.ok() && host->IsLoopback());
  HV_CHECK(u->scheme == "https" || (u->scheme == "http" && loopback), "base URL scheme let through");
  return 0;
}
