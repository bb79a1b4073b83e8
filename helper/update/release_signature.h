// File: helper/update/release_signature.h
//
// The detached signature of a release archive: Ed25519ph (RFC 8032) over
// the whole archive, checked against the one release key the helper is
// configured with. The key file holds the 32-byte public key in base64 and
// must belong to the helper's own user (root in service) and be writable
// by nobody else, or any local user could make the helper install their
// code.
#pragma once

#include <string>

#include "base/result.h"

namespace velmora::helper::update {

inline constexpr const char* kDefaultReleaseKeyPath = "/etc/velmora/release-key.pub";

enum class Verdict {
  kValid,
  kInvalid,       // the bytes are not what the key's owner signed
  kUnverifiable,  // no usable key, signature or archive to check
};

struct Verification {
  Verdict verdict = Verdict::kUnverifiable;
  std::string why;  // for the log
};

// The public key of key_path, after the checks above.
halvern::Result<std::string> ReadReleaseKey(const std::string& key_path);
// Checks everything fd holds, read from its start, against signature.
Verification VerifyRelease(int fd, const std::string& signature, const std::string& public_key);

}  // namespace velmora::helper::update
