// File: devnet/svc/releases.h
//
// Signed releases of the app: what `devnet-svc publish-release` adds to a
// state directory and what the service hands out from it. Each archive is
// kept under DIR/releases/ with its record in DIR/releases/index.json; the
// signature is Ed25519ph (RFC 8032) over the whole archive, made with the
// key pair `devnet-svc release-key` writes (DIR/release-key, 0600, and
// DIR/release-key.pub, both base64 lines).
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "devnet/svc/request.h"

namespace halvern::svc {

struct ReleaseKeyPair {
  std::string public_key;  // 32 bytes
  std::string secret_key;  // 64 bytes
};

// A fresh pair written as DIR/release-key (0600) and DIR/release-key.pub
// (0644); an existing pair is kept and read back.
Result<ReleaseKeyPair> LoadOrCreateReleaseKey(const std::string& dir);
// The secret key file's pair.
Result<ReleaseKeyPair> ReadReleaseKey(const std::string& secret_path);
// The detached Ed25519ph signature of data.
std::string SignReleaseArchive(const ReleaseKeyPair& key, std::string_view data);

struct PublishOptions {
  std::string version;
  std::string archive_path;
  bool mandatory = false;
  std::map<std::string, std::string> notes;  // language tag to text
  std::string signing_key_path;
};

// Copies the archive into releases_dir, signs it and records it; a version
// already published is replaced.
Error PublishRelease(const std::string& releases_dir, const PublishOptions& opts);

// GET /api/v1/release/latest: the manifest, with the newest release first
// and each asset's url under origin.
Response ReleaseManifestReply(const std::string& releases_dir, const std::string& origin);
// GET /releases/<file>: a published archive, or 404.
Response ReleaseFileReply(const std::string& releases_dir, std::string_view file);

}  // namespace halvern::svc
