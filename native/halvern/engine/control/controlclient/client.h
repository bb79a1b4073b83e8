// File: control/controlclient/client.h
//
// How the backend sees its coordination client: the `Client` interface, the
// `Status` records the client reports, and the `Observer` that receives
// them. The automatic client implements `Client`; tests substitute fakes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "control/controlclient/register.h"
#include "corvcfg/hostinfo.h"
#include "corvcfg/map.h"
#include "runtime/context.h"
#include "types/key/disco.h"
#include "types/netmap/netmap.h"
#include "types/persist/persist.h"

namespace halvern::controlclient {

class Client {
 public:
  virtual ~Client() = default;
  // True when logging in waits for the user or cannot start at all.
  virtual bool AuthCantContinue() = 0;
  virtual int64_t ClientID() = 0;
  virtual void Login(LoginFlags flags) = 0;
  virtual Error Logout(const Context& ctx) = 0;
  virtual void SetDiscoPublicKey(const key::DiscoPublic& key) = 0;
  virtual void SetHostinfo(const corvcfg::Hostinfo& hi) = 0;
  virtual void SetIPForwardingBroken(bool broken) = 0;
  virtual void SetNetInfo(const corvcfg::NetInfo& ni) = 0;
  virtual void SetPaused(bool paused) = 0;
  virtual void SetQKAHead(const std::string& head) = 0;
  virtual void Shutdown() = 0;
  virtual void UpdateEndpoints(const std::vector<corvcfg::Endpoint>& endpoints) = 0;
};

// One report of the client. Compare records with Equal: the error is
// compared by identity and the map and identity deeply.
struct Status {
  Error Err;
  std::string URL;  // the login URL the user must visit
  bool LoggedIn = false;
  bool InMapPoll = false;
  std::shared_ptr<const netmap::NetworkMap> NetMap;
  // Set only together with NetMap.
  persist::PersistView Persist;
};

// Two absent records are equal; an absent one never equals a present one.
bool Equal(const Status* a, const Status* b);

class Observer {
 public:
  virtual ~Observer() = default;
  // Always called on one task, in the order the client queued the reports.
  virtual void SetControlClientStatus(Client& client, Status status) = 0;
};

}  // namespace halvern::controlclient
