// File: halvern/bridge/mesh_exec_client.h
//
// `MeshExecTerminals`: the remote shell client's terminals on other nodes,
// which the app host opens and then polls. Each call answers a JSON
// document; Read and Close take only short locks, for the UI thread.
//
//   MeshExecTerminals terms(services);
//   std::string doc = terms.Open("nodeb", 80, 24, 0, "");  // {"ok":true,"sessionID":1}
//
// Its mutex guards the registry only; each terminal has its own.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "halvern/bridge/mesh_exec_control.h"
#include "halvern/bridge/mesh_services.h"

namespace halvern::bridge {

struct MeshClientTerminal;
struct MeshClientAttachment;
struct MeshExecDialled;

class MeshExecTerminals {
 public:
  // services outlives the terminals.
  explicit MeshExecTerminals(MeshServices& services) : services_(services) {}
  MeshExecTerminals(const MeshExecTerminals&) = delete;
  MeshExecTerminals& operator=(const MeshExecTerminals&) = delete;

  std::string Open(const std::string& host, int32_t cols, int32_t rows, int32_t timeout_ms,
                   const std::string& display_name) HV_EXCLUDES(mu_);
  std::string OpenV2(const std::string& options) HV_EXCLUDES(mu_);
  std::string Write(int32_t session_id, const std::string& data) HV_EXCLUDES(mu_);
  std::string Resize(int32_t session_id, int32_t cols, int32_t rows) HV_EXCLUDES(mu_);
  std::string Read(int32_t session_id) HV_EXCLUDES(mu_);
  std::string Close(int32_t session_id) HV_EXCLUDES(mu_);
  std::string Terminate(const std::string& options) HV_EXCLUDES(mu_);
  void CloseAll() HV_EXCLUDES(mu_);

 private:
  std::string open(const std::string& host, int32_t cols, int32_t rows, int32_t timeout_ms,
                   const std::string& display_name, const std::string& token, int64_t after, bool restore)
      HV_EXCLUDES(mu_);
  // Registers the terminal of a started shell and starts its tasks; the
  // open's answer.
  std::string attach(const std::string& host, const std::string& token, std::unique_ptr<MeshExecDialled> d,
                     const MeshExecAttachedHello& hello, std::shared_ptr<MeshExecLineReader> control)
      HV_EXCLUDES(mu_);
  // A connection to host's shell port whose deadline is `limit` away.
  Result<std::shared_ptr<netio::Conn>> dial(const std::string& host, Duration limit);
  std::shared_ptr<MeshClientTerminal> terminal(int32_t id) HV_EXCLUDES(mu_);
  // The current attachment of an attached terminal; *ms is the terminal
  // when it exists.
  Result<std::shared_ptr<MeshClientAttachment>> attached(int32_t id, std::shared_ptr<MeshClientTerminal>* ms)
      HV_EXCLUDES(mu_);

  MeshServices& services_;
  Mutex mu_;
  std::map<int32_t, std::shared_ptr<MeshClientTerminal>> terminals_ HV_GUARDED_BY(mu_);
  std::atomic<int32_t> seq_{0};
};

}  // namespace halvern::bridge
