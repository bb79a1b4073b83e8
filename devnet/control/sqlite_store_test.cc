/*
 * Drives SqliteStore through its public calls against real files in throwaway directories, and
 * checks both what the calls return and what ends up on disk. The SqliteStoreTest fixture opens a
 * store before each test and can close and reopen it on the same directory, which is how tests
 * tell stored state from state held in memory. A second, read-only SQLite connection or a raw read
 * of the bytes looks behind the store where its own answers would not be proof enough. Time is
 * passed into the calls as an argument, so expiry is tested by choosing instants and not by
 * waiting.
 */
#include "devnet/control/sqlite_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "runtime/task.h"

namespace halvern::devcontrol {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The fixed "now" of the tests. Later instants are written as offsets from it, so the outcome of
// an expiry check does not depend on the machine's clock.
const Time kT0 = Time::Unix(1800000000, 0);

// A file that cannot be opened reads as an empty string: the stream buffer gives end of file at
// once. StoreBytes relies on this when there is no log file.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Everything the store has on disk: the file and its log.
std::string StoreBytes(const std::string& dir) {
  // In write-ahead-log mode committed pages can sit in the -wal file until a checkpoint copies
  // them, so looking at control.db alone could miss data that is already on disk.
  return ReadWholeFile(dir + "/control.db") + ReadWholeFile(dir + "/control.db-wal");
}

// Owns one fresh directory for its lifetime. The directory goes with the object, so a store opened
// in it must be gone first.
class StoreDir {
 public:
  explicit StoreDir(const std::filesystem::path& base = std::filesystem::temp_directory_path()) {
    // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the real
    // name is in tmpl only after the call.
    std::string tmpl = (base / "devcontrol-store-XXXXXX").string();
    HV_CHECK(mkdtemp(tmpl.data()) != nullptr, "mkdtemp");
    path_ = tmpl;
  }
  // The removal is recursive, which also takes the -wal and -shm files SQLite may leave beside the
  // database.
  ~StoreDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string db() const { return path_ + "/control.db"; }

 private:
  std::string path_;
};

// Collects log lines.
struct LogSink {
  Mutex mu;
  std::vector<std::string> lines HV_GUARDED_BY(mu);

  // The returned function keeps a pointer to this sink, so the sink must outlive each store that
  // logs to it. The lock lets lines arrive from one task while another reads them with All.
  logger::Logf Logf() {
    return logger::FromLines([this](std::string_view line) {
      MutexLock l(mu);
      lines.emplace_back(line);
    });
  }
  std::string All() {
    MutexLock l(mu);
    std::string s;
    for (const auto& line : lines) s += line + "\n";
    return s;
  }
};

// Holds an open store for each test. A failed assertion inside SetUp makes googletest skip the
// test body, so a body starts with a usable store_.
class SqliteStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { Reopen(); }

  // Restarts the store on the same directory, with another migration list if one is given. The
  // assertion returns from this helper alone, and then store_ is empty.
  void Reopen(std::span<const Migration> migrations = SqliteMigrations()) {
    // Close completes the queued writes and lets go of the file before the next Open, so the new
    // store reads what the old one committed and the two do not overlap.
    if (store_) store_->Close();
    store_.reset();
    Result<std::unique_ptr<SqliteStore>> s = SqliteStore::Open(dir_.path(), log_.Logf(), migrations);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    store_ = std::move(*s);
  }

  // Get-or-create makes repeated calls with one login name give the same user. HV_CHECK stands in
  // for ASSERT here because a googletest ASSERT needs a function that returns void.
  UserRecord User(std::string_view login = "alice@devnet") {
    Result<UserRecord> u = store_->GetOrCreateUser(login, kT0);
    HV_CHECK(u.ok(), u.error().Message());
    return *u;
  }

  // Makes new machine and node keys on each call, so two calls mean two machines even with the
  // same hostname. To register the same machine again, a test must reuse the returned struct.
  NodeRegistration Reg(std::string_view hostname, corvcfg::UserID user) {
    NodeRegistration r;
    r.Machine = key::NewMachine().Public();
    r.NodeKey = key::NewNode().Public();
    corvcfg::Hostinfo hi;
    hi.Hostname = std::string(hostname);
    r.Hostinfo = hi;
    r.User = user;
    return r;
  }

  // Members are destroyed in reverse order: the store first, then the log sink it writes to, then
  // the directory it lives in. Moving store_ above the others would break that.
  StoreDir dir_;
  LogSink log_;
  std::unique_ptr<SqliteStore> store_;
};

// Runs a statement on its own read-only connection and returns the first column of the first row.
// Any query that yields an integer will do, so it also serves for SELECT count(*). It sees
// committed data while the store is still open; a query without a row fails the check.
int64_t PragmaInt(const std::string& db_path, const char* pragma) {
  sqlite3* db = nullptr;
  HV_CHECK(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, "open");
  sqlite3_stmt* st = nullptr;
  HV_CHECK(sqlite3_prepare_v2(db, pragma, -1, &st, nullptr) == SQLITE_OK, "prepare");
  HV_CHECK(sqlite3_step(st) == SQLITE_ROW, "step");
  const int64_t v = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(db);
  return v;
}

// The plan's lines, one a line.
std::string QueryPlan(const std::string& db_path, const char* query) {
  sqlite3* db = nullptr;
  HV_CHECK(sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK, "open");
  sqlite3_stmt* st = nullptr;
  HV_CHECK(sqlite3_prepare_v2(db, query, -1, &st, nullptr) == SQLITE_OK, "prepare");
  std::string plan;
  while (sqlite3_step(st) == SQLITE_ROW) {
    // EXPLAIN QUERY PLAN returns the columns id, parent, notused and detail; index 3 is the
    // readable detail, such as "SEARCH logins USING ...".
    plan += std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 3))) + "\n";
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return plan;
}

TEST_F(SqliteStoreTest, NewFileIsPrivateWALAtLatestSchema) {
  struct stat st {};
  ASSERT_EQ(::stat(dir_.db().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permission bits, which must be exactly read
  // and write for the owner.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(PragmaInt(dir_.db(), "PRAGMA user_version"), static_cast<int64_t>(SqliteMigrations().size()));
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2(dir_.db().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* s = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  // WAL mode is recorded in the database file itself, so a new connection that sets nothing still
  // reports it.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
  sqlite3_finalize(s);
  sqlite3_close(db);
}

TEST_F(SqliteStoreTest, ReopenKeepsEverythingAndAppliesNewMigrations) {
  const UserRecord alice = User();
  Result<NodeRecord> n = store_->RegisterNode(Reg("laptop", alice.ID), kT0);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  Result<ServerKeys> keys = store_->LoadOrCreateServerKeys();
  ASSERT_TRUE(keys.ok());
  // An Error converts to true when there is one, so ASSERT_FALSE on a returned Error means that
  // the call succeeded. The value is JSON text, so its quotes are part of what must come back.
  ASSERT_FALSE(store_->SetDeviceAttrs(n->ID, {{"color", R"("blue")"}}));

  std::vector<Migration> extended(SqliteMigrations().begin(), SqliteMigrations().end());
  // One entry past the built-in list. Reopening must run just this one: with N built-in migrations
  // user_version goes from N to N+1, and the rows written before must survive.
  extended.push_back({"test table", "CREATE TABLE later_issue (x INTEGER) STRICT;"});
  Reopen(extended);
  EXPECT_EQ(PragmaInt(dir_.db(), "PRAGMA user_version"), static_cast<int64_t>(extended.size()));

  Result<NodeRecord> again = store_->NodeByNodeKey(n->NodeKey);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(again->ID, n->ID);
  EXPECT_EQ(again->Host, "laptop");
  EXPECT_EQ(again->IPv4, n->IPv4);
  EXPECT_EQ(again->IPv6, n->IPv6);
  EXPECT_EQ(again->Hostinfo->Hostname, "laptop");
  EXPECT_TRUE(again->Created.Equal(kT0));
  Result<ServerKeys> keys2 = store_->LoadOrCreateServerKeys();
  ASSERT_TRUE(keys2.ok());
  // Equal keys after the restart show that the second call loaded the stored pair and did not
  // create a new one.
  EXPECT_TRUE(keys2->Noise.Equal(keys->Noise));
  EXPECT_TRUE(keys2->Legacy.Equal(keys->Legacy));
  EXPECT_FALSE(keys2->Noise.Equal(keys2->Legacy));
  Result<std::map<std::string, std::string>> attrs = store_->DeviceAttrs(n->ID);
  ASSERT_TRUE(attrs.ok());
  EXPECT_EQ(attrs->at("color"), R"("blue")");

  // The older program refuses the newer file and leaves it alone.
  store_->Close();
  store_.reset();
  // Taken after Close, when the store has finished its own writes to the files, so a later
  // difference can come only from the refused Open.
  const std::string before = StoreBytes(dir_.path());
  // The default list is one entry shorter than the file's user_version, which puts this call in
  // the place of an older program.
  Result<std::unique_ptr<SqliteStore>> old = SqliteStore::Open(dir_.path(), log_.Logf());
  ASSERT_FALSE(old.ok());
  EXPECT_THAT(old.error().Message(), HasSubstr("newer"));
  EXPECT_EQ(StoreBytes(dir_.path()), before);
}

TEST_F(SqliteStoreTest, FailedMigrationChangesNothing) {
  ASSERT_FALSE(store_->CreateUser("bob@devnet", "Bob", kT0).error());
  std::vector<Migration> broken(SqliteMigrations().begin(), SqliteMigrations().end());
  // The first statement is valid and the second fails. Table "half" therefore exists for a moment
  // inside the transaction, and only a rollback of the whole migration can make it disappear.
  broken.push_back({"half done", "CREATE TABLE half (x INTEGER); INSERT INTO no_such_table VALUES (1);"});
  store_->Close();
  store_.reset();
  Result<std::unique_ptr<SqliteStore>> s = SqliteStore::Open(dir_.path(), log_.Logf(), broken);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Message(), HasSubstr("half done"));
  // The version must stay at the last migration that succeeded; if it moved on, the next Open
  // would skip the failed entry.
  EXPECT_EQ(PragmaInt(dir_.db(), "PRAGMA user_version"), static_cast<int64_t>(SqliteMigrations().size()));
  EXPECT_EQ(PragmaInt(dir_.db(), "SELECT count(*) FROM sqlite_schema WHERE name = 'half'"), 0);
  // Opening with the ordinary list shows that the failed attempt left a file that still works,
  // with its data.
  Reopen();
  EXPECT_TRUE(store_->UserByLoginName("bob@devnet").ok());
}

TEST(SqliteStoreOpen, RefusesForeignOrDamagedFilesAndLeavesThemAlone) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir)> make;
    const char* want;
  };
  // A valid SQLite file that holds another program's table. It opens without trouble at the SQLite
  // level, so the refusal has to come from the store's own check of whose file it is.
  const auto foreign = [](const std::string& dir) {
    sqlite3* db = nullptr;
    HV_CHECK(sqlite3_open((dir + "/control.db").c_str(), &db) == SQLITE_OK, "open");
    HV_CHECK(sqlite3_exec(db, "CREATE TABLE photos (id INTEGER); INSERT INTO photos VALUES (7);", nullptr, nullptr,
                          nullptr) == SQLITE_OK,
             "exec");
    sqlite3_close(db);
  };
  // Makes a proper store with 50 users, then damages it. The inner block destroys the store before
  // the file is overwritten, so nothing it still had to write can land on top of the garbage.
  const auto ours_damaged = [](const std::string& dir) {
    {
      Result<std::unique_ptr<SqliteStore>> s = SqliteStore::Open(dir, logger::Logf());
      HV_CHECK(s.ok(), "open");
      for (int i = 0; i < 50; i++) HV_CHECK((*s)->CreateUser("user" + std::to_string(i), "", kT0).ok(), "user");
    }
    // Garbage over the b-tree pages after the schema page.
    std::fstream f(dir + "/control.db", std::ios::in | std::ios::out | std::ios::binary);
    // With 4096-byte pages this is byte 100 of the second page. The 6000 bytes run from offset
    // 4196 to 10196, through the rest of page two and into page three. Page one stays whole, so
    // the file still passes as one of this program's and the damage has to be found further in.
    f.seekp(4096 + 100);
    const std::string junk(6000, '\x5a');
    f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
  };
  const Case cases[] = {
      {"text file",
       [](const std::string& dir) { std::ofstream(dir + "/control.db") << "these are my notes, not a database\n"; },
       "not a usable database"},
      {"foreign database", foreign, "not a devnet-control database"},
      {"damaged database", ours_damaged, "damaged database"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreDir dir;
    c.make(dir.path());
    const std::string before = StoreBytes(dir.path());
    Result<std::unique_ptr<SqliteStore>> s = SqliteStore::Open(dir.path(), logger::Logf());
    ASSERT_FALSE(s.ok());
    EXPECT_THAT(s.error().Message(), HasSubstr(c.want));
    EXPECT_THAT(s.error().Message(), HasSubstr(dir.db()));
    // Covers the log as well as the database, so a refused Open may not leave a new non-empty -wal
    // file behind either.
    EXPECT_EQ(StoreBytes(dir.path()), before);
  }
}

// Open does not make the state directory. The error carries the full path of the file it tried,
// not just the directory it was given.
TEST(SqliteStoreOpen, MissingDirectoryIsAnError) {
  Result<std::unique_ptr<SqliteStore>> s = SqliteStore::Open("/nonexistent/devcontrol", logger::Logf());
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Message(), HasSubstr("/nonexistent/devcontrol/control.db"));
}

TEST_F(SqliteStoreTest, AuthKeyRules) {
  const UserRecord alice = User();
  struct Case {
    const char* name;
    AuthKeyOptions opts;
    // Outcome of the first, second and third consumption at kT0.
    std::vector<const Error*> uses;
  };
  AuthKeyOptions single{.User = alice.ID};
  AuthKeyOptions reusable{.User = alice.ID, .Reusable = true};
  // The expiry equals the time of use, which pins the boundary: a key is good while now is before
  // Expires and expired from that instant on.
  AuthKeyOptions expired{.User = alice.ID, .Reusable = true, .Expires = kT0};
  AuthKeyOptions later{.User = alice.ID, .Expires = kT0.Add(kHour)};
  const Case cases[] = {
      {"single use", single, {nullptr, &ErrAuthKeyUsed(), &ErrAuthKeyUsed()}},
      {"reusable", reusable, {nullptr, nullptr, nullptr}},
      {"expires now", expired, {&ErrAuthKeyExpired(), &ErrAuthKeyExpired(), &ErrAuthKeyExpired()}},
      {"expires later", later, {nullptr, &ErrAuthKeyUsed(), &ErrAuthKeyUsed()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<NewAuthKey> k = store_->CreateAuthKey(c.opts, kT0);
    ASSERT_TRUE(k.ok()) << k.error().Message();
    int64_t want_uses = 0;
    for (const Error* want : c.uses) {
      // Checking never consumes.
      Result<AuthKeyInfo> checked = store_->CheckAuthKey(k->Key, kT0);
      // Check comes before consume in each round, and both must agree. For the single-use key,
      // round one passes both and reports one use; in round two the check already answers "used".
      // If checking counted as a use, the consume of round one would fail.
      Result<AuthKeyInfo> used = store_->ConsumeAuthKey(k->Key, kT0);
      if (want == nullptr) {
        ASSERT_TRUE(checked.ok()) << checked.error().Message();
        ASSERT_TRUE(used.ok()) << used.error().Message();
        // Uses is the count after this consumption, so the reusable key reports 1, 2 and 3.
        // want_uses grows on expected successes alone.
        EXPECT_EQ(used->Uses, ++want_uses);
        EXPECT_EQ(used->ID, k->Info.ID);
      } else {
        ASSERT_FALSE(used.ok());
        EXPECT_TRUE(Is(used.error(), *want)) << used.error().Message();
        EXPECT_TRUE(Is(checked.error(), *want)) << checked.error().Message();
      }
    }
  }

  Result<NewAuthKey> revoked = store_->CreateAuthKey({.User = alice.ID, .Reusable = true}, kT0);
  ASSERT_TRUE(revoked.ok());
  ASSERT_FALSE(store_->RevokeAuthKey(revoked->Info.ID));
  // A revoked key, an unknown one and an empty string give the same error, so the caller cannot
  // tell from it whether a key ever existed.
  for (const std::string& bad : {revoked->Key, std::string("dvkey-unknown"), std::string()}) {
    Result<AuthKeyInfo> r = store_->ConsumeAuthKey(bad, kT0);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(Is(r.error(), ErrAuthKeyInvalid())) << r.error().Message();
  }
  EXPECT_TRUE(Is(store_->RevokeAuthKey("no-such-id"), ErrNotFound()));
  EXPECT_THAT(store_->CreateAuthKey({.User = corvcfg::UserID(999)}, kT0).error().Message(), HasSubstr("unknown user"));
}

TEST_F(SqliteStoreTest, RegisterWithAuthKeyTakesItsPropertiesAndRefusalChangesNothing) {
  const UserRecord alice = User();
  const UserRecord bob = User("bob@devnet");
  Result<NewAuthKey> k = store_->CreateAuthKey(
      {.User = bob.ID, .Ephemeral = true, .Preauthorized = true, .Tags = {"tag:ci"}}, kT0);
  ASSERT_TRUE(k.ok());

  // The registration names alice while the key belongs to bob. The key's owner, tags, ephemeral
  // flag and authorization must win over what the request says.
  NodeRegistration reg = Reg("runner", alice.ID);
  reg.AuthKey = k->Key;
  Result<NodeRecord> n = store_->RegisterNode(reg, kT0);
  ASSERT_TRUE(n.ok()) << n.error().Message();
  EXPECT_EQ(n->User, bob.ID);
  EXPECT_TRUE(n->Ephemeral);
  EXPECT_TRUE(n->MachineAuthorized);
  EXPECT_EQ(n->Tags, std::vector<std::string>{"tag:ci"});

  // The used single-use key is refused for a second machine: no node, no
  // address taken.
  NodeRegistration second = Reg("runner", alice.ID);
  second.AuthKey = k->Key;
  Result<NodeRecord> refused = store_->RegisterNode(second, kT0);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(Is(refused.error(), ErrAuthKeyUsed()));
  EXPECT_TRUE(Is(store_->NodeByMachineKey(second.Machine).error(), ErrNotFound()));
  // The same registration without the key now succeeds, which shows that the refusal kept no trace
  // of this machine.
  second.AuthKey.clear();
  Result<NodeRecord> plain = store_->RegisterNode(second, kT0);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->Host, "runner-2");
  // The address directly after the first node's. Had the refused attempt used one up, this node
  // would be two further on.
  EXPECT_EQ(plain->IPv4, n->IPv4.Next());
  EXPECT_FALSE(plain->MachineAuthorized);
}

TEST_F(SqliteStoreTest, SecretsAreKeptOnlyAsDigests) {
  const UserRecord alice = User();
  Result<NewAuthKey> k = store_->CreateAuthKey({.User = alice.ID}, kT0);
  ASSERT_TRUE(k.ok());
  Result<NewLogin> login = store_->CreateLogin(key::NewMachine().Public(), key::NewNode().Public(), kT0, kMinute, 4);
  ASSERT_TRUE(login.ok());
  ASSERT_TRUE(store_->ConsumeAuthKey(k->Key, kT0).ok());
  // Reusing the spent key here and in RegisterNode produces the two error messages that are
  // searched for the key's text below.
  Result<AuthKeyInfo> again = store_->ConsumeAuthKey(k->Key, kT0);
  ASSERT_FALSE(again.ok());
  NodeRegistration reg = Reg("x", alice.ID);
  reg.AuthKey = k->Key;
  Result<NodeRecord> refused = store_->RegisterNode(reg, kT0);
  ASSERT_FALSE(refused.ok());

  // Confirms that Key holds the real key text; searching for an empty or wrong string would make
  // the checks below meaningless.
  EXPECT_THAT(k->Key, HasSubstr("dvkey-"));
  EXPECT_THAT(again.error().Message(), Not(HasSubstr(k->Key)));
  EXPECT_THAT(refused.error().Message(), Not(HasSubstr(k->Key)));
  // The store is still open, so recent writes may be in the log, which StoreBytes includes. The
  // search is repeated after Close, when they may have moved into the main file.
  const std::string stored = StoreBytes(dir_.path());
  EXPECT_EQ(stored.find(k->Key), std::string::npos);
  EXPECT_EQ(stored.find(login->Token), std::string::npos);
  store_->Close();
  EXPECT_EQ(StoreBytes(dir_.path()).find(k->Key), std::string::npos);
  EXPECT_THAT(log_.All(), Not(HasSubstr(k->Key)));
  // Proves that the sink received log lines at all, without which the absence of the key from the
  // log would say nothing.
  EXPECT_THAT(log_.All(), HasSubstr("control.db"));
}

TEST_F(SqliteStoreTest, AddressesAndNamesStayUniqueAcrossRestarts) {
  const UserRecord alice = User();
  std::vector<NodeRecord> nodes;
  const auto reg = [&](std::string_view host) {
    Result<NodeRecord> n = store_->RegisterNode(Reg(host, alice.ID), kT0);
    HV_CHECK(n.ok(), n.error().Message());
    nodes.push_back(*n);
    return *n;
  };
  // Expected to become "box": lower case, with the part from the dot on removed. The next "box"
  // then collides with it and gets "-2".
  reg("Box.local");
  reg("box");
  Reopen();
  reg("box");
  reg("");
  reg("");
  // The longest label leaves room for its suffix.
  const std::string long_host(70, 'a');
  // A DNS label holds at most 63 characters. The 70 are cut to 63 the first time; the second time
  // the base is cut to 61 so that "-2" still fits, 61 + 2 = 63.
  reg(long_host);
  reg(long_host);

  std::vector<std::string> hosts;
  for (const NodeRecord& n : nodes) hosts.push_back(n.Host);
  EXPECT_EQ(hosts, (std::vector<std::string>{"box", "box-2", "box-3", "node", "node-2", std::string(63, 'a'),
                                             std::string(61, 'a') + "-2"}));

  // Removing a node frees its name but not, soon, its address.
  ASSERT_FALSE(store_->DeleteNode(nodes[1].ID));
  Reopen();
  // "box" and "box-3" are still taken, so the lowest free name is the "box-2" of the deleted node.
  const NodeRecord again = reg("box");
  EXPECT_EQ(again.Host, "box-2");

  std::set<netip::Addr> v4, v6;
  std::set<int64_t> ids;
  // The vector still contains the deleted node. Eight distinct addresses and IDs for eight entries
  // therefore mean that the new "box-2" reused neither from the old one, even though the store was
  // reopened in between.
  for (const NodeRecord& n : nodes) {
    EXPECT_TRUE(NodeIPv4Range().Contains(n.IPv4)) << n.IPv4.String();
    EXPECT_TRUE(NodeIPv6Range().Contains(n.IPv6)) << n.IPv6.String();
    v4.insert(n.IPv4);
    v6.insert(n.IPv6);
    ids.insert(n.ID.value());
  }
  EXPECT_EQ(v4.size(), nodes.size());
  EXPECT_EQ(v6.size(), nodes.size());
  EXPECT_EQ(ids.size(), nodes.size());
  EXPECT_NE(again.IPv4, nodes[1].IPv4);
  EXPECT_EQ(nodes[0].IPv4, netip::MustParseAddr("100.64.0.1"));
  EXPECT_EQ(nodes[0].IPv6, netip::MustParseAddr("fd7a:115c:a1e0::6440:1"));

  Result<std::vector<NodeRecord>> listed = store_->ListNodes();
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), nodes.size() - 1);
}

TEST_F(SqliteStoreTest, ReRegistrationRotatesKeyAndKeepsIdentity) {
  const UserRecord alice = User();
  NodeRegistration reg = Reg("phone", alice.ID);
  reg.MachineAuthorized = true;
  reg.Ephemeral = true;
  Result<NodeRecord> first = store_->RegisterNode(reg, kT0);
  ASSERT_TRUE(first.ok());

  const key::NodePublic old_key = reg.NodeKey;
  // The machine key stays the same and the node key changes. The machine key is what identifies
  // the node, so this must update the first record and not add a second.
  reg.NodeKey = key::NewNode().Public();
  reg.Hostinfo->Hostname = "renamed";
  // A repeated registration that asks for less must not take away the authorization or the
  // ephemeral flag set the first time. Key expiry, in contrast, is taken from the new request.
  reg.MachineAuthorized = false;
  reg.Ephemeral = false;
  reg.KeyExpiry = Time::Unix(123, 0);
  Result<NodeRecord> second = store_->RegisterNode(reg, kT0.Add(kMinute));
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->IPv4, first->IPv4);
  // The name was assigned at the first registration and stays, while the reported Hostinfo follows
  // the machine.
  EXPECT_EQ(second->Host, "phone");
  EXPECT_EQ(second->Hostinfo->Hostname, "renamed");
  EXPECT_TRUE(second->MachineAuthorized);
  EXPECT_TRUE(second->Ephemeral);
  EXPECT_TRUE(second->KeyExpiry.Equal(Time::Unix(123, 0)));
  EXPECT_EQ(second->Registrations, 2);
  EXPECT_TRUE(Is(store_->NodeByNodeKey(old_key).error(), ErrNotFound()));
  EXPECT_EQ(store_->NodeByNodeKey(reg.NodeKey)->ID, first->ID);

  // Another machine cannot take that node key.
  NodeRegistration thief = Reg("thief", alice.ID);
  thief.NodeKey = reg.NodeKey;
  EXPECT_TRUE(Is(store_->RegisterNode(thief, kT0).error(), ErrConflict()));

  // User 0 without an auth key means that no owner was given; 4242 is an owner that does not
  // exist. The two get different messages.
  NodeRegistration nobody = Reg("nobody", corvcfg::UserID(0));
  EXPECT_THAT(store_->RegisterNode(nobody, kT0).error().Message(), HasSubstr("no user"));
  nobody.User = corvcfg::UserID(4242);
  EXPECT_THAT(store_->RegisterNode(nobody, kT0).error().Message(), HasSubstr("unknown user"));
}

TEST_F(SqliteStoreTest, UpdateNodeKeepsFixedFieldsAndUniqueness) {
  const UserRecord alice = User();
  Result<NodeRecord> a = store_->RegisterNode(Reg("a", alice.ID), kT0);
  Result<NodeRecord> b = store_->RegisterNode(Reg("b", alice.ID), kT0);
  ASSERT_TRUE(a.ok() && b.ok());

  const netip::AddrPort ep = netip::MustParseAddrPort("192.0.2.7:41641");
  Result<NodeRecord> up = store_->UpdateNode(a->ID, [&](NodeRecord& n) {
    n.Endpoints = {ep};
    n.LastSeen = kT0.Add(kSecond);
    n.DiscoKey = key::NewDisco().Public();
    // A capability with an empty value list still counts as present, so the entry must survive
    // storage and not be dropped as empty.
    n.Attributes[corvcfg::nodecap::Cap("funnel")] = std::vector<corvcfg::RawMessage>{};
    n.Tags = {"tag:web"};
  });
  ASSERT_TRUE(up.ok()) << up.error().Message();
  // Forces the next read to come from the file, so a field that the store changes in memory but
  // does not write would show up here.
  Reopen();
  Result<NodeRecord> read = store_->NodeByID(a->ID);
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->Endpoints, std::vector<netip::AddrPort>{ep});
  EXPECT_TRUE(read->LastSeen.Equal(kT0.Add(kSecond)));
  EXPECT_EQ(read->DiscoKey, up->DiscoKey);
  EXPECT_EQ(read->Attributes.count(corvcfg::nodecap::Cap("funnel")), 1u);
  EXPECT_EQ(read->Tags, std::vector<std::string>{"tag:web"});

  // From here on each update must fail: a name or node key held by another node is a conflict, an
  // address is fixed, and a name must be a valid label. The last check confirms that the record
  // kept its name.
  EXPECT_TRUE(Is(store_->UpdateNode(a->ID, [](NodeRecord& n) { n.Host = "b"; }).error(), ErrConflict()));
  EXPECT_TRUE(Is(store_->UpdateNode(a->ID, [&](NodeRecord& n) { n.NodeKey = b->NodeKey; }).error(), ErrConflict()));
  EXPECT_THAT(store_->UpdateNode(a->ID, [&](NodeRecord& n) { n.IPv4 = b->IPv4; }).error().Message(),
              HasSubstr("cannot change"));
  EXPECT_TRUE(store_->UpdateNode(a->ID, [](NodeRecord& n) { n.Host = "Not A Label"; }).error());
  EXPECT_TRUE(Is(store_->UpdateNode(corvcfg::NodeID(999), [](NodeRecord&) {}).error(), ErrNotFound()));
  EXPECT_EQ(store_->NodeByID(a->ID)->Host, "a");
}

TEST_F(SqliteStoreTest, DeleteNodeTakesItsRecordsAlong) {
  const UserRecord alice = User();
  Result<NodeRecord> n = store_->RegisterNode(Reg("web", alice.ID), kT0);
  Result<NodeRecord> other = store_->RegisterNode(Reg("db", alice.ID), kT0);
  ASSERT_TRUE(n.ok() && other.ok());
  ASSERT_FALSE(store_->SetDNSRecord({"_acme-challenge.web.devnet.corvnet.invalid.", "TXT", "abc", n->ID, kT0}, 4));
  ASSERT_FALSE(store_->SetDNSRecord({"_acme-challenge.web.devnet.corvnet.invalid.", "TXT", "def", n->ID, kT0}, 4));
  ASSERT_FALSE(store_->SetDNSRecord({"db.example.", "A", "192.0.2.1", other->ID, kT0}, 4));
  ASSERT_FALSE(store_->SetDeviceAttrs(n->ID, {{"a", "1"}, {"b", "true"}}));
  // An empty optional removes the attribute; names absent from the map are left alone, so "b"
  // remains.
  ASSERT_FALSE(store_->SetDeviceAttrs(n->ID, {{"a", std::nullopt}}));
  EXPECT_EQ(*store_->DeviceAttrs(n->ID), (std::map<std::string, std::string>{{"b", "true"}}));

  Result<std::vector<DNSRecord>> recs = store_->ListDNSRecords();
  ASSERT_TRUE(recs.ok());
  // Three records were set but two remain: the second TXT value under the same name replaced the
  // first.
  ASSERT_EQ(recs->size(), 2u);
  EXPECT_EQ((*recs)[0].Value, "def");

  ASSERT_FALSE(store_->DeleteNode(n->ID));
  EXPECT_TRUE(Is(store_->DeleteNode(n->ID), ErrNotFound()));
  recs = store_->ListDNSRecords();
  ASSERT_EQ(recs->size(), 1u);
  EXPECT_EQ((*recs)[0].Name, "db.example.");
  EXPECT_TRUE(Is(store_->DeviceAttrs(n->ID).error(), ErrNotFound()));
  EXPECT_TRUE(Is(store_->SetDNSRecord({"x.", "A", "192.0.2.2", n->ID, kT0}, 4), ErrNotFound()));
}

TEST_F(SqliteStoreTest, ADNSRecordHasOneOwnerAndANodeAFewRecords) {
  const UserRecord alice = User();
  Result<NodeRecord> a = store_->RegisterNode(Reg("a", alice.ID), kT0);
  Result<NodeRecord> b = store_->RegisterNode(Reg("b", alice.ID), kT0);
  ASSERT_TRUE(a.ok() && b.ok());
  const std::string name = "_acme-challenge.a.devnet.corvnet.invalid";
  ASSERT_FALSE(store_->SetDNSRecord({name, "TXT", "one", a->ID, kT0}, 2));
  ASSERT_FALSE(store_->SetDNSRecord({name, "TXT", "two", a->ID, kT0}, 2));
  // Node b holds no records yet, so this is refused for ownership of the name and not for the cap.
  EXPECT_TRUE(Is(store_->SetDNSRecord({name, "TXT", "theirs", b->ID, kT0}, 2), ErrConflict()));
  ASSERT_FALSE(store_->SetDNSRecord({"second.example", "TXT", "x", a->ID, kT0}, 2));
  // a already holds two names with a cap of 2, and a third would exceed it. Setting "one" and then
  // "two" counted as one record, since they share name and type.
  EXPECT_TRUE(Is(store_->SetDNSRecord({"third.example", "TXT", "x", a->ID, kT0}, 2), ErrTooMany()));
  // A record it holds still takes a new value at the cap.
  ASSERT_FALSE(store_->SetDNSRecord({name, "TXT", "three", a->ID, kT0}, 2));

  Result<std::vector<DNSRecord>> recs = store_->ListDNSRecords();
  ASSERT_TRUE(recs.ok());
  ASSERT_EQ(recs->size(), 2u);
  EXPECT_EQ((*recs)[0].Name, name);
  EXPECT_EQ((*recs)[0].Value, "three");
  EXPECT_EQ((*recs)[0].Node, a->ID);
  EXPECT_EQ((*recs)[1].Name, "second.example");
}

TEST_F(SqliteStoreTest, Users) {
  Result<UserRecord> a = store_->CreateUser("alice@devnet", "Alice", kT0);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->DisplayName, "Alice");
  EXPECT_TRUE(Is(store_->CreateUser("alice@devnet", "", kT0).error(), ErrConflict()));
  EXPECT_EQ(store_->GetOrCreateUser("alice@devnet", kT0)->ID, a->ID);
  Result<UserRecord> b = store_->GetOrCreateUser("bob@devnet", kT0);
  ASSERT_TRUE(b.ok());
  // A user made on first sight has no display name of its own and gets the login name.
  EXPECT_EQ(b->DisplayName, "bob@devnet");
  EXPECT_EQ(store_->UserByID(b->ID)->LoginName, "bob@devnet");
  EXPECT_TRUE(Is(store_->UserByLoginName("carol").error(), ErrNotFound()));
  EXPECT_EQ(store_->ListUsers()->size(), 2u);
}

TEST_F(SqliteStoreTest, Logins) {
  const UserRecord alice = User();
  const key::MachinePublic m = key::NewMachine().Public();
  const key::NodePublic nk = key::NewNode().Public();
  Result<NewLogin> l = store_->CreateLogin(m, nk, kT0, kMinute, 4);
  ASSERT_TRUE(l.ok());
  EXPECT_GE(l->Token.size(), 32u);

  Result<LoginRecord> found = store_->LoginByToken(l->Token, kT0);
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(found->Machine, m);
  EXPECT_EQ(found->NodeKey, nk);
  EXPECT_EQ(found->ApprovedUser.value(), 0);
  // A correct token with one more character must fail, which rules out a match on a prefix.
  EXPECT_TRUE(Is(store_->LoginByToken(l->Token + "0", kT0).error(), ErrNotFound()));
  EXPECT_TRUE(Is(store_->LoginByToken("", kT0).error(), ErrNotFound()));

  Result<LoginRecord> approved = store_->ApproveLogin(l->Record.ID, alice.ID, kT0.Add(kSecond));
  ASSERT_TRUE(approved.ok());
  Reopen();
  // The approval was made before the reopen, so it has to come from the file.
  EXPECT_EQ(store_->LoginByToken(l->Token, kT0)->ApprovedUser, alice.ID);
  EXPECT_EQ(store_->ListLogins(kT0)->size(), 1u);

  // Expired: not found, not listed, not approvable, and swept by the next.
  const Time late = kT0.Add(kMinute);
  // late is exactly creation time plus ttl, so a login is already gone at its expiry instant and
  // not just after it.
  EXPECT_TRUE(Is(store_->LoginByToken(l->Token, late).error(), ErrNotFound()));
  EXPECT_TRUE(store_->ListLogins(late)->empty());
  EXPECT_TRUE(Is(store_->ApproveLogin(l->Record.ID, alice.ID, late).error(), ErrNotFound()));
  Result<NewLogin> next = store_->CreateLogin(m, nk, late, kMinute, 4);
  ASSERT_TRUE(next.ok());
  // Creating the next login removed the expired row. Until then it was merely hidden from the
  // calls above.
  EXPECT_TRUE(Is(store_->DeleteLogin(l->Record.ID), ErrNotFound()));
  ASSERT_FALSE(store_->DeleteLogin(next->Record.ID));
}

// The logins one machine makes without ever completing one are capped, and
// making one costs the same with the first and the ten-thousandth, as does
// another write meanwhile.
TEST(SqliteStoreLogins, CappedPerMachineAndPrunedWithoutATableScan) {
  // In memory where the system has it: the inserts' cost, not the disk's.
  const StoreDir dir(std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path());
  Result<std::unique_ptr<SqliteStore>> opened = SqliteStore::Open(dir.path(), logger::Discard);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  SqliteStore& store = **opened;
  constexpr int kLogins = 10000;
  constexpr int kSample = 100;
  constexpr size_t kCap = 4;
  const key::MachinePublic m = key::NewMachine().Public();
  const key::MachinePublic other = key::NewMachine().Public();
  // One login of another machine, made first and good for an hour. It must survive the 10000
  // inserts that follow, since the cap counts per machine.
  ASSERT_TRUE(store.CreateLogin(other, key::NewNode().Public(), kT0, kHour, kCap).ok());
  Result<UserRecord> alice = store.GetOrCreateUser("alice@devnet", kT0);
  ASSERT_TRUE(alice.ok());
  NodeRegistration reg{.Machine = key::NewMachine().Public(), .NodeKey = key::NewNode().Public(), .User = alice->ID};
  Result<NodeRecord> node = store.RegisterNode(reg, kT0);
  ASSERT_TRUE(node.ok());
  auto micros = [](auto start) {
    return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  };
  auto other_write = [&] {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(store.UpdateNode(node->ID, [](NodeRecord& n) { n.Registrations++; }).ok());
    return micros(start);
  };
  std::vector<std::string> tokens;
  int64_t first_us = 0, last_us = 0;
  const int64_t other_first_us = other_write();
  for (int i = 0; i < kLogins; i++) {
    const auto start = std::chrono::steady_clock::now();
    // The clock advances one millisecond per login, so the last is made 9.999 seconds after kT0.
    // With a ttl of an hour none expires in the loop, and the cap alone removes rows.
    Result<NewLogin> l = store.CreateLogin(m, key::NewNode().Public(), kT0.Add(i * kMillisecond), kHour, kCap);
    ASSERT_TRUE(l.ok()) << l.error().Message();
    const int64_t took = micros(start);
    if (i < kSample) first_us += took;
    if (i >= kLogins - kSample) last_us += took;
    tokens.push_back(l->Token);
  }
  const int64_t other_last_us = other_write();
  // The timings are printed for a reader and not asserted; the query plans further down are what
  // can fail the test.
  std::printf("login insert: %lld us on average over the first %d, %lld us over the last %d; another write: %lld us "
              "at the start, %lld us at the end\n",
              static_cast<long long>(first_us / kSample), kSample, static_cast<long long>(last_us / kSample), kSample,
              static_cast<long long>(other_first_us), static_cast<long long>(other_last_us));

  const Time now = kT0.Add(kLogins * kMillisecond);
  // Four logins left of the capped machine and one of the other.
  EXPECT_EQ(PragmaInt(dir.db(), "SELECT count(*) FROM logins"), static_cast<int64_t>(kCap + 1));
  for (size_t back = 1; back <= kCap + 1; back++) {
    const bool kept = back <= kCap;
    // Counts back from the newest token: the last four are found and the fifth is gone, so the cap
    // drops the oldest first.
    EXPECT_EQ(store.LoginByToken(tokens[tokens.size() - back], now).ok(), kept) << back;
  }
  // The other machine's login is left alone until it expires.
  ASSERT_TRUE(store.CreateLogin(m, key::NewNode().Public(), kT0.Add(kHour), kHour, kCap).ok());
  const std::string others = "SELECT count(*) FROM logins WHERE machine_key = '" + other.MarshalText() + "'";
  // The login just made is dated one hour after kT0, the very instant the other machine's login
  // expires, so that insert sweeps it.
  EXPECT_EQ(PragmaInt(dir.db(), others.c_str()), 0);

  // Neither prune reads the whole table.
  for (const char* q : {"EXPLAIN QUERY PLAN DELETE FROM logins WHERE expires_ns <= 1",
                        "EXPLAIN QUERY PLAN DELETE FROM logins WHERE id IN (SELECT id FROM logins WHERE machine_key = "
                        "'m' ORDER BY id DESC LIMIT -1 OFFSET 3)"}) {
    SCOPED_TRACE(q);
    // EXPLAIN QUERY PLAN describes the statement without running it, so nothing is deleted and a
    // read-only connection is enough. In the second query LIMIT -1 means no limit and OFFSET 3
    // passes over the newest three, which leaves room for a fourth under a cap of 4.
    const std::string plan = QueryPlan(dir.db(), q);
    // SEARCH means that rows are found through an index or key; SCAN would mean walking the table,
    // with a cost that grows with it.
    EXPECT_THAT(plan, HasSubstr("SEARCH logins USING"));
    EXPECT_THAT(plan, Not(HasSubstr("SCAN")));
  }
}

// A login kept before the expiry column existed keeps its expiry.
TEST_F(SqliteStoreTest, MigratedLoginsKeepTheirExpiry) {
  const std::span<const Migration> all = SqliteMigrations();
  StoreDir old_dir;
  {
    // Applying the first two migrations alone builds a file as it stood before the later ones, at
    // user_version 2.
    Result<std::unique_ptr<SqliteStore>> s = SqliteStore::Open(old_dir.path(), logger::Discard, all.first(2));
    ASSERT_TRUE(s.ok()) << s.error().Message();
    (*s)->Close();
  }
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(old_dir.db().c_str(), &db), SQLITE_OK);
    // Writes the row directly, with the expiry as text, because the current store can no longer
    // write in the older schema. The half second checks that fractions survive the conversion.
    ASSERT_EQ(sqlite3_exec(db,
                           "INSERT INTO logins (token_sha256, machine_key, node_key, created, expires, approved_user, "
                           "approved) VALUES (x'01', 'm', 'n', '2026-01-01T00:00:00Z', '2026-01-01T01:00:00.5Z', 0, "
                           "'0001-01-01T00:00:00Z')",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
  }
  // The full list runs the remaining migrations over the row inserted above.
  Result<std::unique_ptr<SqliteStore>> s = SqliteStore::Open(old_dir.path(), logger::Discard);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  const Time expires = *Time::ParseRFC3339("2026-01-01T01:00:00.5Z");
  // Creating a login sweeps the expired ones, so the clock given here probes the converted expiry.
  // One second before it the row must stay, and one second after it must go, which pins the value
  // to within a second on either side.
  ASSERT_TRUE((*s)->CreateLogin(key::NewMachine().Public(), key::NewNode().Public(), expires.Add(-kSecond), kHour, 4)
                  .ok());
  EXPECT_EQ(PragmaInt(old_dir.db(), "SELECT count(*) FROM logins WHERE machine_key = 'm'"), 1);
  ASSERT_TRUE((*s)->CreateLogin(key::NewMachine().Public(), key::NewNode().Public(), expires.Add(kSecond), kHour, 4)
                  .ok());
  EXPECT_EQ(PragmaInt(old_dir.db(), "SELECT count(*) FROM logins WHERE machine_key = 'm'"), 0);
  (*s)->Close();
}

TEST_F(SqliteStoreTest, ConcurrentRegistrationsGetDistinctAddresses) {
  const UserRecord alice = User();
  constexpr int kTasks = 6;
  constexpr int kEach = 8;
  Mutex mu;
  std::vector<NodeRecord> got;
  {
    TaskGroup g;
    for (int t = 0; t < kTasks; t++) {
      // Each task asks for the same hostname, so names and addresses are both contended. The inner
      // scope matters: got is read below without the lock, which relies on the group having waited
      // for its tasks when it ends.
      g.Go("register", [&] {
        for (int i = 0; i < kEach; i++) {
          Result<NodeRecord> n = store_->RegisterNode(Reg("same", alice.ID), kT0);
          HV_CHECK(n.ok(), n.error().Message());
          // Reads go on while others write.
          HV_CHECK(store_->NodeByID(n->ID).ok(), "read back");
          // Taken after the store calls, so the lock does not put the tasks in line and their
          // registrations can overlap.
          MutexLock l(mu);
          got.push_back(*n);
        }
      });
    }
  }
  std::set<std::string> hosts;
  std::set<netip::Addr> addrs;
  for (const NodeRecord& n : got) {
    hosts.insert(n.Host);
    addrs.insert(n.IPv4);
  }
  // 6 tasks with 8 registrations each make 48, and a name or address given out twice would make a
  // set smaller.
  EXPECT_EQ(hosts.size(), static_cast<size_t>(kTasks * kEach));
  EXPECT_EQ(addrs.size(), static_cast<size_t>(kTasks * kEach));
}

TEST_F(SqliteStoreTest, CallsAfterCloseAreRefused) {
  store_->Close();
  // A second Close must do nothing. The two calls after it cover both ways in, a write that goes
  // through the writer task and a read on the other connection.
  store_->Close();
  EXPECT_TRUE(Is(store_->CreateUser("x", "", kT0).error(), ErrStoreClosed()));
  EXPECT_TRUE(Is(store_->ListNodes().error(), ErrStoreClosed()));
}

}  // namespace
}  // namespace halvern::devcontrol
