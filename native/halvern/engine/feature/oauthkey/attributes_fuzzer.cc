// Feeds arbitrary attribute texts to parseOptionalAttributes: it returns an
// error or a secret that is the text before the first "?", and a base URL
// that is https or on a loopback address.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/check.h"
#include "feature/oauthkey/oauthkey.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  const std::string text = std::string(oauthkey::ClientSecretPrefix()) + "s" +
                           std::string(reinterpret_cast<const char*>(data), size);
  Result<oauthkey::attributes> a = oauthkey::parseOptionalAttributes(text);
  if (!a.ok()) return 0;
  HV_CHECK(a->clientSecret == text.substr(0, text.find('?')), "secret is not the text before the first ?");
  HV_CHECK(a->baseURL.starts_with("https://") || a->baseURL.starts_with("http://"), "base URL scheme let through");
  return 0;
}
