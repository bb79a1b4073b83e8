// File: devnet/svc/store.h
//
// `Store`: svc.db, the service's own records in SQLite (WAL, one writer
// behind a mutex). Secrets are never kept: tokens, codes, OAuth codes and
// ID tokens are stored as their SHA-256, passwords as Argon2id hashes.
// Times are Unix seconds.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"

namespace halvern::svc {

struct Account {
  int64_t id = 0;
  std::string email;      // empty for a guest
  std::string device_id;  // a guest's device id
  bool has_password = false;
  int64_t created_at = 0;
  bool is_guest() const { return email.empty(); }
};

struct Share {
  int64_t id = 0;
  int64_t owner_id = 0;
  int64_t node_id = 0;
  std::string node_hostname;
  std::string recipient_email;
  std::string status;
  int64_t created_at = 0;
  int64_t expires_at = 0;  // 0: never
};

struct Tunnel {
  int64_t id = 0;
  int64_t account_id = 0;
  std::string subdomain;
  int64_t local_port = 0;
  bool enabled = true;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

struct OAuthCode {
  std::string email;
  std::string challenge;
  std::string redirect_uri;
  std::string client_id;
};

// The SHA-256 of a secret, hex: the only form in which one is stored.
std::string SecretHash(std::string_view secret);

class Store {
 public:
  static Result<std::unique_ptr<Store>> Open(const std::string& path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Accounts. CreateAccount fails with ErrTaken() for a known e-mail.
  Result<Account> CreateAccount(const std::string& email, const std::string& password_hash, int64_t now);
  // The guest account of this device id, made when there is none; `created`
  // says which.
  struct Guest {
    Account account;
    bool created = false;
  };
  Result<Guest> GuestAccount(const std::string& device_id, int64_t now);
  Result<std::optional<Account>> AccountByEmail(const std::string& email);
  Result<std::optional<Account>> AccountByID(int64_t id);
  Result<std::string> PasswordHash(int64_t id);
  Error SetPasswordHash(int64_t id, const std::string& hash);
  // With its tokens, shares and tunnels.
  Error DeleteAccount(int64_t id);

  Error AddToken(const std::string& hash, int64_t account_id, int64_t now);
  Result<std::optional<int64_t>> TokenAccount(const std::string& hash);
  Error DeleteToken(const std::string& hash);

  // One code per e-mail and purpose; a new one replaces the old.
  Error PutCode(const std::string& email, const std::string& purpose, const std::string& hash, int64_t expires);
  // True when hash matches a live code with tries left; the code is then
  // used up. Every check counts a try.
  Result<bool> ConsumeCode(const std::string& email, const std::string& purpose, const std::string& hash,
                           int64_t now, int max_tries);

  // Rate-limit events ("login-fail", "code") per key.
  Error AddEvent(const std::string& kind, const std::string& key, int64_t now);
  Result<int64_t> CountEvents(const std::string& kind, const std::string& key, int64_t since);
  Error ClearEvents(const std::string& kind, const std::string& key);

  Result<Share> AddShare(Share s);
  Result<std::vector<Share>> SharesByOwner(int64_t owner_id);
  // The active shares to this e-mail that have not expired, as its account
  // lists its devices: that listing accepts the shares still pending (they
  // become active) and ends those being revoked (they are gone).
  Result<std::vector<Share>> TakeSharesTo(const std::string& email, int64_t now);
  // A pending share goes at once; an active one is "revoking" until its
  // recipient lists its devices again. False when the share is not the
  // owner's.
  Result<bool> RevokeShare(int64_t owner_id, int64_t id);

  Result<std::vector<Tunnel>> Tunnels(int64_t account_id);
  // ErrTaken() for a subdomain in use.
  Result<Tunnel> AddTunnel(Tunnel t);
  Result<std::optional<Tunnel>> SetTunnelEnabled(int64_t account_id, int64_t id, bool enabled, int64_t now);
  Result<bool> DeleteTunnel(int64_t account_id, int64_t id);

  Error PutOAuthCode(const std::string& hash, const OAuthCode& c, int64_t expires);
  // Single use: the code is gone after this.
  Result<std::optional<OAuthCode>> TakeOAuthCode(const std::string& hash, int64_t now);
  Error PutIDToken(const std::string& hash, const std::string& email, int64_t expires);
  Result<std::optional<std::string>> TakeIDToken(const std::string& hash, int64_t now);

 private:
  explicit Store(sqlite3* db) : db_(db) {}
  Mutex mu_;
  sqlite3* const db_;
};

// The error of a unique e-mail or subdomain already taken.
const Error& ErrTaken();

}  // namespace halvern::svc
