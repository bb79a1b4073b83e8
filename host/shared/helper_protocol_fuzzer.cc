// Any message through both decoders gives a value or an error, never a
// crash; what decodes encodes again to the same call.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/check.h"
#include "host/shared/helper_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace velmora::helper;
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  halvern::Result<DecodedRequest> req = DecodeRequest(message);
  if (req.ok() && !req->refused) {
    halvern::Result<DecodedRequest> again = DecodeRequest(EncodeRequest(req->request));
    HV_CHECK(again.ok() && !again->refused && again->request.args == req->request.args, "request round trip");
  }
  halvern::Result<Reply> reply = DecodeReply(message);
  if (reply.ok()) {
    halvern::Result<Reply> again = DecodeReply(EncodeReply(*reply));
    HV_CHECK(again.ok() && again->id == reply->id && again->error == reply->error, "reply round trip");
  }
  return 0;
}
