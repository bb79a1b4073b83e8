// The bridge's registry of viewer sessions, of the sessions a host kicked,
// and of pending connects; and the sink's start and stop under deskSinkMu.
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/mutex.h"
#include "halvern/bridge/bridge.h"
#include "halvern/bridge/bridge_internal.h"
#include "halvern/bridge/deskstream_viewer_session.h"

namespace halvern::bridge {

std::shared_ptr<deskViewerSession> DeskViewerBridge::Get(Bridge& b, uint32_t id) {
  MutexLock l(b.viewer_sessions_mu_);
  auto it = b.viewer_sessions_.find(id);
  return it == b.viewer_sessions_.end() ? nullptr : it->second;
}

void DeskViewerBridge::MarkKicked(Bridge& b, uint32_t id) {
  MutexLock l(b.viewer_sessions_mu_);
  b.viewer_kicked_[id] = true;
}

bool DeskViewerBridge::TakeKicked(Bridge& b, uint32_t id) {
  MutexLock l(b.viewer_sessions_mu_);
  auto it = b.viewer_kicked_.find(id);
  if (it == b.viewer_kicked_.end()) return false;
  const bool kicked = it->second;
  b.viewer_kicked_.erase(it);
  return kicked;
}

bool DeskViewerBridge::Register(Bridge& b, const std::shared_ptr<deskViewerSession>& s) {
  MutexLock l(b.viewer_sessions_mu_);
  return b.viewer_sessions_.emplace(s->id, s).second;
}

bool DeskViewerBridge::Remove(Bridge& b, const deskViewerSession& s) {
  MutexLock l(b.viewer_sessions_mu_);
  auto it = b.viewer_sessions_.find(s.id);
  if (it == b.viewer_sessions_.end() || it->second.get() != &s) return false;
  b.viewer_sessions_.erase(it);
  return true;
}

std::vector<std::shared_ptr<deskViewerSession>> DeskViewerBridge::TakeAll(Bridge& b,
                                                                          std::optional<int64_t> engine_token) {
  std::vector<std::shared_ptr<deskViewerSession>> out;
  MutexLock l(b.viewer_sessions_mu_);
  for (auto it = b.viewer_sessions_.begin(); it != b.viewer_sessions_.end();) {
    if (!engine_token || it->second->engineToken == *engine_token) {
      out.push_back(it->second);
      it = b.viewer_sessions_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

void DeskViewerBridge::TearDown(Bridge& b, const std::shared_ptr<deskViewerSession>& s) {
  s->close();
  StopSinkIfIdle(b);
}

void DeskViewerBridge::StopSinkIfIdle(Bridge& b) {
  std::shared_ptr<DeskStreamSink> sink = DeskServices::Of(b).StreamSink();
  if (!sink) return;
  // Deciding under deskSinkMu orders this against a connect, which
  // registers its session before it takes deskSinkMu to start the sink: a
  // new session is either seen here or started after this stop.
  MutexLock sl(b.desk_sink_mu_);
  {
    MutexLock l(b.viewer_sessions_mu_);
    if (!b.viewer_sessions_.empty()) return;
  }
  if (Error err = sink->Stop()) b.backendLogf("deskstream: sink stop: %v", err);
}

Result<std::string> DeskViewerBridge::StartSink(Bridge& b, DeskStreamSink& sink, const std::string& doc) {
  MutexLock sl(b.desk_sink_mu_);
  return sink.Start(doc);
}

uint64_t DeskViewerBridge::RegisterConnect(Bridge& b, int64_t engine_token, CancelFunc cancel) {
  MutexLock l(b.desk_connects_mu_);
  const uint64_t id = ++b.desk_connect_seq_;
  b.desk_connects_[id] = {engine_token, std::move(cancel)};
  return id;
}

void DeskViewerBridge::UnregisterConnect(Bridge& b, uint64_t id) {
  MutexLock l(b.desk_connects_mu_);
  b.desk_connects_.erase(id);
}

void DeskViewerBridge::CancelConnects(Bridge& b, int64_t engine_token) {
  std::vector<CancelFunc> cancels;
  {
    MutexLock l(b.desk_connects_mu_);
    for (auto it = b.desk_connects_.begin(); it != b.desk_connects_.end();) {
      if (engine_token < 0 || it->second.first == engine_token) {
        cancels.push_back(std::move(it->second.second));
        it = b.desk_connects_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (CancelFunc& c : cancels) c();
}

}  // namespace halvern::bridge
