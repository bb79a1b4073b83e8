/*
 * Fetches the release manifest and brings one release archive into a staging folder, in steps that
 * a caller runs in order. downloadZip and extractStaging both get their folder from workDir, which
 * admits a version only if it is a single folder name, so nothing is created or deleted outside
 * the cache root. During a download the two callbacks and the final continuation share one Sink,
 * which writes the file and hashes the same bytes as they arrive. Archive and signature stay side
 * by side until extractStaging moves them together.
 */
#include "app/services/update/update_service.h"

#include <openssl/evp.h>

#include <QByteArray>
#include <QUrl>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

#include "app/services/app_services.h"
#include "base/hex.h"

namespace velmora::update {
namespace {

namespace fs = std::filesystem;
using halvern::Error;
using halvern::Result;
using util::Pending;

// Guards text from the manifest before it becomes part of a path: "1.0.3" passes, while "..",
// "a/b" and "" do not. The NUL test matters because c_str() would cut the path short at that byte.
bool OneFolderName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\\') == std::string::npos && name.find('\0') == std::string::npos;
}

// The archive being written and the digest of what was written.
struct Sink {
  std::string path;
  std::FILE* file = nullptr;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> digest{EVP_MD_CTX_new(), &EVP_MD_CTX_free};

  // Only closes the file; removing it takes an explicit Discard(), so a finished archive outlives
  // its Sink.
  ~Sink() { Close(); }
  void Close() {
    if (file) std::fclose(file);
    // The null pointer makes a second Close() harmless, which Discard() followed by the destructor
    // relies on.
    file = nullptr;
  }
  // Nothing of a failed download stays behind.
  void Discard() {
    // Close first, then remove. The error code overload keeps an absent file from throwing.
    Close();
    std::error_code ec;
    fs::remove(path, ec);
  }
  // Finalises the context, so it can be asked for once per download and only after the last chunk.
  std::string HexDigest() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(digest.get(), md, &len);
    return halvern::HexEncode(std::span<const uint8_t>(md, len));
  }
};

// The archive's detached signature beside it; none when the release has
// none (the helper then refuses it).
Error WriteSignature(const std::string& archive, const std::string& base64) {
  const std::string path = archive + ".sig";
  std::error_code ec;
  // An older signature goes first, so that it cannot stay beside a newer archive when the release
  // has none or the text does not decode.
  fs::remove(path, ec);
  if (base64.empty()) return Error();
  const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(base64),
                                                      QByteArray::AbortOnBase64DecodingErrors);
  if (!decoded) return Error::New("release signature is not base64");
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return Error::New("cannot write " + path);
  const QByteArray& sig = decoded.decoded;
  const bool ok = std::fwrite(sig.constData(), 1, sig.size(), f) == size_t(sig.size());
  // fclose comes first in the condition so that the file is closed even after a short write, and
  // because buffered bytes may fail only at that point.
  if (std::fclose(f) != 0 || !ok) return Error::New("cannot write " + path);
  return Error();
}

}  // namespace

std::string defaultCacheRoot() {
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  // A relative XDG_CACHE_HOME is ignored, as the XDG rules ask.
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/velmora";
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.cache/velmora";
}

UpdateService::UpdateService(services::ApiClient& api, std::string cacheRoot)
    : api_(api), cacheRoot_(std::move(cacheRoot)) {}

UpdateService& UpdateService::instance() {
  // Allocated once and never deleted, so no destructor runs during static teardown at exit.
  static UpdateService* service = new UpdateService(services::AppServices::of(0).api(), defaultCacheRoot());
  return *service;
}

Pending<std::optional<ReleaseManifest>> UpdateService::fetchManifest() {
  return api_.get("/api/v1/release/latest", false)
      .Then([](Result<services::ApiClient::Body> body) -> Result<std::optional<ReleaseManifest>> {
        if (!body.ok()) return body.error();
        if (!*body || !(*body)->is_object()) return std::optional<ReleaseManifest>();
        HV_ASSIGN_OR_RETURN(ReleaseManifest m, ReleaseManifest::fromJson(**body));
        return std::optional<ReleaseManifest>(std::move(m));
      });
}

Result<std::string> UpdateService::workDir(const std::string& version) {
  // Must stay ahead of any file system call: callers go on to write to, or empty, a folder below
  // this path.
  if (!OneFolderName(version)) return Error::New("release version cannot name a folder: " + version);
  const std::string dir = cacheRoot_ + "/velmora-update/" + version;
  std::error_code ec;
  // A folder that already exists is no error here, so downloadZip and extractStaging can both call
  // this for the same version.
  fs::create_directories(dir, ec);
  if (ec) return Error::New("cannot make " + dir + ": " + ec.message());
  return dir;
}

Pending<std::string> UpdateService::downloadZip(const ReleaseAsset& asset, Progress progress) {
  // Takes the last path segment without the query: ".../releases/a.zst?x=1" gives "a.zst", and a
  // url ending in "/" gives "", which the next line refuses.
  const std::string name = QUrl(QString::fromStdString(asset.url)).fileName().toStdString();
  if (!OneFolderName(name)) return Pending<std::string>::Ready(Error::New("release url names no file: " + asset.url));
  Result<std::string> dir = workDir(asset.version);
  if (!dir.ok()) return Pending<std::string>::Ready(dir.error());
  auto sink = std::make_shared<Sink>();
  sink->path = *dir + "/" + name;
  std::error_code ec;
  // The size must be positive before the cast to unsigned. If file_size fails it returns the
  // largest uintmax_t, which equals no announced size.
  if (asset.sizeBytes > 0 && fs::is_regular_file(sink->path, ec) &&
      fs::file_size(sink->path, ec) == static_cast<uintmax_t>(asset.sizeBytes)) {
    // The signature is written anew from this manifest even though the archive is kept.
    if (Error e = WriteSignature(sink->path, asset.signature)) return Pending<std::string>::Ready(e);
    if (progress) progress(1.0);
    return Pending<std::string>::Ready(sink->path);
  }
  // Both counters are shared because the callbacks run after this function has returned.
  auto total = std::make_shared<int64_t>(asset.sizeBytes);
  auto received = std::make_shared<int64_t>(0);
  services::DownloadSink to{
      .length =
          [sink, total](std::optional<int64_t> length) {
            // A length sent by the server replaces the manifest's size as the measure of progress.
            if (length) *total = *length;
            EVP_DigestInit_ex(sink->digest.get(), EVP_sha256(), nullptr);
            sink->file = std::fopen(sink->path.c_str(), "wb");
          },
      .chunk = [sink, total, received, progress](const QByteArray& chunk) -> Error {
        // A failed fopen in the length callback is reported here, with the first chunk.
        if (!sink->file) return Error::New("cannot write " + sink->path);
        EVP_DigestUpdate(sink->digest.get(), chunk.constData(), chunk.size());
        *received += chunk.size();
        // With 50000 of 200000 bytes received this reports 0.25. A total of 0 reports nothing,
        // which also avoids a division by zero.
        if (*total > 0 && progress) progress(double(*received) / double(*total));
        if (std::fwrite(chunk.constData(), 1, chunk.size(), sink->file) != size_t(chunk.size())) {
          return Error::New("cannot write " + sink->path);
        }
        return Error();
      }};
  // Copied because asset is the caller's reference and may be gone when the download ends.
  const std::string sha256 = asset.sha256, signature = asset.signature;
  return api_.download(asset.url, std::move(to)).Then([sink, sha256, signature](Result<int> status) -> Result<std::string> {
    if (!status.ok()) {
      sink->Discard();
      return status.error();
    }
    if (*status != 200) {
      sink->Discard();
      return Error::New("download failed (" + std::to_string(*status) + ")");
    }
    if (!sink->file) {  // an empty body
      sink->Discard();
      return Error::New("cannot write " + sink->path);
    }
    // Closed by hand instead of through Close(), because the result is needed: the last buffered
    // bytes are flushed here, and a full disk may show only now.
    const bool closed = std::fclose(sink->file) == 0;
    // fclose ends the stream even when it fails, so the pointer must be cleared before Discard()
    // could close it again.
    sink->file = nullptr;
    if (!closed) {
      sink->Discard();
      return Error::New("cannot write " + sink->path);
    }
    if (!sha256.empty() && sink->HexDigest() != sha256) {
      sink->Discard();
      return Error::New("sha256 mismatch");
    }
    if (Error e = WriteSignature(sink->path, signature)) {
      sink->Discard();
      return e;
    }
    return sink->path;
  });
}

Result<std::string> UpdateService::extractStaging(const std::string& version, const std::string& archive) {
  // Checks the version before remove_all below is given a path built from it.
  HV_ASSIGN_OR_RETURN(std::string dir, workDir(version));
  const std::string staging = dir + "/staging";
  const fs::path from(archive);
  std::error_code ec;
  fs::remove_all(staging, ec);
  if (!ec) fs::create_directory(staging, ec);
  // A rename within the version's folder, so the archive is not copied. It is then gone from where
  // downloadZip looks, and a later download fetches it again. Each step runs only if the one
  // before succeeded, so ec holds the first failure.
  if (!ec) fs::rename(from, staging + "/" + from.filename().string(), ec);
  if (!ec && fs::exists(archive + ".sig")) fs::rename(archive + ".sig", staging + "/" + from.filename().string() + ".sig", ec);
  if (ec) return Error::New("staging failed: " + ec.message());
  return staging;
}

}  // namespace velmora::update
