/*
 * Builds, checks, encodes and stores a node's log configuration. A new one gets a fresh private ID
 * and the public ID derived from it. Saving derives the public ID again and writes JSON; loading
 * reads the whole file and hands its bytes to the decoder. The decoder accepts IDs that do not
 * agree, so Validate has to follow before they can be relied on.
 */
#include "logpolicy/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "atomicfile/atomicfile.h"
#include "base/ascii.h"
#include "base/check.h"
#include "base/sprintf.h"
#include "net/netio/fd.h"
#include "net/netio/mkdir_all.h"

namespace halvern::logpolicy {

Config NewConfig(std::string collection) {
  Result<logid::PrivateID> id = logid::NewPrivateID();
  if (!id.ok()) Fatal("logpolicy: " + id.error().Message());
  return Config{std::move(collection), *id, id->Public()};
}

Error Config::Validate(std::string_view collection) const {
  if (Collection != collection) {
    return Errorf("config collection %q does not match %q", Collection, collection);
  }
  // Tested before the comparison so that a file without a PrivateID member gets this message, not
  // the mismatch one.
  if (PrivateID.IsZero()) return Error::New("config has zero PrivateID");
  if (PrivateID.Public() != PublicID) return Error::New("config PrivateID does not match PublicID");
  return Error();
}

std::string Config::ToBytes() const {
  nlohmann::ordered_json j;
  j["Collection"] = Collection;
  j["PrivateID"] = PrivateID.MarshalText();
  j["PublicID"] = PublicID.MarshalText();
  // Invalid UTF-8 in a caller's collection name becomes U+FFFD rather than fail.
  return j.dump(1, '\t', false, nlohmann::json::error_handler_t::replace);
}

Error Config::Save(const std::string& path) {
  PublicID = PrivateID.Public();
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // A bare name such as "c.conf" has an empty parent path and needs no directory.
  if (!dir.empty()) HV_RETURN_IF_ERROR(netio::MkdirAll(dir, 0750));
  return atomicfile::WriteFile(path, ToBytes(), 0600);
}

Result<Config> ConfigFromFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return netio::ErrnoError("open " + path, errno);
  std::string data;
  // The error number comes back as a value, so the close below cannot overwrite it before it is
  // reported.
  const int e = atomicfile::ReadToEnd(fd, data);
  ::close(fd);
  if (e != 0) return netio::ErrnoError("read " + path, e);
  return ConfigFromBytes(data);
}

Result<Config> ConfigFromBytes(std::string_view data) {
  const nlohmann::json j = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return Error::New("logpolicy: config is not valid JSON");
  if (!j.is_object()) return Error::New("logpolicy: config is not a JSON object");
  Config c;
  for (const auto& [key, value] : j.items()) {
    const bool collection = ascii::EqualFold(key, "Collection");
    const bool private_id = ascii::EqualFold(key, "PrivateID");
    const bool public_id = ascii::EqualFold(key, "PublicID");
    // Unknown members are skipped before the type check: "Other":[1] passes, while "Collection":5
    // is an error.
    if (!collection && !private_id && !public_id) continue;
    if (!value.is_string()) return Errorf("logpolicy: config member %q is not a string", key);
    const std::string& text = value.get_ref<const std::string&>();
    if (collection) {
      c.Collection = text;
    } else if (private_id) {
      HV_RETURN_IF_ERROR(c.PrivateID.UnmarshalText(text));
    } else {
      HV_RETURN_IF_ERROR(c.PublicID.UnmarshalText(text));
    }
  }
  // Absent members keep their defaults, so {} decodes without error.
  return c;
}

}  // namespace halvern::logpolicy
