#include "ipn/conffile/conffile.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "base/sprintf.h"
#include "ipn/conffile/jsonc.h"
#include "types/wire/record.h"

namespace halvern::conffile {

namespace {

struct VersionOnly {
  std::string Version;
};
constexpr auto kVersionOnlyFields = wire::Fields(HV_WIRE_FIELD(VersionOnly, Version));
HV_WIRE_DEFINE(VersionOnly, kVersionOnlyFields)

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return Errorf("open %s: %s", path, std::strerror(errno));
  std::ostringstream data;
  data << f.rdbuf();
  if (f.bad()) return Errorf("read %s: %s", path, std::strerror(errno));
  return data.str();
}

}  // namespace

const Error& ErrNoConfig() {
  static const Error& err = *new Error(Error::New("no config present"));
  return err;
}

Result<Config> Load(std::string_view path, const LoadOptions& opts) {
  Config c;
  c.Path = std::string(path);
  Result<std::string> raw = path == kVMUserDataPath ? FetchVMUserData(opts) : ReadFile(c.Path);
  if (!raw.ok()) return Errorf("%w: %v", ErrNoConfig(), raw.error());
  c.Raw = std::move(*raw);

  Result<std::string> std_json = Standardize(c.Raw);
  if (!std_json.ok()) return Errorf("error parsing config file %s HuJSON/JSON: %w", path, std_json.error());
  c.Std = std::move(*std_json);

  // The first value only: what follows it is judged after the strict read.
  VersionOnly ver;
  wire::Reader lenient(c.Std);
  wire::Decode(lenient, &ver);
  if (!lenient.ok()) return Errorf("error parsing config file %s: %w", path, lenient.error());
  if (ver.Version.empty()) return Errorf("error parsing config file %s: no \"version\" field defined", path);
  if (ver.Version != "alpha0") {
    return Errorf("error parsing config file %s: unsupported \"version\" value %q; want \"alpha0\" for now", path,
                  ver.Version);
  }
  c.Version = ver.Version;

  wire::Reader strict(c.Std);
  strict.DisallowUnknownFields();
  wire::Decode(strict, &c.Parsed);
  if (!strict.ok()) return Errorf("error parsing config file %s: %w", path, strict.error());
  if (strict.Finish()) return Errorf("error parsing config file %s: trailing data after JSON object", path);
  return c;
}

}  // namespace halvern::conffile
