// Feeds arbitrary bytes as the body of a registration answer. Nothing may
// crash; an answer that decodes encodes and decodes back to an equal one.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "control/controlclient/register.h"
#include "corvcfg/register.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  httpclient::Response res;
  res.status_code = 200;
  res.body = httpclient::StringBody(std::string(reinterpret_cast<const char*>(data), size));
  corvcfg::RegisterResponse resp;
  if (controlclient::decode(res, &resp)) return 0;
  Result<std::string> json = controlclient::encode(resp);
  if (!json.ok()) return 0;  // texts that are not UTF-8 are refused on the way out
  corvcfg::RegisterResponse back;
  if (wire::Unmarshal(*json, &back) || !WireEqual(back, resp)) abort();
  return 0;
}
