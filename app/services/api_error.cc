/*
 * Turns failed service calls into errors that callers tell apart by type. A refusal is read
 * leniently by ApiExceptionFromReply and ends as an ApiException whatever the body holds, while a
 * success reply of the wrong shape becomes a bridge::TypeError.
 */
#include "app/services/api_error.h"

#include "app/bridge/halvern/errors.h"
#include "app/util/json_strict.h"

namespace velmora::services {

std::string ApiException::Message() const {
  std::string s = "ApiException(" + std::to_string(statusCode) + ", " + code + "): " + message;
  if (hint) s += " \u2014 " + *hint;
  return s;
}

halvern::Error MakeApiException(int statusCode, std::string code, std::string message,
                                std::optional<std::string> hint) {
  return halvern::MakeError<ApiException>(statusCode, std::move(code), std::move(message), std::move(hint));
}

halvern::Error ApiExceptionFromReply(int status, const std::string& body) {
  const halvern::Result<util::Json> doc = util::ParseJson(body);
  if (doc.ok() && doc->is_object()) {
    auto it = doc->find("error");
    if (it != doc->end() && it->is_object()) {
      const util::Json& e = *it;
      // Missing and null keys give no value, so the caller's defaults apply. Other types are kept
      // as JSON text: a code of 42 becomes "42".
      auto text = [&](const char* key) -> std::optional<std::string> {
        auto v = e.find(key);
        if (v == e.end() || v->is_null()) return std::nullopt;
        return v->is_string() ? v->get<std::string>() : v->dump();
      };
      std::optional<std::string> hint;
      // An empty hint is dropped, or Message() would end in a dash with nothing after it.
      if (auto h = e.find("hint"); h != e.end() && h->is_string() && !h->get<std::string>().empty()) {
        hint = h->get<std::string>();
      }
      return MakeApiException(status, text("code").value_or("INTERNAL"), text("message").value_or(""),
                              std::move(hint));
    }
  }
  // Valid JSON can end here too: {"error":"x"} has no error object, so the whole body becomes the
  // message.
  return MakeApiException(status, "INTERNAL", body);
}

halvern::Error ReplyShapeError(std::string what) { return halvern::MakeError<bridge::TypeError>(std::move(what)); }

}  // namespace velmora::services
