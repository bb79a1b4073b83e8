// File: devnet/control/sqlite_store.h
//
// The Store in one SQLite file, "control.db", in write-ahead-log mode.
//
// Writes go through one writer task that owns the writing connection: each
// write is one transaction, run in the order the calls arrived; the caller
// waits for its own. Reads use a second, read-only connection and never wait
// for a write in progress.
//
// The schema is a list of migrations; the file's user_version is the number
// applied. Opening applies the missing ones, each in its own transaction.
// Later changes append to the list, never edit an entry.
//
// A file that is not a SQLite database, that another program made, that is
// damaged, or whose schema is newer than this program's is refused with an
// error naming the file, and left as it was.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/mutex.h"
#include "devnet/control/store.h"
#include "runtime/task.h"
#include "types/logger/logger.h"

struct sqlite3;

namespace halvern::devcontrol {

// The file name inside the state directory.
inline constexpr std::string_view kDBFileName = "control.db";

struct Migration {
  // Shown in errors.
  std::string_view name;
  // One or more statements.
  std::string_view sql;
};

// Every migration of this program, oldest first.
std::span<const Migration> SqliteMigrations();

// "store closed"
const Error& ErrStoreClosed();

class SqliteStore final : public Store {
 public:
  // Opens dir/control.db, making it (mode 0600) when it does not exist, and
  // brings its schema up to date with `migrations`. dir must exist.
  static Result<std::unique_ptr<SqliteStore>> Open(const std::string& dir, logger::Logf logf,
                                                   std::span<const Migration> migrations = SqliteMigrations());
  ~SqliteStore() override;

  // Completes the writes already queued, refuses later calls with
  // ErrStoreClosed and closes the file. Idempotent.
  void Close();

  // The file's path.
  const std::string& Path() const { return path_; }

  // Store implementation.
  Result<ServerKeys> LoadOrCreateServerKeys() override;
  Result<UserRecord> CreateUser(std::string_view login_name, std::string_view display_name, Time now) override;
  Result<UserRecord> GetOrCreateUser(std::string_view login_name, Time now) override;
  Result<UserRecord> UserByID(corvcfg::UserID id) override;
  Result<UserRecord> UserByLoginName(std::string_view login_name) override;
  Result<std::vector<UserRecord>> ListUsers() override;
  Result<NodeRecord> RegisterNode(const NodeRegistration& reg, Time now) override;
  Result<NodeRecord> NodeByID(corvcfg::NodeID id) override;
  Result<NodeRecord> NodeByNodeKey(const key::NodePublic& k) override;
  Result<NodeRecord> NodeByMachineKey(const key::MachinePublic& k) override;
  Result<std::vector<NodeRecord>> ListNodes() override;
  Result<NodeRecord> UpdateNode(corvcfg::NodeID id, const std::function<void(NodeRecord&)>& change) override;
  Error DeleteNode(corvcfg::NodeID id) override;
  Result<NewAuthKey> CreateAuthKey(const AuthKeyOptions& opts, Time now) override;
  Result<AuthKeyInfo> CheckAuthKey(std::string_view key, Time now) override;
  Result<AuthKeyInfo> ConsumeAuthKey(std::string_view key, Time now) override;
  Result<std::vector<AuthKeyInfo>> ListAuthKeys() override;
  Error RevokeAuthKey(std::string_view id) override;
  Result<NewLogin> CreateLogin(const key::MachinePublic& machine, const key::NodePublic& node_key, Time now,
                               Duration ttl, size_t max_per_machine) override;
  Result<LoginRecord> LoginByToken(std::string_view token, Time now) override;
  Result<std::vector<LoginRecord>> ListLogins(Time now) override;
  Result<LoginRecord> ApproveLogin(int64_t id, corvcfg::UserID user, Time now) override;
  Error DeleteLogin(int64_t id) override;
  Error SetDNSRecord(const DNSRecord& rec, size_t max_per_node) override;
  Result<std::vector<DNSRecord>> ListDNSRecords() override;
  Error SetDeviceAttrs(corvcfg::NodeID node, const std::map<std::string, std::optional<std::string>>& changes) override;
  Result<std::map<std::string, std::string>> DeviceAttrs(corvcfg::NodeID node) override;
  // QKAStore implementation (sqlite_qka.cc).
  Result<QKALockRecord> QKALock() override;
  Error SetQKALock(const QKALockRecord& rec) override;
  Error ResetQKA(const QKALockRecord& rec) override;
  Result<std::vector<uint8_t>> QKAAUM(const std::array<uint8_t, 32>& hash) override;
  Result<std::vector<std::vector<uint8_t>>> QKAChildAUMs(const std::array<uint8_t, 32>& parent) override;
  Result<std::vector<std::vector<uint8_t>>> QKAHeadAUMs() override;
  Error CommitQKAAUMs(const std::vector<QKAAUMRecord>& aums) override;

 private:
  struct Job;
  using WriteFn = std::function<Error(sqlite3*)>;
  using ReadFn = std::function<Error(sqlite3*)>;

  SqliteStore(std::string path, logger::Logf logf, sqlite3* wdb, sqlite3* rdb);

  // Runs fn in one transaction on the writer task and waits for it; an error
  // from fn (or from committing) rolls the transaction back.
  Error Write(const WriteFn& fn) HV_EXCLUDES(mu_);
  Error Read(const ReadFn& fn) HV_EXCLUDES(read_mu_);
  void RunWriter() HV_EXCLUDES(mu_);

  const std::string path_;
  const logger::Logf logf_;

  Mutex mu_;
  CondVar work_cv_;
  CondVar done_cv_;
  std::deque<Job*> jobs_ HV_GUARDED_BY(mu_);
  bool closing_ HV_GUARDED_BY(mu_) = false;
  // Touched only by the writer task once it runs, and by Close after it
  // has been joined.
  sqlite3* wdb_;
  Task writer_;

  Mutex read_mu_;
  sqlite3* rdb_ HV_GUARDED_BY(read_mu_);

  Mutex close_mu_;
};

}  // namespace halvern::devcontrol
