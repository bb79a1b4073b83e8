// Parses arbitrary getent output; what parses must satisfy the parser's
// promises about mandatory fields and forbidden characters.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/check.h"
#include "util/osuser/osuser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace halvern;
  // The view carries its own length, so NUL bytes in the input reach the parser too.
  Result<osuser::LookupResult> r =
      osuser::parseGetentUser(std::string_view(reinterpret_cast<const char*>(data), size));
  // Rejecting input is a valid outcome; only accepted results are held to the promises.
  if (!r.ok()) return 0;
  const osuser::User& u = r->user;
  // Has to come before the next check, since front() on an empty Username is undefined.
  HV_CHECK(!u.Username.empty() && !u.Uid.empty() && !u.Gid.empty() && !u.HomeDir.empty(),
           "a mandatory field is empty");
  HV_CHECK(u.Username.front() != '-' && (r->shell.empty() || r->shell.front() != '-'), "a leading dash passed");
  const std::string* fields[] = {&u.Username, &u.Uid, &u.Gid, &u.Name, &u.HomeDir, &r->shell};
  for (const std::string* s : fields) {
    HV_CHECK(s->find('\n') == std::string::npos && s->find(':') == std::string::npos, "a field holds a separator");
  }
  for (char c : u.Username + r->shell) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and fail the
    // comparison.
    HV_CHECK(static_cast<unsigned char>(c) >= 32 && c != 127, "a control character passed");
  }
  return 0;
}
