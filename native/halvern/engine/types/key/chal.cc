/*
 * Writes a challenge public key as prefix plus hex and reads it back through the shared hex
 * helpers; both directions must use the same prefix constant.
 */
#include "types/key/chal.h"

#include "types/key/util.h"

namespace halvern::key {
namespace {
constexpr std::string_view kChallengePublicHexPrefix = "chalpub:";
}  // namespace

std::string ChallengePublic::MarshalText() const {
  std::string out;
  AppendText(out);
  return out;
}

void ChallengePublic::AppendText(std::string& out) const { appendHexKey(out, kChallengePublicHexPrefix, k_); }

Error ChallengePublic::UnmarshalText(std::string_view text) {
  return parseHex(k_, text, kChallengePublicHexPrefix);
}

}  // namespace halvern::key
