// File: devnet/svc/api.h
//
// `Api`: the service API's routes (/api/v1/...) and the local OAuth
// provider (/oauth/...), one request in, one reply out. Errors are
//   {"error":{"code","message","hint"}}
// Accounts live in the store; nodes, users and keys in devnet-control,
// reached through its admin API: an account is the user "<e-mail>", a
// guest "u<id>-guest", and device ids are node ids.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/mutex.h"
#include "devnet/svc/control_link.h"
#include "devnet/svc/faults.h"
#include "devnet/svc/request.h"
#include "devnet/svc/store.h"
#include "types/logger/logger.h"

namespace halvern::svc {

struct ApiOptions {
  // The origin handed out as the coordination URL (the service passes the
  // coordination requests on).
  std::string origin;
  // Codes are written there as files (0600); empty: they cannot be sent.
  std::string mail_dir;
  // The desk relay's address for offers; empty: no offers.
  std::string desk_relay;
  // New accounts get an active share of this node (by host name).
  std::string demo_share;
  // The one OAuth client this provider knows.
  std::string oauth_client_id = "velmora-devnet";
  std::string tunnel_domain = "tunnels.devnet.localhost";
  // Where publish-release keeps the signed releases; empty: none.
  std::string releases_dir;
  logger::Logf logf;
  // Unix seconds.
  std::function<int64_t()> now;
};

class Api {
 public:
  Api(Store& store, ControlLink control, ApiOptions opts);

  // The reply to one request whose path begins with /api/, /oauth/ or
  // /releases/.
  Response Handle(const Request& req);

  Faults& faults() { return faults_; }
  Recorder& recorder() { return recorder_; }
  // The last code mailed to an e-mail, or empty.
  std::string LastCode(const std::string& email) const HV_EXCLUDES(mu_);
  // The host name /me/connect hands out (empty by default).
  void SetConnectHostname(std::string h) HV_EXCLUDES(mu_);
  // Off: new tunnels are refused with GATEWAY_DISABLED (on by default).
  void SetGatewayEnabled(bool on) HV_EXCLUDES(mu_);
  // An account with this password, as if registered.
  Result<Account> SeedAccount(const std::string& email, const std::string& password);

 private:
  Response Route(const Request& req);
  Response Auth(const Request& req, std::string_view op);
  Response Me(const Request& req, const Account& a, std::string_view rest);
  Response OAuth(const Request& req);
  Response Release(const Request& req);

  Response SignedIn(const Account& a);
  Response Login(const Request& req);
  Response SendCode(const Request& req);
  Response Register(const Request& req);
  Response Reset(const Request& req);
  Response Guest(const Request& req);
  Response GoogleNative(const Request& req);
  Response ChangePassword(const Request& req, const Account& a);
  Response MigrateNode(const Request& req, const Account& a);
  Response Connect(const Account& a, const std::string& hostname);
  Response Nodes(const Account& a);
  Response NodeAction(const Request& req, const Account& a, std::string_view id, std::string_view action);
  Response Shares(const Request& req, const Account& a, std::string_view rest);
  Response Tunnels(const Request& req, const Account& a, std::string_view rest);
  Response DeskRelay();
  Response DeleteAccount(const Account& a);

  // The account of the request's bearer token.
  Result<std::optional<Account>> Authenticate(const Request& req);
  Result<Account> NewAccount(const std::string& email, const std::string& password_hash);
  // The --demo-share node, shared with a new account.
  void AddDemoShare(const Account& a);
  Error EnsureUser(const std::string& login_name);

  Store& store_;
  const ControlLink control_;
  const ApiOptions opts_;
  Faults faults_;
  Recorder recorder_;
  mutable Mutex mu_;
  std::map<std::string, std::string> last_codes_ HV_GUARDED_BY(mu_);
  std::string connect_hostname_ HV_GUARDED_BY(mu_);
  bool gateway_enabled_ HV_GUARDED_BY(mu_) = true;
  int64_t mail_seq_ HV_GUARDED_BY(mu_) = 0;
};

// The control user of an account.
std::string LoginName(const Account& a);
// Whom shares name: the e-mail, or for a guest its login name.
std::string ShareRecipient(const Account& a);
// BASE64URL(SHA256(verifier)) without padding: the S256 challenge.
std::string S256Challenge(std::string_view verifier);

}  // namespace halvern::svc
