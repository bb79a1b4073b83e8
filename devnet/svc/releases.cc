/*
 * Keeps a directory of signed release archives and serves it over HTTP. Publishing checks the
 * version, signs and hashes the archive, copies it in and then rewrites index.json, the one record
 * that the manifest is built from. The manifest reply sorts those records by version on every
 * request, so nothing is cached between calls. Archive downloads go by file name alone and do not
 * consult the index. Keys are stored as base64 text and held in memory as raw bytes.
 */
#include "devnet/svc/releases.h"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "atomicfile/atomicfile.h"
#include "base/sprintf.h"
#include "devnet/svc/replies.h"

namespace halvern::svc {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIndex = "index.json";

std::string Base64(std::string_view bin) {
  // The encoded length counts the terminating NUL: 32 bytes need 44 characters and a buffer of 45.
  // The resize below cuts that NUL off again.
  std::string out(sodium_base64_ENCODED_LEN(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()), bin.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.find('\0'));
  return out;
}

// Decodes exactly want bytes. Longer input fails because the buffer is full, shorter input fails
// the len check, and since no characters are set to be ignored, a space or line break inside the
// text is refused; only line ends at the tail are dropped.
Result<std::string> FromBase64(std::string text, size_t want) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  std::string out(want, '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != want) {
    return Error::New("not a base64 key of the right size");
  }
  return out;
}

// Holds the whole file in memory. An empty file is a success with an empty string, since only the
// input stream's state is checked.
Result<std::string> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("%s: cannot open", path);
  std::ostringstream s;
  s << in.rdbuf();
  if (in.bad()) return Errorf("%s: read failed", path);
  return s.str();
}

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < len; i++) hex += Sprintf("%02x", md[i]);
  return hex;
}

// Dotted versions by their numeric parts; a part that is not a number is 0.
int CompareDotted(const std::string& a, const std::string& b) {
  // Parts compare as numbers, so 1.10 is newer than 1.9. atoll stops at the first non-digit, so
  // the last part of 1.2.0-rc1 counts as 0 and that version ties with 1.2.0.
  auto parts = [](const std::string& v) {
    std::vector<long long> out;
    std::stringstream s(v);
    for (std::string p; std::getline(s, p, '.');) out.push_back(std::atoll(p.c_str()));
    return out;
  };
  const std::vector<long long> x = parts(a), y = parts(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); i++) {
    // The shorter version is padded with zeros, which makes 1.2 and 1.2.0 equal.
    const long long l = i < x.size() ? x[i] : 0, r = i < y.size() ? y[i] : 0;
    if (l != r) return l < r ? -1 : 1;
  }
  return 0;
}

// A version names a file: digits, letters, '.', '-' and '+' only.
bool PlainVersion(const std::string& v) {
  // Without a slash the version cannot lead the file name built from it out of the releases
  // directory.
  return !v.empty() && v != "." && v != ".." &&
         std::all_of(v.begin(), v.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+'; });
}

// A file that is missing, unreadable, not JSON or not an array reads as an empty list, so the
// first publish and a manifest without releases need no case of their own.
nlohmann::json ReadIndex(const std::string& dir) {
  Result<std::string> text = ReadAll(dir + "/" + kIndex);
  const nlohmann::json j = text.ok() ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json::array();
  return j.is_array() ? j : nlohmann::json::array();
}

}  // namespace

Result<ReleaseKeyPair> ReadReleaseKey(const std::string& secret_path) {
  HV_ASSIGN_OR_RETURN(std::string text, ReadAll(secret_path));
  HV_ASSIGN_OR_RETURN(std::string secret, FromBase64(text, crypto_sign_SECRETKEYBYTES));
  // The public half is computed from the 64-byte secret key, which contains it, so the .pub file
  // is not needed for signing.
  ReleaseKeyPair k{.public_key = std::string(crypto_sign_PUBLICKEYBYTES, '\0'), .secret_key = secret};
  crypto_sign_ed25519_sk_to_pk(reinterpret_cast<unsigned char*>(k.public_key.data()),
                               reinterpret_cast<const unsigned char*>(secret.data()));
  return k;
}

Result<ReleaseKeyPair> LoadOrCreateReleaseKey(const std::string& dir) {
  const std::string path = dir + "/release-key";
  if (fs::exists(path)) return ReadReleaseKey(path);
  // libsodium has to be initialised before it generates keys; a return of 1 only means that this
  // was already done.
  if (sodium_init() < 0) return Error::New("libsodium failed to start");
  ReleaseKeyPair k{.public_key = std::string(crypto_sign_PUBLICKEYBYTES, '\0'),
                   .secret_key = std::string(crypto_sign_SECRETKEYBYTES, '\0')};
  crypto_sign_keypair(reinterpret_cast<unsigned char*>(k.public_key.data()),
                      reinterpret_cast<unsigned char*>(k.secret_key.data()));
  HV_RETURN_IF_ERROR(atomicfile::WriteFile(path, Base64(k.secret_key) + "\n", 0600));
  HV_RETURN_IF_ERROR(atomicfile::WriteFile(path + ".pub", Base64(k.public_key) + "\n", 0644));
  return k;
}

// The init, update and final calls are libsodium's prehashed variant, which signs a SHA-512 digest
// of the data. A verifier must use the matching multi-part calls, because a plain Ed25519 check
// rejects this signature.
std::string SignReleaseArchive(const ReleaseKeyPair& key, std::string_view data) {
  crypto_sign_state st;
  crypto_sign_init(&st);
  crypto_sign_update(&st, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  std::string sig(crypto_sign_BYTES, '\0');
  crypto_sign_final_create(&st, reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                           reinterpret_cast<const unsigned char*>(key.secret_key.data()));
  return sig;
}

Error PublishRelease(const std::string& dir, const PublishOptions& o) {
  // Checked before anything is read or written, since the version becomes part of a path below.
  if (!PlainVersion(o.version)) return Errorf("version %q: digits, letters, '.', '-' and '+' only", o.version);
  HV_ASSIGN_OR_RETURN(ReleaseKeyPair key, ReadReleaseKey(o.signing_key_path));
  HV_ASSIGN_OR_RETURN(std::string bytes, ReadAll(o.archive_path));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Errorf("%s: %s", dir, ec.message());
  // The ending matters: ReleaseFileReply serves only names that end in .tar.zst.
  const std::string file = "velmora-" + o.version + "-linux.tar.zst";
  // The archive goes in before the index, so a new record points at a file that is already in
  // place.
  HV_RETURN_IF_ERROR(atomicfile::WriteFile(dir + "/" + file, bytes, 0644));
  nlohmann::json notes = nlohmann::json::object();
  for (const auto& [lang, text] : o.notes) notes[lang] = text;
  const nlohmann::json rec = {{"version", o.version},
                              {"file", file},
                              {"size_bytes", bytes.size()},
                              {"sha256", Sha256Hex(bytes)},
                              {"signature", Base64(SignReleaseArchive(key, bytes))},
                              {"mandatory", o.mandatory},
                              {"notes", notes}};
  nlohmann::json index = nlohmann::json::array();
  for (const nlohmann::json& r : ReadIndex(dir)) {
    // Matches by exact text, so 1.2 and 1.2.0 stay separate records although CompareDotted calls
    // them equal.
    if (r.value("version", "") != o.version) index.push_back(r);
  }
  index.push_back(rec);
  return atomicfile::WriteFile(dir + "/" + kIndex, index.dump(2) + "\n", 0644);
}

Response ReleaseManifestReply(const std::string& dir, const std::string& origin) {
  std::vector<nlohmann::json> recs;
  for (const nlohmann::json& r : ReadIndex(dir)) {
    if (r.is_object() && r.contains("version") && r["version"].is_string()) recs.push_back(r);
  }
  // Newest first. Versions that tie keep their index order, so of 1.2 and 1.2.0 the one recorded
  // earlier comes first.
  std::stable_sort(recs.begin(), recs.end(), [](const nlohmann::json& a, const nlohmann::json& b) {
    return CompareDotted(a["version"].get<std::string>(), b["version"].get<std::string>()) > 0;
  });
  nlohmann::json releases = nlohmann::json::array();
  std::string min_supported;
  for (const nlohmann::json& r : recs) {
    const std::string v = r["version"].get<std::string>();
    const bool mandatory = r.value("mandatory", false);
    // The highest mandatory version wins: with 1.4 optional and 1.3 and 1.1 mandatory, the minimum
    // is 1.3. It stays empty when no release is mandatory.
    if (mandatory && (min_supported.empty() || CompareDotted(v, min_supported) > 0)) min_supported = v;
    releases.push_back({{"platform", "linux"},
                        {"version", v},
                        {"url", origin + "/releases/" + r.value("file", "")},
                        {"size_bytes", r.value("size_bytes", 0)},
                        {"sha256", r.value("sha256", "")},
                        {"signature", r.value("signature", "")},
                        {"mandatory", mandatory}});
  }
  // Version and notes come from the first sorted record; with no records they are an empty string
  // and an empty object.
  nlohmann::json m = {{"latest_version", recs.empty() ? "" : recs.front()["version"].get<std::string>()},
                      {"min_supported_version", min_supported},
                      {"notes", recs.empty() ? nlohmann::json::object() : recs.front().value("notes", nlohmann::json::object())},
                      {"releases", releases}};
  return JSONReply(200, m);
}

Response ReleaseFileReply(const std::string& dir, std::string_view file) {
  // The name comes from the request, so slashes and leading dots are refused, and the suffix keeps
  // index.json from being served.
  const bool plain = !file.empty() && file.front() != '.' && file.find('/') == std::string_view::npos &&
                     file.ends_with(".tar.zst");
  // With an empty dir the path would start at the filesystem root.
  if (!plain || dir.empty()) return NotFound();
  Result<std::string> bytes = ReadAll(dir + "/" + std::string(file));
  if (!bytes.ok()) return NotFound();
  Response r{.status = 200, .headers = {{"Content-Type", "application/zstd"}}, .body = std::move(*bytes)};
  return r;
}

}  // namespace halvern::svc
