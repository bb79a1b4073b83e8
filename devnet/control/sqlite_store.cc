/*
 * Keeps the control server's users, nodes, keys, logins and DNS data in one SQLite file with two
 * connections. Changes are closures that Write queues for a single writer thread, which runs each
 * in its own transaction while the caller waits; lookups run on the caller's thread over a
 * read-only connection, one at a time. The helpers in the unnamed namespace turn rows into records
 * and back and expect to be called inside such a closure. Open checks the file before it changes
 * anything and migrates it before the reader connects. Close drains the queue first and then shuts
 * both connections.
 */
#include "devnet/control/sqlite_store.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "base/sprintf.h"
#include "types/wire/codec.h"
#include "util/dnsname/dnsname.h"
#include "util/rands/rands.h"

namespace halvern::devcontrol {

namespace {

// "dvct": marks the file as ours, so a foreign database is refused.
constexpr int kApplicationID = 0x64766374;

// The position of an entry is its schema version: after entry i has run, user_version is i + 1.
// New entries therefore go at the end, and one that has run on some file must keep its place,
// since Migrate would not run it there again. In the third entry an expiry of 12:00:00.5 becomes
// 12:00:01 in nanoseconds, and a text strftime cannot read becomes 0, which the next CreateLogin
// deletes as expired.
constexpr Migration kMigrations[] = {
    {"initial schema", R"sql(
PRAGMA application_id = 1685480308;
CREATE TABLE meta (
  name  TEXT PRIMARY KEY,
  value TEXT NOT NULL
) STRICT;
CREATE TABLE users (
  id              INTEGER PRIMARY KEY AUTOINCREMENT,
  login_name      TEXT NOT NULL UNIQUE,
  display_name    TEXT NOT NULL,
  profile_pic_url TEXT NOT NULL,
  created         TEXT NOT NULL
) STRICT;
CREATE TABLE nodes (
  id                 INTEGER PRIMARY KEY AUTOINCREMENT,
  stable_id          TEXT NOT NULL,
  user_id            INTEGER NOT NULL REFERENCES users(id),
  machine_key        TEXT NOT NULL UNIQUE,
  node_key           TEXT NOT NULL UNIQUE,
  disco_key          TEXT NOT NULL,
  key_expiry         TEXT NOT NULL,
  key_signature      BLOB NOT NULL,
  host               TEXT NOT NULL UNIQUE COLLATE NOCASE,
  ipv4               TEXT NOT NULL UNIQUE,
  ipv6               TEXT NOT NULL UNIQUE,
  endpoints          TEXT NOT NULL,
  hostinfo           TEXT,
  tags               TEXT NOT NULL,
  attributes         TEXT NOT NULL,
  cap                INTEGER NOT NULL,
  ephemeral          INTEGER NOT NULL,
  machine_authorized INTEGER NOT NULL,
  created            TEXT NOT NULL,
  last_seen          TEXT NOT NULL,
  registrations      INTEGER NOT NULL
) STRICT;
CREATE TABLE auth_keys (
  id            TEXT PRIMARY KEY,
  key_sha256    BLOB NOT NULL UNIQUE,
  user_id       INTEGER NOT NULL REFERENCES users(id),
  reusable      INTEGER NOT NULL,
  ephemeral     INTEGER NOT NULL,
  preauthorized INTEGER NOT NULL,
  tags          TEXT NOT NULL,
  created       TEXT NOT NULL,
  expires       TEXT NOT NULL,
  description   TEXT NOT NULL,
  uses          INTEGER NOT NULL,
  revoked       INTEGER NOT NULL
) STRICT;
CREATE TABLE logins (
  id            INTEGER PRIMARY KEY AUTOINCREMENT,
  token_sha256  BLOB NOT NULL UNIQUE,
  machine_key   TEXT NOT NULL,
  node_key      TEXT NOT NULL,
  created       TEXT NOT NULL,
  expires       TEXT NOT NULL,
  approved_user INTEGER NOT NULL,
  approved      TEXT NOT NULL
) STRICT;
CREATE TABLE dns_records (
  name    TEXT NOT NULL,
  type    TEXT NOT NULL,
  value   TEXT NOT NULL,
  node_id INTEGER NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  updated TEXT NOT NULL,
  PRIMARY KEY (name, type)
) STRICT;
CREATE TABLE device_attrs (
  node_id INTEGER NOT NULL REFERENCES nodes(id) ON DELETE CASCADE,
  name    TEXT NOT NULL,
  value   TEXT NOT NULL,
  PRIMARY KEY (node_id, name)
) STRICT;
)sql"},
    {"network lock", R"sql(
CREATE TABLE qka_lock (
  id                   INTEGER PRIMARY KEY CHECK (id = 1),
  enabled              INTEGER NOT NULL,
  last_active_ancestor BLOB,
  disablement_secret   BLOB NOT NULL
) STRICT;
CREATE TABLE qka_aums (
  hash   BLOB PRIMARY KEY,
  parent BLOB,
  data   BLOB NOT NULL
) STRICT;
CREATE INDEX qka_aums_parent ON qka_aums (parent);
)sql"},
    // Logins are pruned by expiry and capped per machine, records per node,
    // each through an index. expires_ns rounds the text up to the second.
    {"login and record indexes", R"sql(
ALTER TABLE logins ADD COLUMN expires_ns INTEGER NOT NULL DEFAULT 0;
UPDATE logins SET expires_ns = COALESCE((CAST(strftime('%s', expires) AS INTEGER) + 1) * 1000000000, 0);
CREATE INDEX logins_expiry ON logins (expires_ns);
CREATE INDEX logins_machine ON logins (machine_key, id);
CREATE INDEX dns_records_node ON dns_records (node_id);
)sql"},
    // Routes an admin approved for a node, beside the policy's.
    {"approved routes", R"sql(
ALTER TABLE nodes ADD COLUMN approved_routes TEXT NOT NULL DEFAULT '[]';
)sql"},
};
// The first migration has to spell the id in decimal inside its SQL text. This ties the hex
// constant to that number; a change must touch all three places.
static_assert(kApplicationID == 1685480308);

// Host labels are DNS labels.
constexpr size_t kMaxHostLen = 63;
// 100.64.0.0/10 holds 2^22 addresses.
constexpr int64_t kIPv4Span = int64_t{1} << 22;

// The message is the connection's latest one, so call this before anything else runs on db.
Error SqlError(sqlite3* db, std::string_view what) {
  return Errorf("sqlite: %s: %s", what, sqlite3_errmsg(db));
}

// One prepared statement. Errors of binding are kept and reported by Step.
class SqlStmt {
 public:
  // A failed prepare leaves s_ null. The binds then hand rc_ back to Check unchanged, so a whole
  // chain can be written without tests and the failure comes out of Step.
  SqlStmt(sqlite3* db, std::string_view sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s_, nullptr);
  }
  ~SqlStmt() { sqlite3_finalize(s_); }
  SqlStmt(const SqlStmt&) = delete;
  SqlStmt& operator=(const SqlStmt&) = delete;

  SqlStmt& Int(int i, int64_t v) { return Check(s_ ? sqlite3_bind_int64(s_, i, v) : rc_); }
  // SQLITE_TRANSIENT makes SQLite copy the text at once. Callers rely on this when they bind
  // temporaries such as the result of MarshalText().
  SqlStmt& Text(int i, std::string_view v) {
    return Check(s_ ? sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT) : rc_);
  }
  SqlStmt& Blob(int i, std::span<const uint8_t> v) {
    // An empty blob, not NULL.
    static const uint8_t kEmpty = 0;
    const void* p = v.empty() ? &kEmpty : v.data();
    return Check(s_ ? sqlite3_bind_blob(s_, i, p, static_cast<int>(v.size()), SQLITE_TRANSIENT) : rc_);
  }
  SqlStmt& Null(int i) { return Check(s_ ? sqlite3_bind_null(s_, i) : rc_); }

  // True with a row, false when done. A unique-constraint failure is
  // ErrConflict.
  Result<bool> Step() {
    // A failed bind lands here too and is reported under the same word as a failed prepare.
    if (rc_ != SQLITE_OK) return SqlError(db_, "prepare");
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    // The extended code separates a duplicate from other broken constraints. A missing foreign key
    // or a NULL in a NOT NULL column falls through to the plain step error, so callers can take
    // ErrConflict to mean that a unique value is already in use.
    const int ext = sqlite3_extended_errcode(db_);
    if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) {
      return Errorf("%w (%s)", ErrConflict(), sqlite3_errmsg(db_));
    }
    return SqlError(db_, "step");
  }
  // Steps a statement that returns no rows.
  Error Run() {
    Result<bool> r = Step();
    return r.ok() ? Error() : r.error();
  }

  int64_t ColInt(int c) const { return sqlite3_column_int64(s_, c); }
  bool ColNull(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
  // NULL reads as an empty string, so a column where the two differ needs ColNull first, as
  // hostinfo does. The length comes from SQLite rather than from a terminator, which keeps text
  // with an embedded zero byte whole.
  std::string ColText(int c) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, c));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s_, c))) : std::string();
  }
  // The bytes are copied because SQLite's pointer dies with the next step. A zero-length blob
  // yields a null pointer and so an empty vector.
  std::vector<uint8_t> ColBlob(int c) const {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, c));
    const int n = sqlite3_column_bytes(s_, c);
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
  }

 private:
  // Remembers only the first failure of a chain, as later ones would hide the cause.
  SqlStmt& Check(int rc) {
    if (rc_ == SQLITE_OK && rc != SQLITE_OK) rc_ = rc;
    return *this;
  }

  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
  int rc_;
};

// Runs one or several statements separated by semicolons and discards their rows. sqlite3_exec
// needs a terminated string, which a string_view does not promise, hence the copy. The message
// belongs to SQLite and is freed only after err has been formatted from it.
Error SqlExec(sqlite3* db, std::string_view sql) {
  char* msg = nullptr;
  const std::string s(sql);
  if (sqlite3_exec(db, s.c_str(), nullptr, nullptr, &msg) == SQLITE_OK) return Error();
  Error err = Errorf("sqlite: %s", msg ? msg : sqlite3_errmsg(db));
  sqlite3_free(msg);
  return err;
}

Result<int64_t> SqlQueryInt(sqlite3* db, std::string_view sql) {
  SqlStmt st(db, sql);
  HV_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return SqlError(db, "no result");
  return st.ColInt(0);
}

// ---- value forms ----

Result<std::string> TimeText(const Time& t) {
  // A time outside the range fails the surrounding write instead of leaving a text that
  // ParseTimeText might refuse later. Converting to UTC gives the stored texts one common zone.
  if (!t.InRFC3339Range()) return Error::New("time out of range");
  return t.UTC().FormatRFC3339Nano();
}

Result<Time> ParseTimeText(std::string_view s) { return Time::ParseRFC3339(s); }

template <typename T>
Result<std::string> JSONText(const T& v) {
  return wire::Marshal(v);
}

template <typename T>
Error FromJSONText(std::string_view s, T* v) {
  return wire::Unmarshal(s, v);
}

template <typename K>
Error FromKeyText(std::string_view s, K* k) {
  return k->UnmarshalText(s);
}

// Auth keys and login tokens are stored and looked up by this digest, so the database never holds
// their plain text. A failing digest aborts through HV_CHECK rather than returning zeros that
// would match one another.
std::array<uint8_t, 32> Sha256(std::string_view s) {
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  HV_CHECK(EVP_Digest(s.data(), s.size(), out.data(), &n, EVP_sha256(), nullptr) == 1 && n == out.size(),
           "SHA-256 failed");
  return out;
}

netip::Addr IPv4At(int64_t offset) {
  const uint32_t base = 0x64400000;  // 100.64.0.0
  const uint32_t v = base + static_cast<uint32_t>(offset);
  return netip::Addr::From4({static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                             static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)});
}

// The IPv6 address paired with an IPv4 one: its 32 bits below the prefix.
netip::Addr IPv6For(const netip::Addr& v4) {
  std::array<uint8_t, 16> b{0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
  const auto a = v4.As4();
  std::copy(a.begin(), a.end(), b.begin() + 12);
  return netip::Addr::From16(b);
}

// Addresses never given to nodes: the range's first and last, and the
// address the client keeps for its own DNS service.
bool ReservedIPv4(const netip::Addr& a) {
  static const netip::Addr kService = netip::MustParseAddr("100.100.100.100");
  return a == kService || a == IPv4At(0) || a == IPv4At(kIPv4Span - 1);
}

// A node without host info, or whose name has nothing left after sanitizing, is called "node".
std::string HostBase(const std::optional<corvcfg::Hostinfo>& hi) {
  std::string base = hi ? dnsname::SanitizeHostname(hi->Hostname) : std::string();
  return base.empty() ? std::string("node") : base;
}

// The first try is the base itself, later ones carry a number: node, node-2, node-3. The base is
// shortened to make room, so with a 63-character base and n = 2 it is cut to 61 and the result is
// 63 again. Hyphens left at the cut are dropped, or the name would have two in a row before the
// number.
std::string HostCandidate(const std::string& base, int n) {
  if (n == 1) return base;
  const std::string suffix = "-" + std::to_string(n);
  std::string b = base.substr(0, kMaxHostLen - suffix.size());
  while (!b.empty() && b.back() == '-') b.pop_back();
  return b + suffix;
}

// ---- rows ----

constexpr std::string_view kNodeCols =
    "id, stable_id, user_id, machine_key, node_key, disco_key, key_expiry, key_signature, host, ipv4, ipv6, "
    "endpoints, hostinfo, tags, attributes, cap, ephemeral, machine_authorized, created, last_seen, registrations, "
    "approved_routes";

// Columns are read by position, so the numbers here must follow kNodeCols; a column added there
// needs a read here and a parameter in BindNodeRow. One unreadable field fails the whole row, and
// the error names the node and the field.
Result<NodeRecord> ReadNodeRow(const SqlStmt& st) {
  NodeRecord n;
  n.ID = corvcfg::NodeID(st.ColInt(0));
  const auto bad = [&](std::string_view field, const Error& err) {
    return Errorf("node %d: bad %s: %w", st.ColInt(0), field, err);
  };
  n.StableID = corvcfg::StableNodeID(st.ColText(1));
  n.User = corvcfg::UserID(st.ColInt(2));
  if (Error e = FromKeyText(st.ColText(3), &n.Machine)) return bad("machine key", e);
  if (Error e = FromKeyText(st.ColText(4), &n.NodeKey)) return bad("node key", e);
  if (Error e = FromKeyText(st.ColText(5), &n.DiscoKey)) return bad("disco key", e);
  {
    Result<Time> t = ParseTimeText(st.ColText(6));
    if (!t.ok()) return bad("key expiry", t.error());
    n.KeyExpiry = *t;
  }
  n.KeySignature = st.ColBlob(7);
  n.Host = st.ColText(8);
  if (Error e = n.IPv4.UnmarshalText(st.ColText(9))) return bad("ipv4", e);
  if (Error e = n.IPv6.UnmarshalText(st.ColText(10))) return bad("ipv6", e);
  if (Error e = FromJSONText(st.ColText(11), &n.Endpoints)) return bad("endpoints", e);
  // NULL means the node never sent host info, and the optional then stays unset.
  if (!st.ColNull(12)) {
    corvcfg::Hostinfo hi;
    if (Error e = FromJSONText(st.ColText(12), &hi)) return bad("hostinfo", e);
    n.Hostinfo = std::move(hi);
  }
  if (Error e = FromJSONText(st.ColText(13), &n.Tags)) return bad("tags", e);
  if (Error e = FromJSONText(st.ColText(14), &n.Attributes)) return bad("attributes", e);
  n.Cap = corvcfg::CapabilityVersion(static_cast<int>(st.ColInt(15)));
  n.Ephemeral = st.ColInt(16) != 0;
  n.MachineAuthorized = st.ColInt(17) != 0;
  {
    Result<Time> t = ParseTimeText(st.ColText(18));
    if (!t.ok()) return bad("created", t.error());
    n.Created = *t;
  }
  {
    Result<Time> t = ParseTimeText(st.ColText(19));
    if (!t.ok()) return bad("last seen", t.error());
    n.LastSeen = *t;
  }
  n.Registrations = st.ColInt(20);
  if (Error e = FromJSONText(st.ColText(21), &n.ApprovedRoutes)) return bad("approved routes", e);
  return n;
}

// Binds every column but id (?1) as ?2.. in kNodeCols order.
Error BindNodeRow(SqlStmt& st, const NodeRecord& n) {
  // Everything that can fail to convert, apart from the host info, is converted before the first
  // bind. An error makes the callers return without running the statement.
  HV_ASSIGN_OR_RETURN(std::string expiry, TimeText(n.KeyExpiry));
  HV_ASSIGN_OR_RETURN(std::string created, TimeText(n.Created));
  HV_ASSIGN_OR_RETURN(std::string last_seen, TimeText(n.LastSeen));
  HV_ASSIGN_OR_RETURN(std::string endpoints, JSONText(n.Endpoints));
  HV_ASSIGN_OR_RETURN(std::string tags, JSONText(n.Tags));
  HV_ASSIGN_OR_RETURN(std::string attrs, JSONText(n.Attributes));
  HV_ASSIGN_OR_RETURN(std::string approved, JSONText(n.ApprovedRoutes));
  // Parameters run one ahead of the column positions in ReadNodeRow: host is column 8 there and ?9
  // here. Number 13 is left out of the chain because host info may have to be NULL.
  st.Text(2, n.StableID.str())
      .Int(3, n.User.value())
      .Text(4, n.Machine.MarshalText())
      .Text(5, n.NodeKey.MarshalText())
      .Text(6, n.DiscoKey.MarshalText())
      .Text(7, expiry)
      .Blob(8, n.KeySignature)
      .Text(9, n.Host)
      .Text(10, n.IPv4.String())
      .Text(11, n.IPv6.String())
      .Text(12, endpoints)
      .Text(14, tags)
      .Text(15, attrs)
      .Int(16, n.Cap.value())
      .Int(17, n.Ephemeral ? 1 : 0)
      .Int(18, n.MachineAuthorized ? 1 : 0)
      .Text(19, created)
      .Text(20, last_seen)
      .Int(21, n.Registrations)
      .Text(22, approved);
  if (n.Hostinfo) {
    HV_ASSIGN_OR_RETURN(std::string hi, JSONText(*n.Hostinfo));
    st.Text(13, hi);
  } else {
    st.Null(13);
  }
  return Error();
}

// The condition is pasted into the SQL text, so it should be fixed text with its values bound
// through the callback. Only the first row is read, which suits the callers because each filters
// on a unique column.
Result<NodeRecord> QueryNode(sqlite3* db, std::string_view where, const std::function<void(SqlStmt&)>& bind) {
  SqlStmt st(db, Sprintf("SELECT %s FROM nodes WHERE %s", kNodeCols, where));
  bind(st);
  HV_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return ErrNotFound();
  return ReadNodeRow(st);
}

Result<NodeRecord> QueryNodeByID(sqlite3* db, corvcfg::NodeID id) {
  return QueryNode(db, "id = ?1", [&](SqlStmt& st) { st.Int(1, id.value()); });
}

// The stable ID contains the row ID, which SQLite picks during the insert, so the row is written
// first and then updated: row 7 becomes n7DEV. Both statements need the caller's transaction
// around them, or a failure between them would leave a node without its stable ID. On success n
// carries both IDs.
Error InsertNode(sqlite3* db, NodeRecord* n) {
  SqlStmt st(db, Sprintf("INSERT INTO nodes (%s) VALUES (NULL, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
                         "?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22)",
                         kNodeCols));
  HV_RETURN_IF_ERROR(BindNodeRow(st, *n));
  HV_RETURN_IF_ERROR(st.Run());
  // This must be read before the next insert on the connection, which would replace it.
  n->ID = corvcfg::NodeID(sqlite3_last_insert_rowid(db));
  n->StableID = corvcfg::StableNodeID(Sprintf("n%dDEV", n->ID.value()));
  SqlStmt up(db, "UPDATE nodes SET stable_id = ?1 WHERE id = ?2");
  up.Text(1, n->StableID.str()).Int(2, n->ID.value());
  return up.Run();
}

Error UpdateNodeRow(sqlite3* db, const NodeRecord& n) {
  SqlStmt st(db,
             "UPDATE nodes SET stable_id = ?2, user_id = ?3, machine_key = ?4, node_key = ?5, disco_key = ?6, "
             "key_expiry = ?7, key_signature = ?8, host = ?9, ipv4 = ?10, ipv6 = ?11, endpoints = ?12, "
             "hostinfo = ?13, tags = ?14, attributes = ?15, cap = ?16, ephemeral = ?17, machine_authorized = ?18, "
             "created = ?19, last_seen = ?20, registrations = ?21, approved_routes = ?22 WHERE id = ?1");
  st.Int(1, n.ID.value());
  HV_RETURN_IF_ERROR(BindNodeRow(st, n));
  HV_RETURN_IF_ERROR(st.Run());
  // SQLite counts a matched row even when its values stay the same, so zero changes can only mean
  // that the ID does not exist.
  if (sqlite3_changes(db) == 0) return ErrNotFound();
  return Error();
}

// True as soon as the query yields a first row, whatever its columns hold; an SQL failure stays an
// error and is not taken as absence.
Result<bool> Exists(sqlite3* db, std::string_view sql, const std::function<void(SqlStmt&)>& bind) {
  SqlStmt st(db, sql);
  bind(st);
  return st.Step();
}

// Absence is ErrNotFound, which callers must keep apart from a real failure: AllocateIPv4 and
// LoadOrCreateServerKeys fill in a fresh value only for the former.
Result<std::string> MetaGet(sqlite3* db, std::string_view name) {
  SqlStmt st(db, "SELECT value FROM meta WHERE name = ?1");
  st.Text(1, name);
  HV_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return ErrNotFound();
  return st.ColText(0);
}

Error MetaSet(sqlite3* db, std::string_view name, std::string_view value) {
  SqlStmt st(db, "INSERT INTO meta (name, value) VALUES (?1, ?2) ON CONFLICT (name) DO UPDATE SET value = ?2");
  st.Text(1, name).Text(2, value);
  return st.Run();
}

// The next free IPv4 address after the last one given, so the address of a
// removed node is not handed out again soon.
Result<netip::Addr> AllocateIPv4(sqlite3* db) {
  // Offset 0 is reserved, so a new database starts at 1.
  int64_t next = 1;
  Result<std::string> stored = MetaGet(db, "next_ipv4");
  if (stored.ok()) {
    // Text that is not a number parses as 0, which the loop turns into 1.
    next = std::strtoll(stored->c_str(), nullptr, 10);
  } else if (!Is(stored.error(), ErrNotFound())) {
    return stored.error();
  }
  // The bound lets the search pass over the whole range once and then give up, so a full range
  // ends in an error and not in an endless loop.
  for (int64_t i = 0; i < kIPv4Span; i++) {
    if (next <= 0 || next >= kIPv4Span) next = 1;
    const netip::Addr a = IPv4At(next++);
    if (ReservedIPv4(a)) continue;
    // The IPv6 column has a unique constraint of its own, so the paired address must be free too.
    HV_ASSIGN_OR_RETURN(bool taken, Exists(db, "SELECT 1 FROM nodes WHERE ipv4 = ?1 OR ipv6 = ?2", [&](SqlStmt& st) {
                          st.Text(1, a.String()).Text(2, IPv6For(a).String());
                        }));
    if (taken) continue;
    // Saved in the same transaction as the node: if the registration fails later, the position
    // rolls back with it.
    HV_RETURN_IF_ERROR(MetaSet(db, "next_ipv4", std::to_string(next)));
    return a;
  }
  return Error::New("no free address in 100.64.0.0/10");
}

// The host column compares without regard to case, so Web counts as taken when web exists. The
// answer holds only inside the caller's write transaction, which keeps another registration from
// taking the name before the insert.
Result<std::string> AllocateHost(sqlite3* db, const std::string& base) {
  for (int n = 1;; n++) {
    std::string host = HostCandidate(base, n);
    HV_ASSIGN_OR_RETURN(bool taken, Exists(db, "SELECT 1 FROM nodes WHERE host = ?1",
                                           [&](SqlStmt& st) { st.Text(1, host); }));
    if (!taken) return host;
  }
}

// ReadUserRow reads these by position; keep the two in step.
constexpr std::string_view kUserCols = "id, login_name, display_name, profile_pic_url, created";

Result<UserRecord> ReadUserRow(const SqlStmt& st) {
  UserRecord u;
  u.ID = corvcfg::UserID(st.ColInt(0));
  u.LoginName = st.ColText(1);
  u.DisplayName = st.ColText(2);
  u.ProfilePicURL = st.ColText(3);
  Result<Time> t = ParseTimeText(st.ColText(4));
  if (!t.ok()) return Errorf("user %d: bad created: %w", st.ColInt(0), t.error());
  u.Created = *t;
  return u;
}

Result<UserRecord> QueryUser(sqlite3* db, std::string_view where, const std::function<void(SqlStmt&)>& bind) {
  SqlStmt st(db, Sprintf("SELECT %s FROM users WHERE %s", kUserCols, where));
  bind(st);
  HV_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return ErrNotFound();
  return ReadUserRow(st);
}

// An empty display name is replaced by the login name. A login name already in use breaks the
// unique constraint and comes back as ErrConflict. The record is read back from the table, so the
// caller gets what later lookups will return.
Result<UserRecord> InsertUser(sqlite3* db, std::string_view login_name, std::string_view display_name, Time now) {
  if (login_name.empty()) return Error::New("user: empty login name");
  HV_ASSIGN_OR_RETURN(std::string created, TimeText(now));
  SqlStmt st(db, "INSERT INTO users (login_name, display_name, profile_pic_url, created) VALUES (?1, ?2, '', ?3)");
  st.Text(1, login_name).Text(2, display_name.empty() ? login_name : display_name).Text(3, created);
  HV_RETURN_IF_ERROR(st.Run());
  return QueryUser(db, "id = ?1", [&](SqlStmt& q) { q.Int(1, sqlite3_last_insert_rowid(db)); });
}

// ReadAuthKeyRow depends on this order. The digest column is left out on purpose of the record,
// which has no use for it.
constexpr std::string_view kAuthKeyCols =
    "id, user_id, reusable, ephemeral, preauthorized, tags, created, expires, description, uses, revoked";

Result<AuthKeyInfo> ReadAuthKeyRow(const SqlStmt& st) {
  AuthKeyInfo k;
  k.ID = st.ColText(0);
  const auto bad = [&](std::string_view field, const Error& err) {
    return Errorf("auth key %s: bad %s: %w", k.ID, field, err);
  };
  k.User = corvcfg::UserID(st.ColInt(1));
  k.Reusable = st.ColInt(2) != 0;
  k.Ephemeral = st.ColInt(3) != 0;
  k.Preauthorized = st.ColInt(4) != 0;
  if (Error e = FromJSONText(st.ColText(5), &k.Tags)) return bad("tags", e);
  Result<Time> created = ParseTimeText(st.ColText(6));
  if (!created.ok()) return bad("created", created.error());
  k.Created = *created;
  Result<Time> expires = ParseTimeText(st.ColText(7));
  if (!expires.ok()) return bad("expires", expires.error());
  k.Expires = *expires;
  k.Description = st.ColText(8);
  k.Uses = st.ColInt(9);
  k.Revoked = st.ColInt(10) != 0;
  return k;
}

// The stored record of a plain key, checked; never names the key.
Result<AuthKeyInfo> FindUsableAuthKey(sqlite3* db, std::string_view key, Time now) {
  // The checks run from unknown to revoked, expired and used, and the first that applies decides
  // the error. A revoked key gives the same error as an unknown one.
  if (key.empty()) return ErrAuthKeyInvalid();
  const auto digest = Sha256(key);
  SqlStmt st(db, Sprintf("SELECT %s FROM auth_keys WHERE key_sha256 = ?1", kAuthKeyCols));
  st.Blob(1, digest);
  HV_ASSIGN_OR_RETURN(bool row, st.Step());
  if (!row) return ErrAuthKeyInvalid();
  HV_ASSIGN_OR_RETURN(AuthKeyInfo info, ReadAuthKeyRow(st));
  if (info.Revoked) return ErrAuthKeyInvalid();
  // A zero expiry means the key does not expire. Otherwise it ends at the stated instant: a key
  // that expires at 12:00:00 is already refused at 12:00:00.
  if (!info.Expires.IsZero() && !now.Before(info.Expires)) return ErrAuthKeyExpired();
  if (!info.Reusable && info.Uses > 0) return ErrAuthKeyUsed();
  return info;
}

// Has to share a write transaction with the FindUsableAuthKey call before it. Otherwise two
// registrations could both see zero uses and both get through on a single-use key. The record in
// memory is raised as well, so it matches the row.
Error CountAuthKeyUse(sqlite3* db, AuthKeyInfo* info) {
  SqlStmt st(db, "UPDATE auth_keys SET uses = uses + 1 WHERE id = ?1");
  st.Text(1, info->ID);
  HV_RETURN_IF_ERROR(st.Run());
  info->Uses++;
  return Error();
}

constexpr std::string_view kLoginCols = "id, machine_key, node_key, created, expires, approved_user, approved";

// Positions follow kLoginCols. A login not yet approved has user 0 and a zero time in approved,
// which is stored as text and must parse like the others.
Result<LoginRecord> ReadLoginRow(const SqlStmt& st) {
  LoginRecord l;
  l.ID = st.ColInt(0);
  const auto bad = [&](std::string_view field, const Error& err) {
    return Errorf("login %d: bad %s: %w", l.ID, field, err);
  };
  if (Error e = FromKeyText(st.ColText(1), &l.Machine)) return bad("machine key", e);
  if (Error e = FromKeyText(st.ColText(2), &l.NodeKey)) return bad("node key", e);
  Result<Time> created = ParseTimeText(st.ColText(3));
  if (!created.ok()) return bad("created", created.error());
  l.Created = *created;
  Result<Time> expires = ParseTimeText(st.ColText(4));
  if (!expires.ok()) return bad("expires", expires.error());
  l.Expires = *expires;
  l.ApprovedUser = corvcfg::UserID(st.ColInt(5));
  Result<Time> approved = ParseTimeText(st.ColText(6));
  if (!approved.ok()) return bad("approved", approved.error());
  l.Approved = *approved;
  return l;
}

// Expired rows remain in the table until the next CreateLogin, so they have to be filtered out
// here. They are still parsed first, which means that a damaged one fails the list even if it has
// expired.
Result<std::vector<LoginRecord>> QueryLogins(sqlite3* db, Time now) {
  SqlStmt st(db, Sprintf("SELECT %s FROM logins ORDER BY id", kLoginCols));
  std::vector<LoginRecord> out;
  for (;;) {
    HV_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) break;
    HV_ASSIGN_OR_RETURN(LoginRecord l, ReadLoginRow(st));
    if (now.Before(l.Expires)) out.push_back(std::move(l));
  }
  return out;
}

// Lets a caller answer ErrNotFound for a missing node, where an insert would only fail on the
// foreign key with a general SQL error.
Error RequireNode(sqlite3* db, corvcfg::NodeID id) {
  HV_ASSIGN_OR_RETURN(bool found,
                      Exists(db, "SELECT 1 FROM nodes WHERE id = ?1", [&](SqlStmt& st) { st.Int(1, id.value()); }));
  return found ? Error() : ErrNotFound();
}

Error RequireUser(sqlite3* db, corvcfg::UserID id) {
  HV_ASSIGN_OR_RETURN(bool found,
                      Exists(db, "SELECT 1 FROM users WHERE id = ?1", [&](SqlStmt& st) { st.Int(1, id.value()); }));
  return found ? Error() : ErrNotFound();
}

// ---- opening ----

// Makes the file with mode 0600 unless it exists; the WAL and shared-memory
// files SQLite makes beside it take the same mode.
Error CreateDBFile(const std::string& path) {
  // The file is made here because SQLite would create it with its own, wider default mode. O_EXCL
  // makes the test and the creation one step, so an existing file is neither truncated nor given a
  // new mode.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return Error();
  }
  if (errno == EEXIST) return Error();
  return Errorf("create %s: %s", path, std::strerror(errno));
}

// SQLite usually hands back a handle even when opening fails. It is needed for the message and
// must then be closed, in that order; closing a null handle does nothing. On success the caller
// owns the connection.
Result<sqlite3*> OpenConn(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error err = Errorf("open %s: %s", path, db ? sqlite3_errmsg(db) : sqlite3_errstr(rc));
    sqlite3_close_v2(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  // Waits up to 5 seconds for a lock held by another connection before a statement fails as busy.
  sqlite3_busy_timeout(db, 5000);
  return db;
}

// Refuses anything but our own database (or a new, empty one) before
// anything is written to it. Returns the schema version.
Result<int64_t> CheckDBFile(sqlite3* db, const std::string& path, size_t known) {
  {
    // Up to five findings; the first is often only a heading.
    SqlStmt st(db, "PRAGMA quick_check(5)");
    std::string findings;
    for (;;) {
      // An error before any finding means that SQLite could not read the file as a database at
      // all. An error after some findings means that it is one, but damaged.
      Result<bool> row = st.Step();
      if (!row.ok()) {
        const char* what = findings.empty() ? "not a usable database" : "damaged database";
        return Errorf("%s: %s, left untouched: %w", path, what, row.error());
      }
      if (!*row) break;
      if (!findings.empty()) findings += "; ";
      findings += st.ColText(0);
    }
    // A sound database yields exactly one row, the text "ok". Several findings are joined, so they
    // can never equal it.
    if (findings != "ok") return Errorf("%s: damaged database, left untouched: %s", path, findings);
  }
  HV_ASSIGN_OR_RETURN(int64_t app_id, SqlQueryInt(db, "PRAGMA application_id"));
  HV_ASSIGN_OR_RETURN(int64_t version, SqlQueryInt(db, "PRAGMA user_version"));
  HV_ASSIGN_OR_RETURN(int64_t objects, SqlQueryInt(db, "SELECT count(*) FROM sqlite_schema"));
  // A file just made by CreateDBFile has no id, no version and no tables. All three are needed: a
  // foreign database may well leave its id at 0, but it would have tables.
  const bool fresh = app_id == 0 && version == 0 && objects == 0;
  if (!fresh && app_id != kApplicationID) {
    return Errorf("%s: not a devnet-control database, left untouched", path);
  }
  // The version is later used as an index into the migrations, so it must lie between 0 and their
  // number. The sign is tested first because the cast would turn a negative value into a huge one.
  if (version < 0 || static_cast<uint64_t>(version) > known) {
    return Errorf("%s: schema version %d is newer than this program's %d, left untouched", path, version, known);
  }
  return version;
}

// from is the number of entries already applied, which is also the index of the next one. A file
// at version 2 with four entries runs indexes 2 and 3 and ends at version 4; a file that is up to
// date runs none.
Error Migrate(sqlite3* db, std::span<const Migration> migrations, int64_t from, const logger::Logf& logf) {
  for (size_t i = static_cast<size_t>(from); i < migrations.size(); i++) {
    const Migration& m = migrations[i];
    // Each migration commits together with its version number. If one fails, its rollback undoes
    // both, the earlier ones stay, and the next Open resumes at the one that failed.
    HV_RETURN_IF_ERROR(SqlExec(db, "BEGIN IMMEDIATE"));
    Error err = SqlExec(db, m.sql);
    if (!err) err = SqlExec(db, Sprintf("PRAGMA user_version = %d", i + 1));
    if (!err) err = SqlExec(db, "COMMIT");
    if (err) {
      (void)SqlExec(db, "ROLLBACK");
      return Errorf("migration %d (%s): %w", i + 1, m.name, err);
    }
    logf("schema %d: %s", i + 1, m.name);
  }
  return Error();
}

}  // namespace

std::span<const Migration> SqliteMigrations() { return kMigrations; }

// Allocated once and never freed, so the reference remains valid while other static objects are
// being destroyed.
const Error& ErrStoreClosed() {
  static const Error& e = *new Error(Error::New("store closed"));
  return e;
}

// One queued write. It lives on the stack of the thread waiting in Write and only borrows the
// function, so the writer must not touch it after that thread has seen done. result and done are
// written and read under mu_.
struct SqliteStore::Job {
  const WriteFn* fn;
  Error result;
  bool done = false;
};

Result<std::unique_ptr<SqliteStore>> SqliteStore::Open(const std::string& dir, logger::Logf logf,
                                                       std::span<const Migration> migrations) {
  const std::string path = dir + "/" + std::string(kDBFileName);
  HV_RETURN_IF_ERROR(CreateDBFile(path));
  HV_ASSIGN_OR_RETURN(sqlite3 * wdb, OpenConn(path, SQLITE_OPEN_READWRITE));
  // Until the store exists nothing owns the write connection, so each error return from here to
  // the end has to pass through this.
  const auto fail = [&](const Error& err) -> Error {
    sqlite3_close_v2(wdb);
    return err;
  };
  // Must come before the journal mode is set, since switching to WAL already writes to the file.
  Result<int64_t> version = CheckDBFile(wdb, path, migrations.size());
  if (!version.ok()) return fail(version.error());
  // WAL; FULL sync so a write that returned survives a power loss too.
  {
    SqlStmt st(wdb, "PRAGMA journal_mode = WAL");
    Result<bool> row = st.Step();
    if (!row.ok()) return fail(Errorf("%s: %w", path, row.error()));
    // SQLite does not fail when it cannot switch; it answers with the mode that is in force, so
    // the text has to be compared. The enclosing block finalizes the statement before the next
    // ones run.
    if (!*row || st.ColText(0) != "wal") return fail(Errorf("%s: cannot use write-ahead log", path));
  }
  // Foreign keys are off by default and are set per connection. Without them, deleting a node
  // would leave its DNS records and attributes behind. The setting has no effect inside a
  // transaction, so it is made before Migrate.
  if (Error e = SqlExec(wdb, "PRAGMA synchronous = FULL; PRAGMA foreign_keys = ON")) {
    return fail(Errorf("%s: %w", path, e));
  }
  if (Error e = Migrate(wdb, migrations, *version, logf)) return fail(Errorf("%s: %w", path, e));

  // Opened last, so that its first query already finds the migrated schema. If this fails,
  // OpenConn has closed its own handle and fail closes the writer's.
  Result<sqlite3*> rdb = OpenConn(path, SQLITE_OPEN_READONLY);
  if (!rdb.ok()) return fail(rdb.error());
  logf("opened %s (schema %d)", path, migrations.size());
  return std::unique_ptr<SqliteStore>(new SqliteStore(path, std::move(logf), wdb, *rdb));
}

SqliteStore::SqliteStore(std::string path, logger::Logf logf, sqlite3* wdb, sqlite3* rdb)
    : path_(std::move(path)), logf_(std::move(logf)), wdb_(wdb), rdb_(rdb) {
  // The thread starts in the body, after the initializers have set both connections, because it
  // uses wdb_ as soon as a job arrives.
  writer_ = Go("control-store", [this] { RunWriter(); });
}

SqliteStore::~SqliteStore() { Close(); }

void SqliteStore::Close() {
  // Held to the end, so a second caller returns only once the store is really closed. It then
  // finds both handles null and skips them. The destructor comes through here as well.
  MutexLock cl(close_mu_);
  {
    MutexLock l(mu_);
    // Set under mu_, the lock under which Write tests it. A write is therefore either queued
    // before this point and still carried out, or refused.
    closing_ = true;
    work_cv_.SignalAll();
  }
  // 1. The writer finishes the queued writes and ends; later writes are
  //    refused. 2. Reads in progress finish under read_mu_. 3. The last
  //    connection to close folds the log back into the file.
  writer_.Join();
  {
    // Waits for the read in progress. Nulling the handle under the same lock makes later reads
    // return ErrStoreClosed.
    MutexLock l(read_mu_);
    if (rdb_) sqlite3_close_v2(rdb_);
    rdb_ = nullptr;
  }
  if (wdb_) sqlite3_close_v2(wdb_);
  wdb_ = nullptr;
}

void SqliteStore::RunWriter() {
  for (;;) {
    Job* job = nullptr;
    {
      MutexLock l(mu_);
      // The lock is released while waiting, so Write can add jobs.
      work_cv_.Wait(mu_, [this]() HV_NO_THREAD_SAFETY_ANALYSIS { return closing_ || !jobs_.empty(); });
      // Reached with an empty queue only when closing. As long as jobs remain they are run, even
      // after closing_ is set, so no caller is left waiting in Write.
      if (jobs_.empty()) return;
      job = jobs_.front();
      jobs_.pop_front();
    }
    // IMMEDIATE takes the write lock at the start. A plain BEGIN would take it at the first
    // change, and a closure that reads before it writes could then fail as busy halfway through.
    Error err = SqlExec(wdb_, "BEGIN IMMEDIATE");
    if (!err) {
      // Runs without mu_, so other threads can queue work meanwhile. The function must not call
      // Write itself: this thread would wait for a job that only it can run.
      err = (*job->fn)(wdb_);
      if (!err) err = SqlExec(wdb_, "COMMIT");
      // Some failures make SQLite end the transaction by itself, and a ROLLBACK would then fail.
      // Autocommit at 0 shows that it is still open, for instance after the closure returned an
      // error or COMMIT was refused.
      if (err && sqlite3_get_autocommit(wdb_) == 0) (void)SqlExec(wdb_, "ROLLBACK");
    }
    MutexLock l(mu_);
    job->result = std::move(err);
    job->done = true;
    // All waiting writers share one condition variable and each looks only at its own job. Waking
    // a single one could pick the wrong thread and leave the right one asleep.
    done_cv_.SignalAll();
  }
}

// Returns once the writer has committed or rolled back, so no error means that the change is
// stored. Keeping the job and fn on this stack works because the function does not return before
// done is set.
Error SqliteStore::Write(const WriteFn& fn) {
  Job job{&fn};
  MutexLock l(mu_);
  if (closing_) return ErrStoreClosed();
  jobs_.push_back(&job);
  work_cv_.Signal();
  done_cv_.Wait(mu_, [&job] { return job.done; });
  return job.result;
}

// The lock is held while fn runs, which gives the connection one user at a time and keeps Close
// from shutting it midway. fn sees committed data only, never the changes of a write still
// running.
Error SqliteStore::Read(const ReadFn& fn) {
  MutexLock l(read_mu_);
  if (!rdb_) return ErrStoreClosed();
  return fn(rdb_);
}

// ---- server keys ----

Result<ServerKeys> SqliteStore::LoadOrCreateServerKeys() {
  ServerKeys keys;
  // Loading and creating share one write transaction, so both keys are stored or neither is, and
  // two callers cannot each create a different one.
  Error err = Write([&](sqlite3* db) -> Error {
    const std::pair<std::string_view, key::MachinePrivate*> slots[] = {{"noise_key", &keys.Noise},
                                                                       {"legacy_key", &keys.Legacy}};
    for (const auto& [name, k] : slots) {
      Result<std::string> stored = MetaGet(db, name);
      if (stored.ok()) {
        // The text is a private key: keep it out of the error.
        if (k->UnmarshalText(*stored) || k->IsZero()) return Errorf("stored %s is unreadable", name);
        continue;
      }
      // Only a missing key may be created. After any other failure the stored key may still be
      // there, and going on would overwrite it.
      if (!Is(stored.error(), ErrNotFound())) return stored.error();
      *k = key::NewMachine();
      HV_RETURN_IF_ERROR(MetaSet(db, name, k->MarshalText()));
    }
    return Error();
  });
  if (err) return err;
  return keys;
}

// ---- users ----

Result<UserRecord> SqliteStore::CreateUser(std::string_view login_name, std::string_view display_name, Time now) {
  UserRecord out;
  HV_RETURN_IF_ERROR(Write([&](sqlite3* db) -> Error {
    HV_ASSIGN_OR_RETURN(out, InsertUser(db, login_name, display_name, now));
    return Error();
  }));
  return out;
}

// The lookup runs in the write transaction too. With a separate read, two callers could both find
// nothing, and the second insert would end in ErrConflict instead of returning the user.
Result<UserRecord> SqliteStore::GetOrCreateUser(std::string_view login_name, Time now) {
  UserRecord out;
  HV_RETURN_IF_ERROR(Write([&](sqlite3* db) -> Error {
    Result<UserRecord> u = QueryUser(db, "login_name = ?1", [&](SqlStmt& st) { st.Text(1, login_name); });
    if (u.ok()) {
      out = *u;
      return Error();
    }
    if (!Is(u.error(), ErrNotFound())) return u.error();
    HV_ASSIGN_OR_RETURN(out, InsertUser(db, login_name, "", now));
    return Error();
  }));
  return out;
}

Result<UserRecord> SqliteStore::UserByID(corvcfg::UserID id) {
  UserRecord out;
  HV_RETURN_IF_ERROR(Read([&](sqlite3* db) -> Error {
    HV_ASSIGN_OR_RETURN(out, QueryUser(db, "id = ?1", [&](SqlStmt& st) { st.Int(1, id.value()); }));
    return Error();
  }));
  return out;
}

Result<UserRecord> SqliteStore::UserByLoginName(std::string_view login_name) {
  UserRecord out;
  HV_RETURN_IF_ERROR(Read([&](sqlite3* db) -> Error {
    HV_ASSIGN_OR_RETURN(out, QueryUser(db, "login_name = ?1", [&](SqlStmt& st) { st.Text(1, login_name); }));
    return Error();
  }));
  return out;
}

Result<std::vector<UserRecord>> SqliteStore::ListUsers() {
  std::vector<UserRecord> out;
  HV_RETURN_IF_ERROR(Read([&](sqlite3* db) -> Error {
    SqlStmt st(db, Sprintf("SELECT %s FROM users ORDER BY id", kUserCols));
    for (;;) {
      HV_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) return Error();
      HV_ASSIGN_OR_RETURN(UserRecord u, ReadUserRow(st));
      out.push_back(std::move(u));
    }
  }));
  return out;
}

// ---- nodes ----

Result<NodeRecord> SqliteStore::RegisterNode(const NodeRegistration& reg, Time now) {
  // Registration is keyed by machine: a known machine has its row updated, an unknown one gets an
  // address, a host name and a new row. The auth key check, the node write and the use count form
  // one transaction, so a failure anywhere leaves no trace, not even a spent key.
  if (reg.Machine.IsZero()) return Error::New("register: no machine key");
  if (reg.NodeKey.IsZero()) return Error::New("register: no node key");
  NodeRecord out;
  HV_RETURN_IF_ERROR(Write([&](sqlite3* db) -> Error {
    std::optional<AuthKeyInfo> auth;
    if (!reg.AuthKey.empty()) {
      HV_ASSIGN_OR_RETURN(auth, FindUsableAuthKey(db, reg.AuthKey, now));
    }
    // An auth key decides the owner, and reg.User is then ignored. Without a key the caller has to
    // name a user, as 0 is refused.
    const corvcfg::UserID user = auth ? auth->User : reg.User;
    if (user.value() == 0) return Error::New("register: no user");
    if (Error e = RequireUser(db, user)) return Is(e, ErrNotFound()) ? Error::New("register: unknown user") : e;

    // Re-registering the same machine with its current node key is fine, so its own row is
    // excluded from the search. The unique constraint would catch a clash too, but this check
    // names the cause.
    HV_ASSIGN_OR_RETURN(bool key_taken, Exists(db, "SELECT 1 FROM nodes WHERE node_key = ?1 AND machine_key != ?2",
                                               [&](SqlStmt& st) {
                                                 st.Text(1, reg.NodeKey.MarshalText()).Text(2, reg.Machine.MarshalText());
                                               }));
    if (key_taken) return Errorf("register: node key of another machine: %w", ErrConflict());

    Result<NodeRecord> existing =
        QueryNode(db, "machine_key = ?1", [&](SqlStmt& st) { st.Text(1, reg.Machine.MarshalText()); });
    if (!existing.ok() && !Is(existing.error(), ErrNotFound())) return existing.error();
    NodeRecord n;
    if (existing.ok()) {
      // Starting from the stored record carries over what is not set below, such as the ID,
      // addresses, host name, endpoints, attributes and approved routes.
      n = *existing;
    } else {
      HV_ASSIGN_OR_RETURN(n.IPv4, AllocateIPv4(db));
      n.IPv6 = IPv6For(n.IPv4);
      HV_ASSIGN_OR_RETURN(n.Host, AllocateHost(db, HostBase(reg.Hostinfo)));
      n.Machine = reg.Machine;
      n.Created = now;
    }
    n.User = user;
    n.NodeKey = reg.NodeKey;
    n.KeyExpiry = reg.KeyExpiry;
    n.KeySignature = reg.KeySignature;
    // Host info that was not sent leaves the stored one in place. The host name of a known node
    // does not follow it; only the first registration derives one.
    if (reg.Hostinfo) n.Hostinfo = reg.Hostinfo;
    n.Cap = reg.Cap;
    // Being ephemeral, like authorisation, stays with the machine: a key
    // rotation that omits the flag must not make the node permanent.
    n.Ephemeral = n.Ephemeral || reg.Ephemeral || (auth && auth->Ephemeral);
    // A machine once authorized stays so here, whatever the later requests say. A preauthorized
    // key is enough by itself.
    n.MachineAuthorized = n.MachineAuthorized || reg.MachineAuthorized || (auth && auth->Preauthorized);
    // The tags are replaced by the key's, even by an empty list. Registering without a key keeps
    // the old ones.
    if (auth) n.Tags = auth->Tags;
    n.Registrations++;
    if (existing.ok()) {
      HV_RETURN_IF_ERROR(UpdateNodeRow(db, n));
    } else {
      HV_RETURN_IF_ERROR(InsertNode(db, &n));
    }
    // FindUsableAuthKey read the count earlier in this transaction, and a single writer means that
    // nobody has used the key since.
    if (auth) HV_RETURN_IF_ERROR(CountAuthKeyUse(db, &*auth));
    out = std::move(n);
    return Error();
  }));
  return out;
}

Result<NodeRecord> SqliteStore::NodeByID(corvcfg::NodeID id) {
  NodeRecord out;
  HV_RETURN_IF_ERROR(Read([&](sqlite3* db) -> Error {
    HV_ASSIGN_OR_RETURN(out, QueryNodeByID(db, id));
    return Error();
  }));
  return out;
}

Result<NodeRecord> SqliteStore::NodeByNodeKey(const key::NodePublic& k) {
  NodeRecord out;
  HV_RETURN_IF_ERROR(Read([&](sqlite3* db) -> Error {
    HV_ASSIGN_OR_RETURN(out, QueryNode(db, "node_key = ?1", [&](SqlStmt& st) { st.Text(1, k.MarshalText()); }));
    return Error();
  }));
  return out;
}

Result<NodeRecord> SqliteStore::NodeByMachineKey(const key::MachinePublic& k) {
  NodeRecord out;
  HV_RETURN_IF_ERROR(Read([&](sqlite3* db) -> Error {
    HV_ASSIGN_OR_RETURN(out, QueryNode(db, "machine_key = ?1", [&](SqlStmt& st) { st.Text(1, k.MarshalText()); }));
    return Error();
  }));
  return out;
}

Result<std::vector<NodeRecord>> SqliteStore::ListNodes() {
  std::vector<NodeRecord> out;
  HV_RETURN_IF_ERROR(Read([&](sqlite3* db) -> Error {
    SqlStmt st(db, Sprintf("SELECT %s FROM nodes ORDER BY id", kNodeCols));
    for (;;) {
      HV_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) return Error();
      HV_ASSIGN_OR_RETURN(NodeRecord n, ReadNodeRow(st));
      out.push_back(std::move(n));
    }
  }));
  return out;
}

// change gets a copy, runs on the writer thread inside the transaction, and its result is checked
// before anything is stored. It should be short, because other writes wait for it, and it must not
// call a writing method of this store, which would wait forever.
Result<NodeRecord> SqliteStore::UpdateNode(corvcfg::NodeID id, const std::function<void(NodeRecord&)>& change) {
  NodeRecord out;
  HV_RETURN_IF_ERROR(Write([&](sqlite3* db) -> Error {
    HV_ASSIGN_OR_RETURN(NodeRecord before, QueryNodeByID(db, id));
    NodeRecord n = before;
    change(n);
    // IPv6 is derived from IPv4 and StableID from ID, so changing one alone would break the pair.
    if (n.ID != before.ID || n.StableID != before.StableID || n.IPv4 != before.IPv4 || n.IPv6 != before.IPv6 ||
        !n.Created.Equal(before.Created)) {
      return Error::New("update node: ID, StableID, addresses and Created cannot change");
    }
    if (n.Machine.IsZero() || n.NodeKey.IsZero()) return Error::New("update node: zero key");
    // ValidLabel returns an error, so the condition holds when the name is not acceptable.
    if (dnsname::ValidLabel(n.Host)) return Error::New("update node: host is not a DNS label");
    // A host name, node key or machine key that another node already has is refused here by the
    // unique constraints, as ErrConflict.
    HV_RETURN_IF_ERROR(UpdateNodeRow(db, n));
    out = std::move(n);
    return Error();
  }));
  return out;
}

// The foreign keys remove the node's DNS records and attributes with it. AUTOINCREMENT keeps the
// ID, and so the stable ID, from being given to a later node.
Error SqliteStore::DeleteNode(corvcfg::NodeID id) {
  return Write([&](sqlite3* db) -> Error {
    SqlStmt st(db, "DELETE FROM nodes WHERE id = ?1");
    st.Int(1, id.value());
    HV_RETURN_IF_ERROR(st.Run());
    return sqlite3_changes(db) == 0 ? ErrNotFound() : Error();
  });
}

// ---- auth keys ----

Result<NewAuthKey> SqliteStore::CreateAuthKey(const AuthKeyOptions& opts, Time now) {
  NewAuthKey out;
  HV_RETURN_IF_ERROR(Write([&](sqlite3* db) -> Error {
    if (Error e = RequireUser(db, opts.User)) return Is(e, ErrNotFound()) ? Error::New("auth key: unknown user") : e;
    HV_ASSIGN_OR_RETURN(std::string created, TimeText(now));
    HV_ASSIGN_OR_RETURN(std::string expires, TimeText(opts.Expires));
    HV_ASSIGN_OR_RETURN(std::string tags, JSONText(opts.Tags));
    AuthKeyInfo& info = out.Info;
    info.ID = rands::HexString(16);
    // The plain key leaves the store only in this return value. The table gets its digest, so a
    // lost key cannot be shown again.
    out.Key = "dvkey-" + rands::HexString(48);
    const auto digest = Sha256(out.Key);
    // The last two values, uses and revoked, start at 0. A zero opts.Expires is stored as it is
    // and makes a key without end.
    SqlStmt st(db,
               "INSERT INTO auth_keys (id, key_sha256, user_id, reusable, ephemeral, preauthorized, tags, created, "
               "expires, description, uses, revoked) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 0, 0)");
    st.Text(1, info.ID)
        .Blob(2, digest)
        .Int(3, opts.User.value())
        .Int(4, opts.Reusable)
        .Int(5, opts.Ephemeral)
        .Int(6, opts.Preauthorized)
        .Text(7, tags)
        .Text(8, created)
        .Text(9, expires)
        .Text(10, opts.Description);
    HV_RETURN_IF_ERROR(st.Run());
    info.User = opts.User;
    info.Reusable = opts.Reusable;
    info.Ephemeral = opts.Ephemeral;
    info.Preauthorized = opts.Preauthorized;
    info.Tags = opts.Tags;
    info.Created = now;
    info.Expires = opts.Expires;
    info.Description = opts.Description;
    return Error();
  }));
  return out;
}

// Only looks: the use is not counted, so the answer may be out of date by the time the key is
// used. Whoever acts on it needs ConsumeAuthKey or RegisterNode, which check again.
Result<AuthKeyInfo> SqliteStore::CheckAuthKey(std::string_view key, Time now) {
  AuthKeyInfo out;
  HV_RETURN_IF_ERROR(Read([&](sqlite3* db) -> Error {
    HV_ASSIGN_OR_RETURN(out, FindUsableAuthKey(db, key, now));
    return Error();
  }));
  return out;
}

// Checks and counts in one write. RegisterNode does the same for its own key, so a single-use key
// consumed here is refused there as used.
Result<AuthKeyInfo> SqliteStore::ConsumeAuthKey(std::string_view key, Time now) {
  AuthKeyInfo out;
  HV_RETURN_IF_ERROR(Write([&](sqlite3* db) -> Error {
    HV_ASSIGN_OR_RETURN(out, FindUsableAuthKey(db, key, now));
    return CountAuthKeyUse(db, &out);
  }));
  return out;
}

Result<std::vector<AuthKeyInfo>> SqliteStore::ListAuthKeys() {
  std::vector<AuthKeyInfo> out;
  HV_RETURN_IF_ERROR(Read([&](sqlite3* db) -> Error {
    SqlStmt st(db, Sprintf("SELECT %s FROM auth_keys ORDER BY created, id", kAuthKeyCols));
    for (;;) {
      HV_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) return Error();
      HV_ASSIGN_OR_RETURN(AuthKeyInfo k, ReadAuthKeyRow(st));
      out.push_back(std::move(k));
    }
  }));
  return out;
}

// The row is kept, so the key still appears in ListAuthKeys. Revoking twice succeeds, since the
// row is matched both times; only an unknown ID gives ErrNotFound.
Error SqliteStore::RevokeAuthKey(std::string_view id) {
  return Write([&](sqlite3* db) -> Error {
    SqlStmt st(db, "UPDATE auth_keys SET revoked = 1 WHERE id = ?1");
    st.Text(1, id);
    HV_RETURN_IF_ERROR(st.Run());
    return sqlite3_changes(db) == 0 ? ErrNotFound() : Error();
  });
}

// ---- interactive logins ----

Result<NewLogin> SqliteStore::CreateLogin(const key::MachinePublic& machine, const key::NodePublic& node_key,
                                          Time now, Duration ttl, size_t max_per_machine) {
  // With 0 the offset below would be -1, and the new login would be stored against the limit
  // anyway.
  if (max_per_machine == 0) return Error::New("create login: a machine may hold no login");
  NewLogin out;
  HV_RETURN_IF_ERROR(Write([&](sqlite3* db) -> Error {
    // Expired logins go here, so the table does not grow with every
    // registration that was never completed; a machine keeps its newest.
    {
      SqlStmt expired(db, "DELETE FROM logins WHERE expires_ns <= ?1");
      expired.Int(1, now.UnixNano());
      HV_RETURN_IF_ERROR(expired.Run());
      // Makes room for the row inserted below. LIMIT -1 means no limit, and OFFSET skips the
      // newest ones. With a maximum of 3 and logins 4, 7, 9 and 12, the offset of 2 keeps 12 and
      // 9, deletes 7 and 4, and the insert brings the machine back to 3.
      SqlStmt oldest(db,
                     "DELETE FROM logins WHERE id IN (SELECT id FROM logins WHERE machine_key = ?1 "
                     "ORDER BY id DESC LIMIT -1 OFFSET ?2)");
      oldest.Text(1, machine.MarshalText()).Int(2, static_cast<int64_t>(max_per_machine) - 1);
      HV_RETURN_IF_ERROR(oldest.Run());
    }
    LoginRecord& l = out.Record;
    l.Machine = machine;
    l.NodeKey = node_key;
    l.Created = now;
    l.Expires = now.Add(ttl);
    HV_ASSIGN_OR_RETURN(std::string created, TimeText(l.Created));
    HV_ASSIGN_OR_RETURN(std::string expires, TimeText(l.Expires));
    // The zero time stands for "not approved yet", together with user 0 in the insert.
    HV_ASSIGN_OR_RETURN(std::string approved, TimeText(Time()));
    out.Token = rands::HexString(32);
    const auto digest = Sha256(out.Token);
    SqlStmt st(db,
               "INSERT INTO logins (token_sha256, machine_key, node_key, created, expires, approved_user, approved, "
               "expires_ns) VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, ?7)");
    st.Blob(1, digest).Text(2, machine.MarshalText()).Text(3, node_key.MarshalText()).Text(4, created);
    // New rows get the exact expiry in nanoseconds beside the text. The delete above compares the
    // number, while the other methods compare the parsed text.
    st.Text(5, expires).Text(6, approved).Int(7, l.Expires.UnixNano());
    HV_RETURN_IF_ERROR(st.Run());
    l.ID = sqlite3_last_insert_rowid(db);
    return Error();
  }));
  return out;
}

Result<LoginRecord> SqliteStore::LoginByToken(std::string_view token, Time now) {
  LoginRecord out;
  HV_RETURN_IF_ERROR(Read([&](sqlite3* db) -> Error {
    // An empty token is refused before anything is hashed or looked up.
    if (token.empty()) return ErrNotFound();
    const auto digest = Sha256(token);
    SqlStmt st(db, Sprintf("SELECT %s FROM logins WHERE token_sha256 = ?1", kLoginCols));
    st.Blob(1, digest);
    HV_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return ErrNotFound();
    HV_ASSIGN_OR_RETURN(out, ReadLoginRow(st));
    // An expired login looks the same to the caller as one that never existed, whether or not its
    // row has been deleted yet.
    return now.Before(out.Expires) ? Error() : ErrNotFound();
  }));
  return out;
}

Result<std::vector<LoginRecord>> SqliteStore::ListLogins(Time now) {
  std::vector<LoginRecord> out;
  HV_RETURN_IF_ERROR(Read([&](sqlite3* db) -> Error {
    HV_ASSIGN_OR_RETURN(out, QueryLogins(db, now));
    return Error();
  }));
  return out;
}

// Does not check for an earlier approval, so approving again replaces the user and the time. An
// unknown user gets an error of its own, leaving ErrNotFound for a login that is missing or
// expired.
Result<LoginRecord> SqliteStore::ApproveLogin(int64_t id, corvcfg::UserID user, Time now) {
  LoginRecord out;
  HV_RETURN_IF_ERROR(Write([&](sqlite3* db) -> Error {
    if (Error e = RequireUser(db, user)) return Is(e, ErrNotFound()) ? Error::New("approve login: unknown user") : e;
    SqlStmt st(db, Sprintf("SELECT %s FROM logins WHERE id = ?1", kLoginCols));
    st.Int(1, id);
    HV_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return ErrNotFound();
    HV_ASSIGN_OR_RETURN(out, ReadLoginRow(st));
    if (!now.Before(out.Expires)) return ErrNotFound();
    out.ApprovedUser = user;
    out.Approved = now;
    HV_ASSIGN_OR_RETURN(std::string approved, TimeText(now));
    SqlStmt up(db, "UPDATE logins SET approved_user = ?1, approved = ?2 WHERE id = ?3");
    up.Int(1, user.value()).Text(2, approved).Int(3, id);
    return up.Run();
  }));
  return out;
}

Error SqliteStore::DeleteLogin(int64_t id) {
  return Write([&](sqlite3* db) -> Error {
    SqlStmt st(db, "DELETE FROM logins WHERE id = ?1");
    st.Int(1, id);
    HV_RETURN_IF_ERROR(st.Run());
    return sqlite3_changes(db) == 0 ? ErrNotFound() : Error();
  });
}

// ---- DNS records ----

Error SqliteStore::SetDNSRecord(const DNSRecord& rec, size_t max_per_node) {
  // A name and type together belong to one node. That node may change the value as often as it
  // likes, while another gets ErrConflict until the record is gone.
  if (rec.Name.empty() || rec.Type.empty()) return Error::New("dns record: empty name or type");
  return Write([&](sqlite3* db) -> Error {
    HV_RETURN_IF_ERROR(RequireNode(db, rec.Node));
    SqlStmt owner(db, "SELECT node_id FROM dns_records WHERE name = ?1 AND type = ?2");
    owner.Text(1, rec.Name).Text(2, rec.Type);
    HV_ASSIGN_OR_RETURN(bool held, owner.Step());
    if (held && owner.ColInt(0) != rec.Node.value()) return ErrConflict();
    // The limit applies to new records only. A node that holds 2 of at most 2 can still update
    // either one, but a third is refused with ErrTooMany.
    if (!held) {
      SqlStmt count(db, "SELECT count(*) FROM dns_records WHERE node_id = ?1");
      count.Int(1, rec.Node.value());
      HV_ASSIGN_OR_RETURN(bool row, count.Step());
      if (row && static_cast<size_t>(count.ColInt(0)) >= max_per_node) {
        return Errorf("%w: a node holds at most %d DNS records", ErrTooMany(), max_per_node);
      }
    }
    HV_ASSIGN_OR_RETURN(std::string updated, TimeText(rec.Updated));
    // On a conflict node_id is not rewritten, because the check above has shown that the owner is
    // the same.
    SqlStmt st(db,
               "INSERT INTO dns_records (name, type, value, node_id, updated) VALUES (?1, ?2, ?3, ?4, ?5) "
               "ON CONFLICT (name, type) DO UPDATE SET value = ?3, updated = ?5");
    st.Text(1, rec.Name).Text(2, rec.Type).Text(3, rec.Value).Int(4, rec.Node.value()).Text(5, updated);
    return st.Run();
  });
}

Result<std::vector<DNSRecord>> SqliteStore::ListDNSRecords() {
  std::vector<DNSRecord> out;
  HV_RETURN_IF_ERROR(Read([&](sqlite3* db) -> Error {
    SqlStmt st(db, "SELECT name, type, value, node_id, updated FROM dns_records ORDER BY name, type");
    for (;;) {
      HV_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) return Error();
      DNSRecord r;
      r.Name = st.ColText(0);
      r.Type = st.ColText(1);
      r.Value = st.ColText(2);
      r.Node = corvcfg::NodeID(st.ColInt(3));
      Result<Time> t = ParseTimeText(st.ColText(4));
      // One unreadable time fails the whole list, and the error names the record.
      if (!t.ok()) return Errorf("dns record %s: bad updated: %w", r.Name, t.error());
      r.Updated = *t;
      out.push_back(std::move(r));
    }
  }));
  return out;
}

// ---- device attributes ----

Error SqliteStore::SetDeviceAttrs(corvcfg::NodeID node,
                                  const std::map<std::string, std::optional<std::string>>& changes) {
  return Write([&](sqlite3* db) -> Error {
    HV_RETURN_IF_ERROR(RequireNode(db, node));
    // A value sets the attribute, no value deletes it, and names not in the map stay as they are.
    // Deleting an attribute that does not exist is no error. The changes share one transaction, so
    // a failure undoes those already made.
    for (const auto& [name, value] : changes) {
      if (value) {
        SqlStmt st(db,
                   "INSERT INTO device_attrs (node_id, name, value) VALUES (?1, ?2, ?3) "
                   "ON CONFLICT (node_id, name) DO UPDATE SET value = ?3");
        st.Int(1, node.value()).Text(2, name).Text(3, *value);
        HV_RETURN_IF_ERROR(st.Run());
      } else {
        SqlStmt st(db, "DELETE FROM device_attrs WHERE node_id = ?1 AND name = ?2");
        st.Int(1, node.value()).Text(2, name);
        HV_RETURN_IF_ERROR(st.Run());
      }
    }
    return Error();
  });
}

Result<std::map<std::string, std::string>> SqliteStore::DeviceAttrs(corvcfg::NodeID node) {
  std::map<std::string, std::string> out;
  HV_RETURN_IF_ERROR(Read([&](sqlite3* db) -> Error {
    // Tells an unknown node, which is an error, from a known one without attributes, which gives
    // an empty map.
    HV_RETURN_IF_ERROR(RequireNode(db, node));
    SqlStmt st(db, "SELECT name, value FROM device_attrs WHERE node_id = ?1");
    st.Int(1, node.value());
    for (;;) {
      HV_ASSIGN_OR_RETURN(bool row, st.Step());
      if (!row) return Error();
      out.emplace(st.ColText(0), st.ColText(1));
    }
  }));
  return out;
}

}  // namespace halvern::devcontrol
