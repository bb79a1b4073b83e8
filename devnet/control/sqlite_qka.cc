// The network-lock tables of SqliteStore.
#include <sqlite3.h>

#include "base/sprintf.h"
#include "devnet/control/sqlite_store.h"

namespace halvern::devcontrol {
namespace {

// One prepared statement; a bind error is reported by Step.
class QkaSql {
 public:
  // A failed prepare leaves s_ null and its code in rc_. The binds then pass that code along
  // without touching the statement, Step reports it, and finalizing a null statement does nothing.
  QkaSql(sqlite3* db, std::string_view sql) : db_(db) {
    rc_ = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &s_, nullptr);
  }
  ~QkaSql() { sqlite3_finalize(s_); }
  QkaSql(const QkaSql&) = delete;
  QkaSql& operator=(const QkaSql&) = delete;

  QkaSql& Int(int i, int64_t v) { return Check(s_ ? sqlite3_bind_int64(s_, i, v) : rc_); }
  // Binding a null pointer would store SQL NULL, which disablement_secret refuses, so an empty
  // span points at a dummy byte with length 0. SQLITE_TRANSIENT makes SQLite copy the bytes before
  // the call returns.
  QkaSql& Blob(int i, std::span<const uint8_t> v) {
    static const uint8_t kEmpty = 0;
    const void* p = v.empty() ? &kEmpty : v.data();
    return Check(s_ ? sqlite3_bind_blob(s_, i, p, static_cast<int>(v.size()), SQLITE_TRANSIENT) : rc_);
  }
  QkaSql& Null(int i) { return Check(s_ ? sqlite3_bind_null(s_, i) : rc_); }
  Result<bool> Step() {
    if (rc_ != SQLITE_OK) return Errorf("sqlite: prepare: %s", sqlite3_errmsg(db_));
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return Errorf("sqlite: step: %s", sqlite3_errmsg(db_));
  }
  Error Run() {
    Result<bool> r = Step();
    return r.ok() ? Error() : r.error();
  }
  int64_t ColInt(int c) const { return sqlite3_column_int64(s_, c); }
  bool ColNull(int c) const { return sqlite3_column_type(s_, c) == SQLITE_NULL; }
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, and both come back
  // as an empty vector. The copy is needed because the next step or finalize invalidates the
  // pointer.
  std::vector<uint8_t> ColBlob(int c) const {
    const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(s_, c));
    const int n = sqlite3_column_bytes(s_, c);
    return p ? std::vector<uint8_t>(p, p + n) : std::vector<uint8_t>();
  }

 private:
  // Keeps the first failure; later binds in a chain cannot overwrite it.
  QkaSql& Check(int rc) {
    if (rc_ == SQLITE_OK && rc != SQLITE_OK) rc_ = rc;
    return *this;
  }
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
  int rc_;
};

// The table holds a single row with id 1, so this either inserts it or overwrites all three
// values. An absent ancestor is stored as NULL, which QKALock reads back as unset.
Error WriteQkaLock(sqlite3* db, const QKALockRecord& rec) {
  QkaSql st(db,
            "INSERT INTO qka_lock (id, enabled, last_active_ancestor, disablement_secret) VALUES (1, ?1, ?2, ?3) "
            "ON CONFLICT (id) DO UPDATE SET enabled = ?1, last_active_ancestor = ?2, disablement_secret = ?3");
  st.Int(1, rec.Enabled ? 1 : 0).Blob(3, rec.DisablementSecret);
  if (rec.LastActiveAncestor) {
    st.Blob(2, *rec.LastActiveAncestor);
  } else {
    st.Null(2);
  }
  return st.Run();
}

// On an error out may already hold some rows; the callers then return the error instead of it.
Error CollectQkaBlobs(QkaSql& st, std::vector<std::vector<uint8_t>>& out) {
  for (;;) {
    HV_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return Error();
    out.push_back(st.ColBlob(0));
  }
}

}  // namespace

const Error& ErrQKAUnsupported() {
  static const Error& e = *new Error(Error::New("network lock not supported by this store"));
  return e;
}

Result<QKALockRecord> SqliteStore::QKALock() {
  QKALockRecord rec;
  Error err = Read([&](sqlite3* db) -> Error {
    QkaSql st(db, "SELECT enabled, last_active_ancestor, disablement_secret FROM qka_lock WHERE id = 1");
    HV_ASSIGN_OR_RETURN(bool row, st.Step());
    // No row yet is not an error: the caller gets a default record.
    if (!row) return Error();
    rec.Enabled = st.ColInt(0) != 0;
    if (!st.ColNull(1)) {
      const std::vector<uint8_t> b = st.ColBlob(1);
      // The copy below writes into a fixed 32-byte array, so any other length must be refused
      // first.
      if (b.size() != 32) return Error::New("qka_lock: bad last_active_ancestor");
      std::array<uint8_t, 32> h;
      std::copy(b.begin(), b.end(), h.begin());
      rec.LastActiveAncestor = h;
    }
    rec.DisablementSecret = st.ColBlob(2);
    return Error();
  });
  if (err) return err;
  return rec;
}

Error SqliteStore::SetQKALock(const QKALockRecord& rec) {
  return Write([&](sqlite3* db) { return WriteQkaLock(db, rec); });
}

// The delete and the lock write share one transaction, so no reader sees the new lock state beside
// the old rows.
Error SqliteStore::ResetQKA(const QKALockRecord& rec) {
  return Write([&](sqlite3* db) -> Error {
    HV_RETURN_IF_ERROR(QkaSql(db, "DELETE FROM qka_aums").Run());
    return WriteQkaLock(db, rec);
  });
}

Result<std::vector<uint8_t>> SqliteStore::QKAAUM(const std::array<uint8_t, 32>& hash) {
  std::vector<uint8_t> out;
  Error err = Read([&](sqlite3* db) -> Error {
    QkaSql st(db, "SELECT data FROM qka_aums WHERE hash = ?1");
    st.Blob(1, hash);
    HV_ASSIGN_OR_RETURN(bool row, st.Step());
    if (!row) return ErrNotFound();
    out = st.ColBlob(0);
    return Error();
  });
  if (err) return err;
  return out;
}

Result<std::vector<std::vector<uint8_t>>> SqliteStore::QKAChildAUMs(const std::array<uint8_t, 32>& parent) {
  std::vector<std::vector<uint8_t>> out;
  Error err = Read([&](sqlite3* db) -> Error {
    QkaSql st(db, "SELECT data FROM qka_aums WHERE parent = ?1 ORDER BY hash");
    st.Blob(1, parent);
    return CollectQkaBlobs(st, out);
  });
  if (err) return err;
  return out;
}

// A head is a row that no row names as its parent. With A the parent of B and D, and B the parent
// of C, the result is C and D, in hash order.
Result<std::vector<std::vector<uint8_t>>> SqliteStore::QKAHeadAUMs() {
  std::vector<std::vector<uint8_t>> out;
  Error err = Read([&](sqlite3* db) -> Error {
    QkaSql st(db,
              "SELECT a.data FROM qka_aums a WHERE NOT EXISTS (SELECT 1 FROM qka_aums c WHERE c.parent = a.hash) "
              "ORDER BY a.hash");
    return CollectQkaBlobs(st, out);
  });
  if (err) return err;
  return out;
}

// All records go in together or none do. A hash already stored is skipped and its old row kept, so
// committing the same batch twice succeeds.
Error SqliteStore::CommitQKAAUMs(const std::vector<QKAAUMRecord>& aums) {
  return Write([&](sqlite3* db) -> Error {
    for (const QKAAUMRecord& a : aums) {
      QkaSql st(db, "INSERT INTO qka_aums (hash, parent, data) VALUES (?1, ?2, ?3) ON CONFLICT (hash) DO NOTHING");
      st.Blob(1, a.Hash).Blob(3, a.Data);
      if (a.Parent) {
        st.Blob(2, *a.Parent);
      } else {
        st.Null(2);
      }
      HV_RETURN_IF_ERROR(st.Run());
    }
    return Error();
  });
}

}  // namespace halvern::devcontrol
