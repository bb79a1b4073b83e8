/*
 * Reads a window's argument text without failing: parse errors and wrong shapes collapse to an
 * empty object or to none, so a bad text ends as an unknown type in IsKnownWindowType.
 */
#include "app/window/window_args.h"

namespace velmora::window {

util::Json ParseWindowArgs(std::string_view text) {
  halvern::Result<util::Json> doc = util::ParseJson(text);
  if (!doc.ok() || !doc->is_object()) return util::Json::object();
  return *std::move(doc);
}

std::optional<std::string> WindowTypeOf(const util::Json& args) {
  halvern::Result<std::optional<std::string>> type = util::OptionalString(args, "windowType");
  if (!type.ok()) return std::nullopt;
  return *type;
}

bool IsKnownWindowType(const std::optional<std::string>& type) {
  return type && (*type == kDeskWindow || *type == kSshWindow || *type == kFileBrowserWindow);
}

}  // namespace velmora::window
