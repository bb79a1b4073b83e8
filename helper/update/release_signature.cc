/*
 * Loads an Ed25519 public key from its file and checks a detached signature over all the bytes
 * behind a descriptor. ReadReleaseKey returns the raw key bytes that VerifyRelease expects as
 * public_key. The data is hashed in pieces, so memory use does not grow with the archive. A check
 * that cannot be carried out gives kUnverifiable, while a signature of the wrong size or one that
 * does not match gives kInvalid.
 */
#include "helper/update/release_signature.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace velmora::helper::update {

using halvern::Error;
using halvern::Result;

Result<std::string> ReadReleaseKey(const std::string& key_path) {
  // O_NOFOLLOW makes open fail when the last path component is a symlink. The later checks use
  // fstat on this descriptor, so they apply to the very file that is read.
  const int fd = open(key_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Error::New(key_path + ": " + std::strerror(errno));
  struct stat st{};
  std::string text(256, '\0');
  const ssize_t n = fstat(fd, &st) == 0 ? read(fd, text.data(), text.size()) : -1;
  close(fd);
  if (n < 0) return Error::New(key_path + ": cannot read");
  if (!S_ISREG(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    return Error::New(key_path + ": must be a file of the helper's user, writable by no one else");
  }
  text.resize(static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  std::string key(crypto_sign_PUBLICKEYBYTES, '\0');
  size_t len = 0;
  // Decoding fails on foreign characters and on more bytes than key can hold, but fewer bytes
  // still decode, so len has to be compared as well.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(key.data()), key.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != key.size()) {
    return Error::New(key_path + ": not a base64 Ed25519 public key");
  }
  return key;
}

Verification VerifyRelease(int fd, const std::string& signature, const std::string& public_key) {
  // sodium_init returns 1 when the library is already set up, so only a negative value is a
  // failure.
  if (sodium_init() < 0) return {Verdict::kUnverifiable, "libsodium failed to start"};
  if (public_key.size() != crypto_sign_PUBLICKEYBYTES) return {Verdict::kUnverifiable, "no release key"};
  if (signature.size() != crypto_sign_BYTES) return {Verdict::kInvalid, "signature of the wrong size"};
  // An earlier reader may have moved the offset. A descriptor that cannot seek, such as a pipe,
  // ends here.
  if (lseek(fd, 0, SEEK_SET) != 0) return {Verdict::kUnverifiable, std::string("archive: ") + std::strerror(errno)};
  crypto_sign_state st;
  crypto_sign_init(&st);
  unsigned char buf[64 << 10];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {Verdict::kUnverifiable, std::string("archive: ") + std::strerror(errno)};
    if (n == 0) break;
    crypto_sign_update(&st, buf, static_cast<unsigned long long>(n));
  }
  if (crypto_sign_final_verify(&st, reinterpret_cast<const unsigned char*>(signature.data()),
                               reinterpret_cast<const unsigned char*>(public_key.data())) != 0) {
    return {Verdict::kInvalid, "signature does not match the release key"};
  }
  return {Verdict::kValid, ""};
}

}  // namespace velmora::helper::update
