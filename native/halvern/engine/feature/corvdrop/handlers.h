// File: feature/corvdrop/handlers.h
//
// Corvdrop over HTTP: the local API routes that list, wait for, download and
// delete received files, list file targets and push files to peers, and the
// peer API route through which peers push files with resume.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/mutex.h"
#include "feature/corvdrop/extension.h"
#include "feature/corvdrop/manager.h"
#include "ipn/localapi/localapi.h"
#include "ipn/notify.h"
#include "ipn/peerapi/peerapi.h"
#include "net/httpapi/httpapi.h"
#include "net/httpclient/transport.h"

namespace halvern::corvdrop {

// Local API routes "files/", "file-targets" and "file-put/".
void serveFiles(localapi::Handler& h, httpapi::ResponseWriter& w, const httpapi::Request& r);
void serveFileTargets(localapi::Handler& h, httpapi::ResponseWriter& w, const httpapi::Request& r);
void serveFilePut(localapi::Handler& h, httpapi::ResponseWriter& w, const httpapi::Request& r);

// Peer API route "/v0/put/".
void handlePeerPut(peerapi::PeerAPIHandler& h, httpapi::ResponseWriter& w, const httpapi::Request& r);
void handlePeerPutWithBackend(peerapi::PeerAPIHandler& h, Extension& ext, httpapi::ResponseWriter& w,
                              const httpapi::Request& r);
bool canPutFile(const peerapi::PeerAPIHandler& h);

// The progress of the transfers of one local API request, announced to the
// extension at most about once per interval.
class outgoingProgress {
 public:
  outgoingProgress(std::shared_ptr<Extension> ext, Duration notifyInterval = kSecond);
  void update(const ipn::OutgoingFile& f);
  void notify();

 private:
  const std::shared_ptr<Extension> ext_;
  const Duration notifyInterval_;
  Mutex mu_;
  std::map<std::string, ipn::OutgoingFile> pending_ HV_GUARDED_BY(mu_);
  std::optional<Time> last_ HV_GUARDED_BY(mu_);
};

// Skips the blocks of src that the peer already holds: (offset, the reader
// to send from, error).
struct resumeResult {
  int64_t offset = 0;
  std::shared_ptr<httpapi::Body> reader;
  Error err;
};
resumeResult resumeReader(std::shared_ptr<httpapi::Body> src, const NextChecksumFunc& next);

// Reads a stream of JSON block checksums as the peer writes them.
class hashStreamDecoder {
 public:
  explicit hashStreamDecoder(std::shared_ptr<httpapi::Body> body) : body_(std::move(body)) {}
  // (nullopt, nil) at the end of the stream.
  Result<std::optional<blockChecksum>> Next();
  // For the fuzzer: the same over bytes held in memory.
  static hashStreamDecoder FromString(std::string data);

 private:
  std::shared_ptr<httpapi::Body> body_;
  std::string buf_;
  bool eof_ = false;
};

// Sends one file to the peer; false when it answered an error itself before
// anything reached the peer.
bool singleFilePut(localapi::Handler& h, const Context& ctx, outgoingProgress& progress, httpapi::ResponseWriter& w,
                   std::shared_ptr<httpapi::Body> src, const std::string& peerAPIURL, ipn::OutgoingFile f);

}  // namespace halvern::corvdrop
