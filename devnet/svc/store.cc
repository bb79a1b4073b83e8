/*
 * Keeps accounts, login tokens, one-time codes, rate events, shares and tunnels in one SQLite
 * database. Each Store method takes mu_, prepares its statements afresh through Stmt, binds values
 * in the order of the question marks and turns rows into plain structs. The lock spans the whole
 * method, which keeps multi-step reads and writes, sqlite3_changes and sqlite3_last_insert_rowid
 * free from other threads' statements on the shared connection. Times are integers passed in by
 * the caller; nothing here reads a clock.
 */
#include "devnet/svc/store.h"

#include <openssl/sha.h>

#include <utility>

#include "base/hex.h"
#include "base/sprintf.h"

namespace halvern::svc {
namespace {

// Runs at each Open, so every statement must be harmless when repeated. An account has an email, a
// device_id or both; SQLite allows many NULLs in a UNIQUE column, so guests without an email do
// not collide. Deleting an account takes its tokens, shares and tunnels along through the
// cascades. The (email, purpose) key of codes leaves room for one code per purpose. A changed
// column here does not reach an existing database, since IF NOT EXISTS skips the table.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  email TEXT UNIQUE,
  password_hash TEXT,
  device_id TEXT UNIQUE,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tokens (
  hash TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS codes (
  email TEXT NOT NULL, purpose TEXT NOT NULL, hash TEXT NOT NULL,
  expires INTEGER NOT NULL, tries INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (email, purpose));
CREATE TABLE IF NOT EXISTS events (kind TEXT NOT NULL, key TEXT NOT NULL, at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS events_by_key ON events(kind, key, at);
CREATE TABLE IF NOT EXISTS shares (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  owner_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  node_id INTEGER NOT NULL, node_hostname TEXT NOT NULL, recipient_email TEXT NOT NULL,
  status TEXT NOT NULL, created_at INTEGER NOT NULL, expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS tunnels (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL REFERENCES accounts(id) ON DELETE CASCADE,
  subdomain TEXT NOT NULL UNIQUE, local_port INTEGER NOT NULL,
  enabled INTEGER NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS oauth_codes (
  hash TEXT PRIMARY KEY, email TEXT NOT NULL, challenge TEXT NOT NULL, redirect_uri TEXT NOT NULL,
  client_id TEXT NOT NULL, expires INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS id_tokens (hash TEXT PRIMARY KEY, email TEXT NOT NULL, expires INTEGER NOT NULL);
-- Shares of an older state folder were taken as soon as they were made.
UPDATE shares SET status = 'active' WHERE status = 'accepted';
)sql";

// One prepared statement; values bound in order.
class Stmt {
 public:
  // A failed prepare is kept in err_ and reported by Step, so calls can be chained without a check
  // after each. The Bind methods do nothing while st_ is null.
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &st_, nullptr) != SQLITE_OK) err_ = Errorf("sqlite: %s", sqlite3_errmsg(db));
  }
  ~Stmt() { sqlite3_finalize(st_); }
  // A copy would finalize the same statement twice.
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(int64_t v) {
    // SQLite numbers parameters from 1, so n_ is raised before use: the first Bind fills parameter
    // 1.
    if (st_) sqlite3_bind_int64(st_, ++n_, v);
    return *this;
  }
  Stmt& Bind(const std::string& v) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the caller's string may go away before
    // Step.
    if (st_) sqlite3_bind_text(st_, ++n_, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // Binding NULL still uses up a parameter, so later values keep their places.
  Stmt& BindNullIfEmpty(const std::string& v) {
    if (!v.empty()) return Bind(v);
    if (st_) sqlite3_bind_null(st_, ++n_);
    return *this;
  }
  // A row (true), the end (false) or an error.
  Result<bool> Step() {
    if (err_) return err_;
    const int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // Constraint failures wrap ErrTaken, which lets a caller tell a duplicate email or subdomain
    // from a broken database.
    if (rc == SQLITE_CONSTRAINT) return Error::Wrap(sqlite3_errmsg(db_), ErrTaken());
    return Errorf("sqlite: %s", sqlite3_errmsg(db_));
  }
  // One step completes an INSERT, UPDATE or DELETE. A returned row would be dropped.
  Error Exec() { return Step().error(); }
  int64_t Int(int col) const { return sqlite3_column_int64(st_, col); }
  std::string Text(int col) const {
    // The pointer belongs to the statement and lasts only until the next step, so the text is
    // copied. NULL becomes an empty string.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, col))) : std::string();
  }
  bool IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  Error err_;
  int n_ = 0;
};

// The order is a contract with ReadAccount, which reads by position. Only whether a password hash
// exists is selected, so the hash itself stays out of Account.
constexpr const char* kAccountColumns = "id, COALESCE(email, ''), COALESCE(device_id, ''), password_hash IS NOT NULL, created_at";

Account ReadAccount(const Stmt& s) {
  return {.id = s.Int(0), .email = s.Text(1), .device_id = s.Text(2), .has_password = s.Int(3) != 0,
          .created_at = s.Int(4)};
}

// Separates three outcomes: an error, no row (an empty optional) and an account. s must have its
// values bound already.
Result<std::optional<Account>> OneAccount(Stmt& s) {
  HV_ASSIGN_OR_RETURN(bool row, s.Step());
  if (!row) return std::optional<Account>();
  return std::optional<Account>(ReadAccount(s));
}

Share ReadShare(const Stmt& s) {
  return {.id = s.Int(0), .owner_id = s.Int(1), .node_id = s.Int(2), .node_hostname = s.Text(3),
          .recipient_email = s.Text(4), .status = s.Text(5), .created_at = s.Int(6), .expires_at = s.Int(7)};
}
// Must keep the order in which ReadShare numbers its columns.
constexpr const char* kShareColumns =
    "id, owner_id, node_id, node_hostname, recipient_email, status, created_at, expires_at";

Tunnel ReadTunnel(const Stmt& s) {
  return {.id = s.Int(0), .account_id = s.Int(1), .subdomain = s.Text(2), .local_port = s.Int(3),
          .enabled = s.Int(4) != 0, .created_at = s.Int(5), .updated_at = s.Int(6)};
}
// Must keep the order in which ReadTunnel numbers its columns.
constexpr const char* kTunnelColumns =
    "id, account_id, subdomain, local_port, enabled, created_at, updated_at";

// Puts a constant column list into a query; values from callers go through Bind instead. The
// temporary string lives until the Stmt constructor returns, and the SQL is compiled by then.
std::string Q(const char* fmt, const char* cols) { return Sprintf(fmt, cols); }

}  // namespace

const Error& ErrTaken() {
  static const Error e = Error::New("already taken");
  return e;
}

// The same secret gives the same hex text each time (32 bytes, 64 digits), so the result can be
// looked up by equality.
std::string SecretHash(std::string_view secret) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(secret.data()), secret.size(), d);
  return HexEncode(std::span<const uint8_t>(d, sizeof d));
}

Result<std::unique_ptr<Store>> Store::Open(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // SQLite usually hands back a handle even when opening fails; it carries the message and must
    // still be closed. It is null only when memory ran out.
    Error e = Errorf("open %s: %s", path, db ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return e;
  }
  // From here the Store owns the handle, so the error return below closes it through the
  // destructor.
  std::unique_ptr<Store> s(new Store(db));
  char* msg = nullptr;
  // foreign_keys applies per connection and is needed for the cascades in the schema to run.
  // busy_timeout waits up to 5000 ms for a lock held by another connection.
  const std::string init = std::string("PRAGMA journal_mode=WAL; PRAGMA foreign_keys=ON; PRAGMA busy_timeout=5000;") + kSchema;
  if (sqlite3_exec(db, init.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    // The message is copied into the error before it is freed.
    Error e = Errorf("%s: %s", path, msg ? msg : "schema failed");
    sqlite3_free(msg);
    return e;
  }
  return s;
}

Store::~Store() { sqlite3_close(db_); }

// An email in use comes back as ErrTaken. An empty password_hash is stored as NULL, so the account
// reads back with has_password false.
Result<Account> Store::CreateAccount(const std::string& email, const std::string& password_hash, int64_t now) {
  MutexLock l(mu_);
  Stmt s(db_, "INSERT INTO accounts (email, password_hash, created_at) VALUES (?, ?, ?)");
  HV_RETURN_IF_ERROR(s.Bind(email).BindNullIfEmpty(password_hash).Bind(now).Exec());
  return Account{.id = sqlite3_last_insert_rowid(db_), .email = email, .has_password = !password_hash.empty(),
                 .created_at = now};
}

// Finds or creates the guest for a device, and tells which of the two happened.
Result<Store::Guest> Store::GuestAccount(const std::string& device_id, int64_t now) {
  MutexLock l(mu_);
  // For a known device_id the UNIQUE column makes this insert do nothing, and the old row keeps
  // its created_at.
  Stmt ins(db_, "INSERT OR IGNORE INTO accounts (device_id, created_at) VALUES (?, ?)");
  HV_RETURN_IF_ERROR(ins.Bind(device_id).Bind(now).Exec());
  // Must follow the insert directly: 1 means a new row, 0 an ignored one.
  const bool created = sqlite3_changes(db_) > 0;
  Stmt s(db_, Q("SELECT %s FROM accounts WHERE device_id = ? AND email IS NULL", kAccountColumns).c_str());
  s.Bind(device_id);
  HV_ASSIGN_OR_RETURN(std::optional<Account> a, OneAccount(s));
  // The insert left a row with this device_id, so finding none means that the row has an email.
  if (!a) return Error::New("device id belongs to a registered account");
  return Guest{.account = *a, .created = created};
}

Result<std::optional<Account>> Store::AccountByEmail(const std::string& email) {
  MutexLock l(mu_);
  Stmt s(db_, Q("SELECT %s FROM accounts WHERE email = ?", kAccountColumns).c_str());
  s.Bind(email);
  return OneAccount(s);
}

Result<std::optional<Account>> Store::AccountByID(int64_t id) {
  MutexLock l(mu_);
  Stmt s(db_, Q("SELECT %s FROM accounts WHERE id = ?", kAccountColumns).c_str());
  s.Bind(id);
  return OneAccount(s);
}

// An unknown account and one without a password both give an empty string.
Result<std::string> Store::PasswordHash(int64_t id) {
  MutexLock l(mu_);
  Stmt s(db_, "SELECT COALESCE(password_hash, '') FROM accounts WHERE id = ?");
  HV_ASSIGN_OR_RETURN(bool row, s.Bind(id).Step());
  return row ? s.Text(0) : std::string();
}

// An unknown id changes no row and is still a success. The hash must not be empty: it is bound as
// text, not NULL, so the account would count as having a password.
Error Store::SetPasswordHash(int64_t id, const std::string& hash) {
  MutexLock l(mu_);
  return Stmt(db_, "UPDATE accounts SET password_hash = ? WHERE id = ?").Bind(hash).Bind(id).Exec();
}

// Tokens, shares and tunnels of the account go with it. Tables keyed by email or event key are not
// touched.
Error Store::DeleteAccount(int64_t id) {
  MutexLock l(mu_);
  return Stmt(db_, "DELETE FROM accounts WHERE id = ?").Bind(id).Exec();
}

// The account must exist, or the foreign key refuses the row.
Error Store::AddToken(const std::string& hash, int64_t account_id, int64_t now) {
  MutexLock l(mu_);
  return Stmt(db_, "INSERT INTO tokens (hash, account_id, created_at) VALUES (?, ?, ?)")
      .Bind(hash)
      .Bind(account_id)
      .Bind(now)
      .Exec();
}

Result<std::optional<int64_t>> Store::TokenAccount(const std::string& hash) {
  MutexLock l(mu_);
  Stmt s(db_, "SELECT account_id FROM tokens WHERE hash = ?");
  HV_ASSIGN_OR_RETURN(bool row, s.Bind(hash).Step());
  return row ? std::optional<int64_t>(s.Int(0)) : std::nullopt;
}

Error Store::DeleteToken(const std::string& hash) {
  MutexLock l(mu_);
  return Stmt(db_, "DELETE FROM tokens WHERE hash = ?").Bind(hash).Exec();
}

// Replaces an earlier code for the same email and purpose, which stops working at once; the count
// of tries starts again at 0.
Error Store::PutCode(const std::string& email, const std::string& purpose, const std::string& hash,
                     int64_t expires) {
  MutexLock l(mu_);
  return Stmt(db_, "INSERT OR REPLACE INTO codes (email, purpose, hash, expires, tries) VALUES (?, ?, ?, ?, 0)")
      .Bind(email)
      .Bind(purpose)
      .Bind(hash)
      .Bind(expires)
      .Exec();
}

// True only for the right code, in time and within the allowed tries, and then only once. The lock
// covers check and delete, so two callers cannot both use one code.
Result<bool> Store::ConsumeCode(const std::string& email, const std::string& purpose, const std::string& hash,
                                int64_t now, int max_tries) {
  MutexLock l(mu_);
  Stmt s(db_, "SELECT hash, expires, tries FROM codes WHERE email = ? AND purpose = ?");
  HV_ASSIGN_OR_RETURN(bool row, s.Bind(email).Bind(purpose).Step());
  if (!row) return false;
  // Checked before the hash. With max_tries 5, five wrong codes raise tries from 0 to 5, and the
  // sixth call deletes the row and fails even with the right code. A code whose expires equals now
  // has expired.
  if (s.Int(1) <= now || s.Int(2) >= max_tries) {
    HV_RETURN_IF_ERROR(Stmt(db_, "DELETE FROM codes WHERE email = ? AND purpose = ?").Bind(email).Bind(purpose).Exec());
    return false;
  }
  // A wrong code costs a try but leaves the row, so the right one can still follow.
  if (s.Text(0) != hash) {
    HV_RETURN_IF_ERROR(Stmt(db_, "UPDATE codes SET tries = tries + 1 WHERE email = ? AND purpose = ?")
                           .Bind(email)
                           .Bind(purpose)
                           .Exec());
    return false;
  }
  HV_RETURN_IF_ERROR(Stmt(db_, "DELETE FROM codes WHERE email = ? AND purpose = ?").Bind(email).Bind(purpose).Exec());
  return true;
}

Error Store::AddEvent(const std::string& kind, const std::string& key, int64_t now) {
  MutexLock l(mu_);
  return Stmt(db_, "INSERT INTO events (kind, key, at) VALUES (?, ?, ?)").Bind(kind).Bind(key).Bind(now).Exec();
}

Result<int64_t> Store::CountEvents(const std::string& kind, const std::string& key, int64_t since) {
  MutexLock l(mu_);
  // Trims events of every kind and key, keeping an hour before since: with since = 10000, rows
  // below 6400 go while rows from 10000 on are counted. A kind counted over a window more than an
  // hour longer than another's would lose rows it still needs.
  HV_RETURN_IF_ERROR(Stmt(db_, "DELETE FROM events WHERE at < ?").Bind(since - 3600).Exec());
  Stmt s(db_, "SELECT COUNT(*) FROM events WHERE kind = ? AND key = ? AND at >= ?");
  HV_ASSIGN_OR_RETURN(bool row, s.Bind(kind).Bind(key).Bind(since).Step());
  return row ? s.Int(0) : 0;
}

Error Store::ClearEvents(const std::string& kind, const std::string& key) {
  MutexLock l(mu_);
  return Stmt(db_, "DELETE FROM events WHERE kind = ? AND key = ?").Bind(kind).Bind(key).Exec();
}

// The id passed in is ignored; the returned copy carries the one the database gave. The status is
// stored as the caller set it.
Result<Share> Store::AddShare(Share sh) {
  MutexLock l(mu_);
  HV_RETURN_IF_ERROR(Stmt(db_,
                          "INSERT INTO shares (owner_id, node_id, node_hostname, recipient_email, status, "
                          "created_at, expires_at) VALUES (?, ?, ?, ?, ?, ?, ?)")
                         .Bind(sh.owner_id)
                         .Bind(sh.node_id)
                         .Bind(sh.node_hostname)
                         .Bind(sh.recipient_email)
                         .Bind(sh.status)
                         .Bind(sh.created_at)
                         .Bind(sh.expires_at)
                         .Exec());
  sh.id = sqlite3_last_insert_rowid(db_);
  return sh;
}

Result<std::vector<Share>> Store::SharesByOwner(int64_t owner_id) {
  MutexLock l(mu_);
  Stmt s(db_, Q("SELECT %s FROM shares WHERE owner_id = ? ORDER BY id", kShareColumns).c_str());
  s.Bind(owner_id);
  std::vector<Share> out;
  for (;;) {
    HV_ASSIGN_OR_RETURN(bool row, s.Step());
    if (!row) return out;
    out.push_back(ReadShare(s));
  }
}

// Called for the recipient, and it changes state as well as reading: pending shares become active,
// and those being revoked are removed for good. A revoked share therefore stays in the owner's
// list until this runs.
Result<std::vector<Share>> Store::TakeSharesTo(const std::string& email, int64_t now) {
  MutexLock l(mu_);
  HV_RETURN_IF_ERROR(Stmt(db_, "UPDATE shares SET status = 'active' WHERE recipient_email = ? AND status = 'pending'")
                         .Bind(email)
                         .Exec());
  HV_RETURN_IF_ERROR(
      Stmt(db_, "DELETE FROM shares WHERE recipient_email = ? AND status = 'revoking'").Bind(email).Exec());
  // An expires_at of 0 means no end. Otherwise the share must end after now: one with expires_at
  // 100 is no longer listed at 100. Expired rows are left out but not deleted.
  Stmt s(db_, Q("SELECT %s FROM shares WHERE recipient_email = ? AND status = 'active' AND "
                "(expires_at = 0 OR expires_at > ?) ORDER BY id",
                kShareColumns)
                  .c_str());
  s.Bind(email).Bind(now);
  std::vector<Share> out;
  for (;;) {
    HV_ASSIGN_OR_RETURN(bool row, s.Step());
    if (!row) return out;
    out.push_back(ReadShare(s));
  }
}

// A pending share has not been handed out by TakeSharesTo, so it can simply be deleted. Any other
// is marked 'revoking' and waits for the recipient's next TakeSharesTo.
Result<bool> Store::RevokeShare(int64_t owner_id, int64_t id) {
  MutexLock l(mu_);
  HV_RETURN_IF_ERROR(Stmt(db_, "DELETE FROM shares WHERE id = ? AND owner_id = ? AND status = 'pending'")
                         .Bind(id)
                         .Bind(owner_id)
                         .Exec());
  if (sqlite3_changes(db_) > 0) return true;
  // RETURNING yields a row only if one matched, so an unknown id or another owner's share gives
  // false. Revoking again while the mark stands gives true.
  Stmt found(db_, "UPDATE shares SET status = 'revoking' WHERE id = ? AND owner_id = ? RETURNING id");
  found.Bind(id).Bind(owner_id);
  HV_ASSIGN_OR_RETURN(bool row, found.Step());
  return row;
}

Result<std::vector<Tunnel>> Store::Tunnels(int64_t account_id) {
  MutexLock l(mu_);
  Stmt s(db_, Q("SELECT %s FROM tunnels WHERE account_id = ? ORDER BY id", kTunnelColumns).c_str());
  s.Bind(account_id);
  std::vector<Tunnel> out;
  for (;;) {
    HV_ASSIGN_OR_RETURN(bool row, s.Step());
    if (!row) return out;
    out.push_back(ReadTunnel(s));
  }
}

// The subdomain is unique across all accounts; one in use gives ErrTaken. The returned copy
// carries the new id.
Result<Tunnel> Store::AddTunnel(Tunnel t) {
  MutexLock l(mu_);
  HV_RETURN_IF_ERROR(Stmt(db_,
                          "INSERT INTO tunnels (account_id, subdomain, local_port, enabled, created_at, updated_at) "
                          "VALUES (?, ?, ?, ?, ?, ?)")
                         .Bind(t.account_id)
                         .Bind(t.subdomain)
                         .Bind(t.local_port)
                         .Bind(int64_t{t.enabled})
                         .Bind(t.created_at)
                         .Bind(t.updated_at)
                         .Exec());
  t.id = sqlite3_last_insert_rowid(db_);
  return t;
}

// updated_at moves even when enabled already had that value.
Result<std::optional<Tunnel>> Store::SetTunnelEnabled(int64_t account_id, int64_t id, bool enabled, int64_t now) {
  MutexLock l(mu_);
  HV_RETURN_IF_ERROR(Stmt(db_, "UPDATE tunnels SET enabled = ?, updated_at = ? WHERE id = ? AND account_id = ?")
                         .Bind(int64_t{enabled})
                         .Bind(now)
                         .Bind(id)
                         .Bind(account_id)
                         .Exec());
  // The update reports no error when nothing matched, so reading the row back decides: no row
  // means an unknown id or another account's tunnel.
  Stmt s(db_, Q("SELECT %s FROM tunnels WHERE id = ? AND account_id = ?", kTunnelColumns).c_str());
  HV_ASSIGN_OR_RETURN(bool row, s.Bind(id).Bind(account_id).Step());
  return row ? std::optional<Tunnel>(ReadTunnel(s)) : std::nullopt;
}

Result<bool> Store::DeleteTunnel(int64_t account_id, int64_t id) {
  MutexLock l(mu_);
  HV_RETURN_IF_ERROR(
      Stmt(db_, "DELETE FROM tunnels WHERE id = ? AND account_id = ?").Bind(id).Bind(account_id).Exec());
  // Zero changes means that this account has no such tunnel.
  return sqlite3_changes(db_) > 0;
}

Error Store::PutOAuthCode(const std::string& hash, const OAuthCode& c, int64_t expires) {
  MutexLock l(mu_);
  return Stmt(db_,
              "INSERT INTO oauth_codes (hash, email, challenge, redirect_uri, client_id, expires) "
              "VALUES (?, ?, ?, ?, ?, ?)")
      .Bind(hash)
      .Bind(c.email)
      .Bind(c.challenge)
      .Bind(c.redirect_uri)
      .Bind(c.client_id)
      .Bind(expires)
      .Exec();
}

// Hands out a code's details at most once; an unknown and an expired code both give an empty
// optional.
Result<std::optional<OAuthCode>> Store::TakeOAuthCode(const std::string& hash, int64_t now) {
  MutexLock l(mu_);
  Stmt s(db_, "SELECT email, challenge, redirect_uri, client_id, expires FROM oauth_codes WHERE hash = ?");
  HV_ASSIGN_OR_RETURN(bool row, s.Bind(hash).Step());
  if (!row) return std::optional<OAuthCode>();
  // Deleted before the expiry test, so an expired code is cleared as well. s still stands on its
  // row, and SQLite keeps the column values readable until s is stepped, reset or finalized, which
  // the reads below rely on.
  HV_RETURN_IF_ERROR(Stmt(db_, "DELETE FROM oauth_codes WHERE hash = ?").Bind(hash).Exec());
  if (s.Int(4) <= now) return std::optional<OAuthCode>();
  return std::optional<OAuthCode>(
      OAuthCode{.email = s.Text(0), .challenge = s.Text(1), .redirect_uri = s.Text(2), .client_id = s.Text(3)});
}

Error Store::PutIDToken(const std::string& hash, const std::string& email, int64_t expires) {
  MutexLock l(mu_);
  return Stmt(db_, "INSERT INTO id_tokens (hash, email, expires) VALUES (?, ?, ?)")
      .Bind(hash)
      .Bind(email)
      .Bind(expires)
      .Exec();
}

// Works like TakeOAuthCode: the row goes on the first lookup, whether or not it had expired, and
// the email is returned only if expires is later than now.
Result<std::optional<std::string>> Store::TakeIDToken(const std::string& hash, int64_t now) {
  MutexLock l(mu_);
  Stmt s(db_, "SELECT email, expires FROM id_tokens WHERE hash = ?");
  HV_ASSIGN_OR_RETURN(bool row, s.Bind(hash).Step());
  if (!row) return std::optional<std::string>();
  HV_RETURN_IF_ERROR(Stmt(db_, "DELETE FROM id_tokens WHERE hash = ?").Bind(hash).Exec());
  if (s.Int(1) <= now) return std::optional<std::string>();
  return std::optional<std::string>(s.Text(0));
}

}  // namespace halvern::svc
