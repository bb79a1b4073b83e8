// Ed25519ph against RFC 8032's test vector, the release key file's checks
// and verdicts on changed bytes and other keys.
#include "helper/update/release_signature.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "gtest/gtest.h"
#include "helper/update/archive_test_util.h"
#include "helper/update/owned_fd.h"

namespace velmora::helper::update {
namespace {

namespace fs = std::filesystem;

// Turns two hex digits into one byte, so "616263" gives "abc". A single digit left at the end is
// dropped.
std::string Unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// RFC 8032, 7.3: Ed25519ph of "abc".
TEST(VerifyRelease, Rfc8032Vector) {
  const std::string pub = Unhex("ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf");
  const std::string sig = Unhex(
      "98a70222f0b8121aa9d30f813d683f809e462b469c7ff87639499bb94e6dae41"
      "31f85042463c2a355a2003d062adf5aaa10b8c61e636062aaad11c2a26083406");
  OwnedFd abc = Memfd("abc");
  EXPECT_EQ(VerifyRelease(abc.get(), sig, pub).verdict, Verdict::kValid);
  // One changed letter under the same key and signature must count as a mismatch, not as a check
  // that could not be made.
  OwnedFd abd = Memfd("abd");
  EXPECT_EQ(VerifyRelease(abd.get(), sig, pub).verdict, Verdict::kInvalid);
}

TEST(VerifyRelease, Verdicts) {
  const TestKey key, other;
  // 200000 bytes are more than three buffers of 65536, so VerifyRelease has to loop over at least
  // four reads.
  const std::string data(200000, 'd');
  const std::string sig = key.Sign(data);
  OwnedFd fd = Memfd(data);
  EXPECT_EQ(VerifyRelease(fd.get(), sig, key.pub).verdict, Verdict::kValid);
  // The descriptor stands at its end after the previous call; these repeated checks work because
  // VerifyRelease seeks back to the start each time.
  EXPECT_EQ(VerifyRelease(fd.get(), other.Sign(data), key.pub).verdict, Verdict::kInvalid);
  // Dropping the first byte leaves 63 of 64, which is refused by size before the archive is read.
  EXPECT_EQ(VerifyRelease(fd.get(), sig.substr(1), key.pub).verdict, Verdict::kInvalid);
  // Without a key nothing can be said about the bytes, so the verdict differs from that for a bad
  // signature.
  EXPECT_EQ(VerifyRelease(fd.get(), sig, "").verdict, Verdict::kUnverifiable);
  std::string flipped = data;
  // Offset 123456 lies in the second 64 KiB piece, so a check that hashed only the first piece
  // would miss this change.
  flipped[123456] ^= 1;
  OwnedFd changed = Memfd(flipped);
  EXPECT_EQ(VerifyRelease(changed.get(), sig, key.pub).verdict, Verdict::kInvalid);
  // Not the pure scheme: a plain Ed25519 signature of the bytes is refused.
  std::string plain(crypto_sign_BYTES, '\0');
  // Signs with the right key over the right bytes, so the signature scheme is the only thing left
  // that can cause the refusal.
  crypto_sign_detached(reinterpret_cast<unsigned char*>(plain.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(),
                       reinterpret_cast<const unsigned char*>(key.secret.data()));
  EXPECT_EQ(VerifyRelease(fd.get(), plain, key.pub).verdict, Verdict::kInvalid);
}

TEST(ReadReleaseKey, OnlyAKeyNoOneElseCanChange) {
  const fs::path dir = fs::temp_directory_path() / ("release-key-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const TestKey key;
  const std::string path = dir / "release-key.pub";
  std::ofstream(path) << key.PubBase64();
  // The mode a new file gets depends on the umask, so it is set outright.
  chmod(path.c_str(), 0644);
  halvern::Result<std::string> read = ReadReleaseKey(path);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(*read, key.pub);

  // 0664 adds write permission for the group alone and 0646 for others alone, so each of the two
  // bits is shown to be enough for a refusal.
  chmod(path.c_str(), 0664);
  EXPECT_FALSE(ReadReleaseKey(path).ok());
  chmod(path.c_str(), 0646);
  EXPECT_FALSE(ReadReleaseKey(path).ok());
  // With the good mode back, the same file is readable as a key again, and the next failure can
  // only come from going through a link.
  chmod(path.c_str(), 0644);
  fs::create_symlink(path, dir / "link.pub");
  EXPECT_FALSE(ReadReleaseKey(dir / "link.pub").ok());
  // Well-formed base64, but eight characters cannot hold 32 bytes, so this reaches the length
  // comparison and not the decoding error.
  std::ofstream(dir / "short.pub") << "c2hvcnQ=\n";
  EXPECT_FALSE(ReadReleaseKey(dir / "short.pub").ok());
  EXPECT_FALSE(ReadReleaseKey(dir / "absent.pub").ok());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace velmora::helper::update
