// File: helper/update/archive_test_util.h
//
// For tests: release archives made with libarchive (tar + zstd), with any
// entry a hostile archive might hold, and a signing key pair.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "helper/update/owned_fd.h"

namespace velmora::helper::update {

// Name, mode and link targets go to libarchive unchecked, so a test can ask for "../x" or a fifo.
// link is used only when type is AE_IFLNK.
struct TestEntry {
  std::string name;
  mode_t type = AE_IFREG;  // AE_IFREG, AE_IFDIR, AE_IFLNK, AE_IFCHR, AE_IFIFO
  std::string data;        // a file's contents
  std::string link;        // a symlink's target
  mode_t perm = 0644;
  std::string hardlink;    // set: a hard link to that name
};

// Entries are written in the order given, repeats included, so a test can rely on which one a
// reader meets first.
inline std::string MakeArchive(const std::vector<TestEntry>& entries) {
  std::string out;
  archive* a = archive_write_new();
  archive_write_add_filter_zstd(a);
  archive_write_set_format_pax_restricted(a);
  // A last block size of 1 turns off padding, so the string ends where the compressed stream does.
  archive_write_set_bytes_in_last_block(a, 1);
  // Output is appended to out through the client pointer. Returning n tells libarchive that the
  // whole chunk was taken.
  archive_write_open(
      a, &out, nullptr,
      [](archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
        static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
        return static_cast<la_ssize_t>(n);
      },
      nullptr);
  for (const TestEntry& t : entries) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, t.name.c_str());
    archive_entry_set_filetype(e, t.type);
    archive_entry_set_perm(e, t.perm);
    if (!t.hardlink.empty()) archive_entry_set_hardlink(e, t.hardlink.c_str());
    if (t.type == AE_IFLNK) archive_entry_set_symlink(e, t.link.c_str());
    // A tar header precedes the contents and carries their length, so the size has to be set
    // before archive_write_header. A hard link has no contents of its own and gets none.
    if (t.type == AE_IFREG && t.hardlink.empty()) archive_entry_set_size(e, static_cast<la_int64_t>(t.data.size()));
    archive_write_header(a, e);
    if (t.type == AE_IFREG && !t.data.empty()) archive_write_data(a, t.data.data(), t.data.size());
    archive_entry_free(e);
  }
  // Closing pushes out what the tar writer and compressor still buffer, so it must come before out
  // is returned.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// bytes in an anonymous file, at its end.
inline OwnedFd Memfd(const std::string& bytes) {
  OwnedFd fd(memfd_create("test-archive", MFD_CLOEXEC));
  if (write(fd.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) abort();
  return fd;
}

// The entries of a release of this version.
inline std::vector<TestEntry> ReleaseEntries(const std::string& version, const std::string& id = "velmora") {
  // Mode 04755 on the helper carries a set-user-ID bit, which UnpackRelease reduces to 0755. id
  // and version enter the JSON unescaped, so they must hold no quotes or backslashes.
  return {{.name = "bin", .type = AE_IFDIR, .perm = 0755},
          {.name = "bin/velmora", .data = "#!/bin/sh\nexec sleep 1000\n", .perm = 0755},
          {.name = "bin/velmora-helper", .data = "helper " + version, .perm = 04755},
          {.name = "lib/libhalvern.so", .data = std::string(5000, 'L')},
          {.name = "lib/libhalvern.so.1", .type = AE_IFLNK, .link = "libhalvern.so"},
          {.name = "velmora-release.json", .data = "{\"id\":\"" + id + "\",\"version\":\"" + version + "\"}"}};
}

struct TestKey {
  std::string pub, secret;
  TestKey() : pub(crypto_sign_PUBLICKEYBYTES, '\0'), secret(crypto_sign_SECRETKEYBYTES, '\0') {
    // sodium_init returns 1 when the library is already set up, so only a negative result is a
    // failure and a test can make several keys.
    if (sodium_init() < 0) abort();
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(pub.data()), reinterpret_cast<unsigned char*>(secret.data()));
  }
  // The multi-part calls sign a hash of data (Ed25519ph), so the signature verifies with
  // crypto_sign_final_verify and not with crypto_sign_verify_detached.
  std::string Sign(const std::string& data) const {
    crypto_sign_state st;
    crypto_sign_init(&st);
    crypto_sign_update(&st, reinterpret_cast<const unsigned char*>(data.data()), data.size());
    std::string sig(crypto_sign_BYTES, '\0');
    crypto_sign_final_create(&st, reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                             reinterpret_cast<const unsigned char*>(secret.data()));
    return sig;
  }
  std::string PubBase64() const {
    // The encoded length counts the closing NUL: a 32-byte key needs 44 characters plus 1. The
    // resize cuts at that NUL before the newline is added.
    std::string out(sodium_base64_ENCODED_LEN(pub.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(pub.data()), pub.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.find('\0'));
    return out + "\n";
  }
};

}  // namespace velmora::helper::update
