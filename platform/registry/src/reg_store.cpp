/*
 * Keeps the registry's tables in an SQLite database and converts between C attribute values and
 * SQL cells. Opening a Store narrows the file mode, connects and sets up the catalog; openTable
 * then matches attribute rows against that catalog and creates or widens the table behind them.
 * Writes pass through valuesToColumns and valueToParam to insertRow or updateRow; reads fill a
 * RowSnapshot whose cells cellToValue or cellToBytes can decode. NULL means no value, and defaults
 * are filled in when reading. The methods share the connection, the statement cache and inTxn_,
 * and apart from constructor and destructor they do not lock mu_ themselves.
 */
#include "reg_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>
#include <string>

#include "moxa_rmf/RMClassRecords.h"
#include "moxa_rmf/RMTree.h"
#include "reg_value.h"

namespace moxa_rmf::regdetail {

namespace {

// Version of the database layout (docs/formats/registry.md).
constexpr int64_t kDatabaseFormat = 1;
// How long SQLite keeps retrying when another connection holds the lock, before a statement fails
// as busy.
constexpr int kBusyTimeoutMs = 10000;
// Selections make statements of their own: the cache is emptied when it
// reaches this size, so that many different selections cannot grow it.
constexpr size_t kMaxCachedStatements = 128;

constexpr const char* kMetaFormat = "format";
constexpr const char* kMetaCommittedVersion = "committed_version";
// Followed by the class name: "committed_version:Quor.ResourceGroup".
constexpr const char* kMetaClassVersionPrefix = "committed_version:";

[[noreturn]] void badArg(const std::string& why) { throw RMRegistryError(RM_REG_BAD_ARGUMENT, why); }
[[noreturn]] void schemaError(const std::string& why) { throw RMRegistryError(RM_REG_SCHEMA, why); }
// For stored data that does not fit its column type: reported as RM_REG_CORRUPT, in contrast to
// badArg, which blames the caller's input.
[[noreturn]] void corruptCell(const ColumnInfo& col, const char* why) {
  throw RMRegistryError(RM_REG_CORRUPT, "stored column \"" + col.spec.name + "\": " + why);
}

// Resets a cached statement when the scope ends, so that no statement keeps
// a read transaction open behind the caller's back.
class StmtReset {
 public:
  explicit StmtReset(sqlite3_stmt* st) : st_(st) {}
  ~StmtReset() {
    // A reset alone keeps the bound values, so they are cleared as well; otherwise the cached
    // statement would hold on to copied texts and blobs until its next use.
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
  }
  StmtReset(const StmtReset&) = delete;
  StmtReset& operator=(const StmtReset&) = delete;

 private:
  sqlite3_stmt* st_;
};

// "like": '%' any run of characters, '_' one character (UTF-8 aware),
// everything else itself, case-sensitive. Backtracks only to the last '%',
// so the cost stays at most text length times pattern length.
bool likeMatch(const unsigned char* t, size_t tn, const unsigned char* p, size_t pn) {
  auto charLen = [](const unsigned char* s, size_t left) -> size_t {
    // Counts the first byte and the continuation bytes (10xxxxxx) behind it. The result is at
    // least 1, even on malformed UTF-8, so the matcher moves forward each time.
    size_t k = 1;
    while (k < left && (s[k] & 0xC0) == 0x80) ++k;
    return k;
  };
  size_t ti = 0, pi = 0;
  // SIZE_MAX means that no '%' has been met yet. starT is where the text after the current '%' run
  // is being tried.
  size_t starP = SIZE_MAX, starT = 0;
  while (ti < tn) {
    // Tested before the literal case, so a '%' in the pattern is a wildcard even where the text
    // holds a '%' too.
    if (pi < pn && p[pi] == '%') {
      starP = pi++;
      starT = ti;
    } else if (pi < pn && p[pi] == '_') {
      ti += charLen(t + ti, tn - ti);
      ++pi;
    } else if (pi < pn && p[pi] == t[ti]) {
      ++ti;
      ++pi;
    } else if (starP != SIZE_MAX) {
      // Lets the last '%' swallow one more character and tries the rest of the pattern again. With
      // text "abcbd" and pattern "%bd", the first b matches but c is not d; the run then grows
      // over "abc", and "bd" matches at the end.
      pi = starP + 1;
      starT += charLen(t + starT, tn - starT);
      ti = starT;
    } else {
      return false;
    }
  }
  while (pi < pn && p[pi] == '%') ++pi;
  return pi == pn;
}

void sqlLike(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // Answers 0 and not NULL for anything but texts, so that a NOT around the call still gives true.
  // The value is the first argument and the pattern the second, as the selection compiler writes
  // them.
  if (sqlite3_value_type(argv[0]) != SQLITE_TEXT || sqlite3_value_type(argv[1]) != SQLITE_TEXT) {
    sqlite3_result_int(ctx, 0);
    return;
  }
  const unsigned char* t = sqlite3_value_text(argv[0]);
  const size_t tn = static_cast<size_t>(sqlite3_value_bytes(argv[0]));
  const unsigned char* p = sqlite3_value_text(argv[1]);
  const size_t pn = static_cast<size_t>(sqlite3_value_bytes(argv[1]));
  sqlite3_result_int(ctx, likeMatch(t, tn, p, pn) ? 1 : 0);
}

// Unsigned comparison of two 64-bit words stored as signed integers.
void sqlU64Cmp(sqlite3_context* ctx, int, sqlite3_value** argv) {
  // The casts bring back the unsigned words: a stored -1 is 18446744073709551615 and compares
  // above 1. The result is -1, 0 or 1, for the caller to hold against 0.
  const uint64_t a = static_cast<uint64_t>(sqlite3_value_int64(argv[0]));
  const uint64_t b = static_cast<uint64_t>(sqlite3_value_int64(argv[1]));
  sqlite3_result_int(ctx, a < b ? -1 : (a > b ? 1 : 0));
}

// Copies column i of the current row, because SQLite's own buffers go stale at the next step or
// reset. For NULL only sqlType is set.
Cell readCell(sqlite3_stmt* st, int i) {
  Cell c;
  c.sqlType = sqlite3_column_type(st, i);
  switch (c.sqlType) {
    case SQLITE_INTEGER:
      c.i = sqlite3_column_int64(st, i);
      break;
    case SQLITE_FLOAT:
      c.d = sqlite3_column_double(st, i);
      break;
    case SQLITE_TEXT: {
      const unsigned char* t = sqlite3_column_text(st, i);
      // The text is fetched before its size: sqlite3_column_text may convert the value, and the
      // byte count has to be that of the converted text.
      c.bytes.assign(reinterpret_cast<const char*>(t), static_cast<size_t>(sqlite3_column_bytes(st, i)));
      break;
    }
    case SQLITE_BLOB: {
      const void* b = sqlite3_column_blob(st, i);
      const int n = sqlite3_column_bytes(st, i);
      // SQLite returns a null pointer for an empty blob, so nothing is copied then and bytes stays
      // empty.
      if (n > 0) c.bytes.assign(static_cast<const char*>(b), static_cast<size_t>(n));
      break;
    }
    default:
      break;
  }
  return c;
}

}  // namespace

// Exact, case-sensitive search. The index found is also the column's attrId, as openTable numbers
// the columns in this order; -1 means unknown or a null name.
int TableInfo::find(const char* name) const noexcept {
  if (name == nullptr) return -1;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (columns[i].spec.name == name) return static_cast<int>(i);
  }
  return -1;
}

std::vector<ColumnSpec> columnSpecsFromRows(const RMPersAttrDefs* rows, uint32_t count) {
  // Turns the caller's rows into specs that own their data: names are copied and defaults kept in
  // encoded form, so the rows need not outlive this call.
  if (rows == nullptr && count > 0) badArg("attribute rows missing");
  std::vector<ColumnSpec> specs;
  std::set<std::string> names;
  for (uint32_t i = 0; i < count; ++i) {
    const RMPersAttrDefs& row = rows[i];
    if (row.pName == nullptr || row.pName[0] == '\0') {
      badArg("attribute row " + std::to_string(i) + " has no name");
    }
    ColumnSpec s;
    s.name = row.pName;
    s.type = row.dataType;
    if (!isValidType(s.type)) {
      badArg("attribute \"" + s.name + "\" has the invalid data type " +
             std::to_string(static_cast<int>(s.type)));
    }
    // A second column of the same name could never be reached by find, and the catalog's
    // UNIQUE(table_id, name) would refuse it anyway.
    if (!names.insert(s.name).second) badArg("attribute \"" + s.name + "\" appears twice");
    // QN_NONE carries no value, so a default given for it is ignored.
    if (row.pDefaultValue != nullptr && s.type != QN_NONE) {
      qn_value_t v;
      std::memset(&v, 0, sizeof v);
      // What pDefaultValue points to depends on the type: the characters themselves for a text,
      // the number for a numeric type, and for the other types a pointer to the value. memcpy is
      // used because the address need not be aligned.
      switch (s.type) {
        case QN_CHAR_PTR:
          v.str = const_cast<char*>(static_cast<const char*>(row.pDefaultValue));
          break;
        case QN_INT32:
        case QN_UINT32:
        case QN_FLOAT32:
          std::memcpy(&v, row.pDefaultValue, 4);
          break;
        case QN_INT64:
        case QN_UINT64:
        case QN_FLOAT64:
          std::memcpy(&v, row.pDefaultValue, 8);
          break;
        default:
          std::memcpy(&v.ptr, row.pDefaultValue, sizeof v.ptr);
          break;
      }
      // A null pointer inside the default counts as no default. Numbers have no such case, so
      // theirs is taken even when it is zero.
      if (!isPointerType(s.type) || v.ptr != nullptr) {
        try {
          encodeValue(s.type, v, s.defaultBytes);
        } catch (const RMRegistryError& e) {
          // Raised again as a bad argument that names the attribute. detail() is used rather than
          // what(), which would repeat the error text in the middle of the message.
          badArg("default of attribute \"" + s.name + "\": " + e.detail());
        }
        s.hasDefault = true;
      }
    }
    specs.push_back(std::move(s));
  }
  return specs;
}

// ---- Store ----

namespace {

// The registry holds every definition (start commands, users, addresses):
// only its owner reads it. Only root's processes open it, so no group needs
// to. The database is made here before SQLite sees it, because SQLite gives
// its -wal and -shm files the mode of the database file; files left by an
// older build with a wider mode are narrowed at every open.
constexpr mode_t kDatabaseMode = 0600;

void narrowMode(const std::string& path, bool create) {
  // A new file gets the narrow mode from its first moment instead of being narrowed later.
  // O_NOFOLLOW makes the open fail if the last part of the path is a symbolic link.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | (create ? O_CREAT : 0),
                        kDatabaseMode);
  if (fd < 0) {
    // The -wal and -shm files exist only while SQLite needs them, so their absence is normal.
    if (!create && errno == ENOENT) return;
    throw RMRegistryError(RM_REG_IO, "cannot open registry database " + path + ": " + std::strerror(errno));
  }
  struct stat st {};
  // The comparison covers the setuid, setgid and sticky bits too. fchmod works on the open
  // descriptor, so it changes the very file that was just examined, and it is skipped when the
  // mode is right already.
  const bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                  ((st.st_mode & 07777) == kDatabaseMode || ::fchmod(fd, kDatabaseMode) == 0);
  // Saved now because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (!ok) {
    throw RMRegistryError(
        RM_REG_IO, "cannot make registry database " + path +
                       " mode 0600: " + (S_ISREG(st.st_mode) ? std::strerror(err) : "it is no regular file"));
  }
}

// ":memory:" and URI names are SQLite's own and name no file to mend.
void narrowDatabaseModes(const std::string& file) {
  // rfind with position 0 can match only at the start, so this asks whether the name begins with
  // "file:".
  if (file.empty() || file == ":memory:" || file.rfind("file:", 0) == 0) return;
  narrowMode(file, true);
  narrowMode(file + "-wal", false);
  narrowMode(file + "-shm", false);
}

}  // namespace

// The order matters: modes are narrowed before SQLite opens the file, and the SQL functions are
// registered before a statement can name them. If anything throws, the destructor does not run, so
// the constructor must clean up itself.
Store::Store(const std::string& file) {
  qn::MutexLock lock(mu_);
  narrowDatabaseModes(file);
  sqlite3* db = nullptr;
  // SQLITE_OPEN_NOMUTEX switches off SQLite's own locking of the connection, so two threads must
  // not use it at once; holding mu_ is what prevents that.
  const int rc = sqlite3_open_v2(file.c_str(), &db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  db_ = db;
  if (rc != SQLITE_OK) {
    // On lack of memory SQLite may hand back no connection at all, and then only the code's
    // general text is available. A connection that failed to open must still be closed; closing
    // null does nothing.
    const std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    db_ = nullptr;
    throw RMRegistryError(RM_REG_IO, "cannot open registry database " + file + ": " + msg);
  }
  try {
    sqlite3_busy_timeout(db_, kBusyTimeoutMs);
    // Codes now carry details in their higher bits, which is why the error helpers mask with 0xff
    // before comparing.
    sqlite3_extended_result_codes(db_, 1);
    // Both functions depend on their arguments alone, which is what SQLITE_DETERMINISTIC promises
    // to SQLite.
    sqlite3_create_function(db_, "qn_like", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sqlLike, nullptr,
                            nullptr);
    sqlite3_create_function(db_, "qn_u64cmp", 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sqlU64Cmp,
                            nullptr, nullptr);
    initSchema();
  } catch (...) {
    // Statements go first, because sqlite3_close refuses to close a connection that still has
    // some.
    for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
    stmts_.clear();
    sqlite3_close(db_);
    db_ = nullptr;
    throw;
  }
}

Store::~Store() {
  qn::MutexLock lock(mu_);
  for (auto& [sql, st] : stmts_) sqlite3_finalize(st);
  stmts_.clear();
  if (db_ != nullptr) sqlite3_close(db_);
  db_ = nullptr;
}

void Store::fail(const char* what, int rc) {
  // The low byte is the basic code: 267 (256 + 11) is reduced to 11, SQLITE_CORRUPT. Damage to the
  // file becomes RM_REG_CORRUPT and everything else, a busy database or a broken constraint
  // included, becomes RM_REG_IO.
  const int primary = rc & 0xff;
  const int errc = (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) ? RM_REG_CORRUPT : RM_REG_IO;
  throw RMRegistryError(errc, std::string(what) + ": " + sqlite3_errmsg(db_));
}

void Store::initSchema() {
  // WAL keeps readers off the writer's path; synchronous=FULL syncs the log
  // at every commit, so a commit that returned survives a power loss too.
  {
    sqlite3_stmt* st = nullptr;
    // Done before begin, since SQLite cannot switch into WAL inside a transaction. The statement
    // is prepared by hand and finalized at once, as it runs a single time and need not sit in the
    // cache.
    int rc = sqlite3_prepare_v2(db_, "PRAGMA journal_mode=WAL", -1, &st, nullptr);
    if (rc != SQLITE_OK) fail("set journal mode", rc);
    rc = sqlite3_step(st);
    std::string mode;
    if (rc == SQLITE_ROW) mode = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    sqlite3_finalize(st);
    if (rc != SQLITE_ROW) fail("set journal mode", rc);
    if (mode != "wal") {
      throw RMRegistryError(RM_REG_IO, "registry database refuses WAL mode (got \"" + mode + "\")");
    }
  }
  exec("PRAGMA synchronous=FULL");
  // The write lock is taken before anything is looked at, so two processes opening a fresh
  // database do this setup one after the other.
  begin(true);
  try {
    exec("CREATE TABLE IF NOT EXISTS qn_registry_meta(name TEXT PRIMARY KEY, value INTEGER NOT NULL)");
    exec(
        "CREATE TABLE IF NOT EXISTS qn_registry_tables(id INTEGER PRIMARY KEY, path TEXT NOT NULL "
        "UNIQUE, kind INTEGER NOT NULL, key_column TEXT NOT NULL)");
    exec(
        "CREATE TABLE IF NOT EXISTS qn_registry_columns(table_id INTEGER NOT NULL, position "
        "INTEGER NOT NULL, name TEXT NOT NULL, data_type INTEGER NOT NULL, PRIMARY KEY(table_id, "
        "position), UNIQUE(table_id, name))");
    // No row means a new database, which gets its format below. A different number stops the
    // opening before any registry data is touched.
    sqlite3_stmt* st = prepare("SELECT value FROM qn_registry_meta WHERE name=?1");
    {
      StmtReset r(st);
      sqlite3_bind_text(st, 1, kMetaFormat, -1, SQLITE_STATIC);
      const int rc = sqlite3_step(st);
      if (rc == SQLITE_ROW) {
        const int64_t format = sqlite3_column_int64(st, 0);
        if (format != kDatabaseFormat) {
          schemaError("registry database format " + std::to_string(format) +
                      " is not known (this "
                      "program reads format " +
                      std::to_string(kDatabaseFormat) + ")");
        }
      } else if (rc != SQLITE_DONE) {
        fail("read database format", rc);
      }
    }
    // OR IGNORE leaves an existing format row as it is, so this has an effect on a new database
    // only.
    sqlite3_stmt* ins = prepare("INSERT OR IGNORE INTO qn_registry_meta(name, value) VALUES(?1, ?2)");
    {
      StmtReset r(ins);
      sqlite3_bind_text(ins, 1, kMetaFormat, -1, SQLITE_STATIC);
      sqlite3_bind_int64(ins, 2, kDatabaseFormat);
      step(ins, "write database format");
    }
    commit();
  } catch (...) {
    // Harmless if commit has already rolled back, as rollback first asks SQLite whether a
    // transaction is open.
    rollback();
    throw;
  }
}

sqlite3_stmt* Store::prepare(const std::string& sql) {
  // The SQL text is the key, so equal text shares one statement. The cache owns it: callers must
  // not finalize it, and must be done with it before they call prepare again.
  auto it = stmts_.find(sql);
  if (it != stmts_.end()) {
    sqlite3_reset(it->second);
    sqlite3_clear_bindings(it->second);
    return it->second;
  }
  if (stmts_.size() >= kMaxCachedStatements) {
    // No caller holds a statement across a call of prepare, so all may go.
    for (auto& [text, old] : stmts_) sqlite3_finalize(old);
    stmts_.clear();
  }
  sqlite3_stmt* st = nullptr;
  // SQLITE_PREPARE_PERSISTENT tells SQLite that the statement will be kept and reused for long.
  const int rc = sqlite3_prepare_v3(db_, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) fail("prepare statement", rc);
  stmts_.emplace(sql, st);
  return st;
}

// For statements without parameters or results. They bypass the cache, so it does not fill up with
// SQL that rarely repeats.
void Store::exec(const std::string& sql) {
  char* err = nullptr;
  const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    const std::string msg = err ? err : sqlite3_errstr(rc);
    // The message belongs to SQLite's allocator. It is copied above and freed here, before the
    // throw.
    sqlite3_free(err);
    const int primary = rc & 0xff;
    throw RMRegistryError(primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB ? RM_REG_CORRUPT : RM_REG_IO,
                          "registry statement failed: " + msg);
  }
}

// Runs a writing statement once. A row is accepted as well as plain completion, but its contents
// are not read.
void Store::step(sqlite3_stmt* st, const char* what) {
  const int rc = sqlite3_step(st);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) fail(what, rc);
}

// index counts from 1. Texts and blobs are bound as SQLITE_TRANSIENT, so SQLite takes its own copy
// and p may go away before the statement runs.
void Store::bind(sqlite3_stmt* st, int index, const SqlParam& p) {
  int rc = SQLITE_OK;
  switch (p.kind) {
    case SqlParam::kNull:
      rc = sqlite3_bind_null(st, index);
      break;
    case SqlParam::kInt:
      rc = sqlite3_bind_int64(st, index, p.i);
      break;
    case SqlParam::kReal:
      rc = sqlite3_bind_double(st, index, p.d);
      break;
    case SqlParam::kText:
      rc = sqlite3_bind_text64(st, index, p.bytes.data(), p.bytes.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      break;
    case SqlParam::kBlob:
      // An empty blob is bound outright as a blob of length zero, so that it stays a value and
      // cannot turn into NULL, which means no value.
      if (p.bytes.empty()) {
        rc = sqlite3_bind_zeroblob(st, index, 0);
      } else {
        rc = sqlite3_bind_blob64(st, index, p.bytes.data(), p.bytes.size(), SQLITE_TRANSIENT);
      }
      break;
  }
  if (rc != SQLITE_OK) fail("bind a value", rc);
}

void Store::begin(bool write) {
  // SQLite's BEGIN does not nest. readRows looks at inTxn_ first for this reason and joins a
  // transaction that is already open.
  if (inTxn_) throw RMRegistryError(RM_REG_STATE, "a registry transaction is already open");
  // IMMEDIATE takes the write lock at once. A transaction that begins by reading and writes later
  // could find that another writer got in between, and would then fail halfway.
  exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
  inTxn_ = true;
}

void Store::commit() {
  const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    // A failed COMMIT may leave the transaction open: end it so that the
    // store is as it was before the transaction.
    const std::string msg = sqlite3_errmsg(db_);
    // msg was copied beforehand because the ROLLBACK replaces the connection's error text.
    rollback();
    throw RMRegistryError(RM_REG_IO, "commit failed: " + msg);
  }
  inTxn_ = false;
}

void Store::rollback() noexcept {
  // SQLite ends a transaction by itself after some errors, such as a full disk; autocommit is then
  // on again and a ROLLBACK would only fail.
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  inTxn_ = false;
}

std::shared_ptr<const TableInfo> Store::openTable(const std::string& path, int kind,
                                                  const std::vector<ColumnSpec>& specs,
                                                  const std::string& keyColumn, bool create) {
  // Finds the key among the rows by name. The index holds for info->columns too, since the columns
  // are added in the order of the specs.
  int keySpec = -1;
  for (size_t i = 0; i < specs.size(); ++i) {
    if (specs[i].name == keyColumn) keySpec = static_cast<int>(i);
  }
  if (keySpec < 0) badArg("key column \"" + keyColumn + "\" is not among the attribute rows of " + path);
  if (kind == kResourceTable && specs[keySpec].type != QN_RSRC_HANDLE_PTR) {
    badArg("key column \"" + keyColumn + "\" of " + path + " is not of type QN_RSRC_HANDLE_PTR");
  }

  auto info = std::make_shared<TableInfo>();
  info->path = path;
  info->kind = kind;
  info->keyIndex = keySpec;

  // One write transaction spans the catalog lookup, the catalog rows and the change of the table
  // itself, so other connections see them together once txn.commit() has run.
  Txn txn(*this, true);
  bool found = false;
  {
    sqlite3_stmt* st = prepare("SELECT id, kind, key_column FROM qn_registry_tables WHERE path=?1");
    StmtReset r(st);
    sqlite3_bind_text(st, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      found = true;
      info->id = sqlite3_column_int64(st, 0);
      const int storedKind = sqlite3_column_int(st, 1);
      const std::string storedKey = reinterpret_cast<const char*>(sqlite3_column_text(st, 2));
      if (storedKind != kind) {
        schemaError(path + " is stored as a " + (storedKind == kClassTable ? "class" : "resource") +
                    " table");
      }
      if (storedKey != keyColumn) {
        schemaError(path + " is stored with the key column \"" + storedKey + "\"");
      }
    } else if (rc != SQLITE_DONE) {
      fail("look up table", rc);
    }
  }
  // create decides about the table only: a table that is found gains its missing columns below
  // even when create is false.
  if (!found && !create) throw RMRegistryError(RM_REG_NOT_FOUND, "no table " + path);

  std::map<std::string, std::pair<int, qn_data_type_t>> stored;  // name -> (position, type)
  int nextPosition = 0;
  if (!found) {
    sqlite3_stmt* st = prepare("INSERT INTO qn_registry_tables(path, kind, key_column) VALUES(?1, ?2, ?3)");
    StmtReset r(st);
    sqlite3_bind_text(st, 1, path.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_int(st, 2, kind);
    sqlite3_bind_text(st, 3, keyColumn.c_str(), -1, SQLITE_TRANSIENT);
    step(st, "record table");
    info->id = sqlite3_last_insert_rowid(db_);
  } else {
    sqlite3_stmt* st = prepare("SELECT position, name, data_type FROM qn_registry_columns WHERE table_id=?1");
    StmtReset r(st);
    sqlite3_bind_int64(st, 1, info->id);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      const int pos = sqlite3_column_int(st, 0);
      const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(st, 1));
      stored[name] = {pos, static_cast<qn_data_type_t>(sqlite3_column_int(st, 2))};
      // One above the highest position in use, so a new column cannot take the generated name of a
      // stored one: with 0, 1 and 2 stored, the next is 3, named c3.
      nextPosition = std::max(nextPosition, pos + 1);
    }
    if (rc != SQLITE_DONE) fail("read columns", rc);
  }
  info->sqlName = "t" + std::to_string(info->id);

  std::vector<int> added;
  for (const ColumnSpec& s : specs) {
    ColumnInfo c;
    c.spec = s;
    // attrId follows the caller's rows, position follows the catalog, and the two may differ. With
    // A stored at 0 and B at 1, the rows B, A, C give B attrId 0 and c1, A attrId 1 and c0, and C
    // attrId 2 and the new c2. Stored columns that the rows leave out stay in the table untouched.
    c.attrId = static_cast<uint32_t>(info->columns.size());
    auto it = stored.find(s.name);
    if (it != stored.end()) {
      // Cells are decoded by the column's type, so a changed type would misread what is already
      // stored; it is refused instead.
      if (it->second.second != s.type) {
        schemaError("column \"" + s.name + "\" of " + path + " is stored as " + typeName(it->second.second) +
                    ", the attribute row says " + typeName(s.type));
      }
      c.position = it->second.first;
    } else {
      c.position = nextPosition++;
      added.push_back(c.position);
      sqlite3_stmt* st = prepare(
          "INSERT INTO qn_registry_columns(table_id, position, name, data_type) VALUES(?1, ?2, ?3, ?4)");
      StmtReset r(st);
      sqlite3_bind_int64(st, 1, info->id);
      sqlite3_bind_int(st, 2, c.position);
      sqlite3_bind_text(st, 3, s.name.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int(st, 4, static_cast<int>(s.type));
      step(st, "record column");
    }
    c.sqlName = "c" + std::to_string(c.position);
    info->columns.push_back(std::move(c));
  }

  // Only our own generated names ("t<n>", "c<n>") ever enter SQL text.
  if (!found) {
    // The columns are declared without a type. SQLite then has no declared type to convert to, and
    // cellToBytes can check the storage class against the one that valueToParam chose.
    std::string sql = "CREATE TABLE " + info->sqlName + "(";
    for (size_t i = 0; i < info->columns.size(); ++i) {
      if (i) sql += ", ";
      sql += info->columns[i].sqlName;
    }
    sql += ")";
    exec(sql);
    if (kind == kResourceTable) {
      // Serves the lookup in findKey and stops two rows from holding the same handle.
      exec("CREATE UNIQUE INDEX " + info->sqlName + "_key ON " + info->sqlName + "(" +
           info->columns[keySpec].sqlName + ")");
    }
  } else {
    // Existing rows hold NULL in the added column and so read as its default or empty value.
    for (int pos : added) exec("ALTER TABLE " + info->sqlName + " ADD COLUMN c" + std::to_string(pos));
  }
  // A class table has a single row with rowid 1. OR IGNORE keeps that row and its values when the
  // table already existed.
  if (kind == kClassTable) exec("INSERT OR IGNORE INTO " + info->sqlName + "(rowid) VALUES(1)");
  txn.commit();
  return info;
}

std::unique_ptr<RowSnapshot> Store::readRows(const std::shared_ptr<const TableInfo>& table,
                                             const std::vector<int>& columns, const std::string& where,
                                             const std::vector<SqlParam>& params) {
  auto snap = std::make_unique<RowSnapshot>();
  // The snapshot shares ownership of the table, which keeps the ColumnInfo pointers collected
  // below valid for as long as the snapshot lives.
  snap->table = table;
  std::string sql = "SELECT rowid";
  for (int c : columns) {
    snap->columns.push_back(&table->columns[static_cast<size_t>(c)]);
    sql += ", " + table->columns[static_cast<size_t>(c)].sqlName;
  }
  sql += " FROM " + table->sqlName;
  // where must come from compileSelection or be built like its output: it is pasted in as it
  // stands, with its values in params.
  if (!where.empty()) sql += " WHERE " + where;
  sql += " ORDER BY rowid";

  // Joins the caller's transaction if one is open, and then sees its uncommitted changes;
  // otherwise a read transaction is opened for this call and closed at its end.
  const bool own = !inTxn_;
  std::unique_ptr<Txn> txn;
  if (own) txn = std::make_unique<Txn>(*this, false);
  sqlite3_stmt* st = prepare(sql);
  {
    StmtReset r(st);
    // params[i] goes to "?i+1", the number that the selection compiler wrote for it.
    for (size_t i = 0; i < params.size(); ++i) bind(st, static_cast<int>(i + 1), params[i]);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      snap->rowids.push_back(sqlite3_column_int64(st, 0));
      std::vector<Cell> row;
      row.reserve(columns.size());
      // Result column 0 is the rowid, so the cell for columns[i] is at i + 1.
      for (size_t i = 0; i < columns.size(); ++i) row.push_back(readCell(st, static_cast<int>(i + 1)));
      snap->rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) fail("read rows", rc);
  }
  // The block above has ended, so the statement is reset before the commit and no longer holds the
  // read open.
  if (txn) txn->commit();
  return snap;
}

int64_t Store::findKey(const TableInfo& table, const std::string& keyBlob) {
  // Returns the rowid of the row with this key, or -1. insertRow lets SQLite choose rowids, which
  // come out positive, so -1 cannot be a row. For a resource table keyBlob must have the form that
  // handleKey makes.
  sqlite3_stmt* st = prepare("SELECT rowid FROM " + table.sqlName + " WHERE " +
                             table.columns[static_cast<size_t>(table.keyIndex)].sqlName + "=?1");
  StmtReset r(st);
  sqlite3_bind_blob(st, 1, keyBlob.data(), static_cast<int>(keyBlob.size()), SQLITE_TRANSIENT);
  const int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) return sqlite3_column_int64(st, 0);
  if (rc != SQLITE_DONE) fail("look up key", rc);
  return -1;
}

uint64_t Store::committedVersion() {
  sqlite3_stmt* st = prepare("SELECT value FROM qn_registry_meta WHERE name=?1");
  StmtReset r(st);
  sqlite3_bind_text(st, 1, kMetaCommittedVersion, -1, SQLITE_STATIC);
  const int rc = sqlite3_step(st);
  if (rc == SQLITE_ROW) return static_cast<uint64_t>(sqlite3_column_int64(st, 0));
  if (rc != SQLITE_DONE) fail("read committed version", rc);
  // Nothing has been recorded yet: the version counts as 0.
  return 0;
}

void Store::setCommittedVersion(uint64_t v) {
  // name is the primary key, so REPLACE keeps a single row per name. No transaction is opened
  // here: the write joins the caller's, or commits by itself if there is none.
  sqlite3_stmt* st = prepare("INSERT OR REPLACE INTO qn_registry_meta(name, value) VALUES(?1, ?2)");
  StmtReset r(st);
  sqlite3_bind_text(st, 1, kMetaCommittedVersion, -1, SQLITE_STATIC);
  sqlite3_bind_int64(st, 2, static_cast<int64_t>(v));
  step(st, "write committed version");
}

uint64_t Store::classVersion(const std::string& className) {
  const std::string name = kMetaClassVersionPrefix + className;
  {
    sqlite3_stmt* st = prepare("SELECT value FROM qn_registry_meta WHERE name=?1");
    StmtReset r(st);
    sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    const int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) return static_cast<uint64_t>(sqlite3_column_int64(st, 0));
    if (rc != SQLITE_DONE) fail("read class version", rc);
  }
  // A class without an entry of its own takes the registry-wide version: with 7 committed and no
  // entry, the answer is 7. The block above must end first, because committedVersion uses the same
  // SQL text and therefore the same cached statement.
  return committedVersion();
}

void Store::setClassVersion(const std::string& className, uint64_t v) {
  const std::string name = kMetaClassVersionPrefix + className;
  sqlite3_stmt* st = prepare("INSERT OR REPLACE INTO qn_registry_meta(name, value) VALUES(?1, ?2)");
  StmtReset r(st);
  sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, 2, static_cast<int64_t>(v));
  step(st, "write class version");
}

// ---- values and cells ----

std::string handleKey(const qn_resource_handle& h) {
  // The bare bytes of the handle without a type tag, used for storing, for findKey and for
  // selections alike, so that equal handles are equal blobs.
  std::string s;
  putHandle(s, h);
  return s;
}

SqlParam valueToParam(const ColumnInfo& col, qn_data_type_t type, const qn_value_t& v) {
  // No conversion takes place, not even from a 32-bit to a 64-bit number: the value's type must be
  // exactly that of the column.
  if (type != col.spec.type) {
    badArg("column \"" + col.spec.name + "\" holds " + typeName(col.spec.type) + ", the value is " +
           typeName(type));
  }
  SqlParam p;
  switch (type) {
    case QN_NONE:
      // The 1 only says that the attribute is present; reading checks that it is an integer and
      // ignores the number.
      p.kind = SqlParam::kInt;
      p.i = 1;
      return p;
    case QN_INT32:
      p.kind = SqlParam::kInt;
      p.i = v.i32;
      return p;
    case QN_UINT32:
      p.kind = SqlParam::kInt;
      p.i = v.u32;
      return p;
    case QN_INT64:
      p.kind = SqlParam::kInt;
      p.i = v.i64;
      return p;
    case QN_UINT64:
      p.kind = SqlParam::kInt;
      // Keeps the bits, so values from 2^63 up are stored as negative numbers; cellToBytes casts
      // them back.
      p.i = static_cast<int64_t>(v.u64);
      return p;
    case QN_FLOAT32:
    case QN_FLOAT64: {
      const double d = type == QN_FLOAT32 ? static_cast<double>(v.f32) : v.f64;
      if (std::isnan(d)) {
        // SQLite turns a NaN into NULL: keep its exact bits in a blob instead.
        std::string bits;
        encodeValue(type, v, bits);
        p.kind = SqlParam::kBlob;
        // The encoded form starts with a four-byte type tag, which is cut off. Left are 4 bytes
        // for a QN_FLOAT32 and 8 for a QN_FLOAT64, the widths that cellToBytes demands.
        p.bytes = bits.substr(4);
      } else {
        p.kind = SqlParam::kReal;
        p.d = d;
      }
      return p;
    }
    default:
      break;
  }
  if (v.ptr == nullptr) return p;  // no value
  switch (type) {
    case QN_CHAR_PTR:
      p.kind = SqlParam::kText;
      p.bytes = v.str;
      return p;
    case QN_BINARY_PTR:
      p.kind = SqlParam::kBlob;
      p.bytes.assign(reinterpret_cast<const char*>(v.bin->data), v.bin->length);
      return p;
    case QN_RSRC_HANDLE_PTR:
      p.kind = SqlParam::kBlob;
      p.bytes = handleKey(*v.rh);
      return p;
    default:
      // The remaining types are stored fully encoded, tag included, and cellToBytes checks that
      // tag against the column.
      p.kind = SqlParam::kBlob;
      encodeValue(type, v, p.bytes);
      return p;
  }
}

bool cellToBytes(const ColumnInfo& col, const Cell& cell, std::string& out) {
  const qn_data_type_t t = col.spec.type;
  if (cell.sqlType == SQLITE_NULL) return false;
  // The inverse of valueToParam, but giving the encoded form: type tag first, then the contents.
  // It is built in b and appended at the very end, so out stays unchanged when the cell is NULL or
  // an exception leaves the function.
  std::string b;
  putU32(b, static_cast<uint32_t>(t));
  switch (t) {
    case QN_NONE:
      if (cell.sqlType != SQLITE_INTEGER) corruptCell(col, "not a number");
      break;
    case QN_INT32:
    case QN_UINT32:
      if (cell.sqlType != SQLITE_INTEGER) corruptCell(col, "not a number");
      // SQLite integers have 64 bits, so a 32-bit column could hold more than its type allows.
      // Without this check the cast below would silently drop the upper half.
      if (t == QN_INT32 ? (cell.i < INT32_MIN || cell.i > INT32_MAX) : (cell.i < 0 || cell.i > UINT32_MAX)) {
        corruptCell(col, "number out of range");
      }
      putU32(b, static_cast<uint32_t>(cell.i));
      break;
    case QN_INT64:
    case QN_UINT64:
      if (cell.sqlType != SQLITE_INTEGER) corruptCell(col, "not a number");
      putU64(b, static_cast<uint64_t>(cell.i));
      break;
    case QN_FLOAT32:
    case QN_FLOAT64: {
      const size_t width = t == QN_FLOAT32 ? 4 : 8;
      if (cell.sqlType == SQLITE_BLOB) {
        // A blob in a number column is a NaN saved bit by bit, so its length must be exactly that
        // of the type.
        if (cell.bytes.size() != width) corruptCell(col, "bad number bits");
        b += cell.bytes;
        break;
      }
      double d;
      if (cell.sqlType == SQLITE_FLOAT) {
        d = cell.d;
      } else if (cell.sqlType == SQLITE_INTEGER) {
        d = static_cast<double>(cell.i);  // SQLite may store a whole REAL as an integer
      } else {
        corruptCell(col, "not a number");
      }
      qn_value_t v;
      if (t == QN_FLOAT32) {
        v.f32 = static_cast<float>(d);
      } else {
        v.f64 = d;
      }
      std::string enc;
      encodeValue(t, v, enc);
      // Takes the bytes after encodeValue's own tag, as b has its tag already.
      b += enc.substr(4);
      break;
    }
    case QN_CHAR_PTR:
      if (cell.sqlType != SQLITE_TEXT) corruptCell(col, "not a text");
      // Such a text would be cut short at the NUL once it is used as a C string.
      if (cell.bytes.find('\0') != std::string::npos) corruptCell(col, "text holds a NUL byte");
      // Pointer types have a byte 1 between the tag and the contents. The text "ab" takes 4 + 1 +
      // 4 + 2 = 11 bytes: tag, this byte, length and characters.
      b.push_back('\1');
      putU32(b, static_cast<uint32_t>(cell.bytes.size()));
      b += cell.bytes;
      break;
    case QN_BINARY_PTR:
      if (cell.sqlType != SQLITE_BLOB) corruptCell(col, "not a binary");
      b.push_back('\1');
      putU32(b, static_cast<uint32_t>(cell.bytes.size()));
      b += cell.bytes;
      break;
    case QN_RSRC_HANDLE_PTR:
      if (cell.sqlType != SQLITE_BLOB || cell.bytes.size() != sizeof(qn_resource_handle)) {
        corruptCell(col, "not a resource handle");
      }
      b.push_back('\1');
      b += cell.bytes;
      break;
    default: {
      if (cell.sqlType != SQLITE_BLOB) corruptCell(col, "not an encoded value");
      qn_data_type_t stored;
      size_t used;
      try {
        used = checkEncodedValue(reinterpret_cast<const unsigned char*>(cell.bytes.data()), cell.bytes.size(),
                                 &stored);
      } catch (const RMRegistryError& e) {
        corruptCell(col, e.detail().c_str());
      }
      // The encoded value must have the column's type and fill the cell to its last byte; anything
      // left over counts as damage.
      if (stored != t || used != cell.bytes.size()) corruptCell(col, "encoded value of another type");
      b = cell.bytes;
      break;
    }
  }
  out += b;
  return true;
}

qn_value_t cellToValue(const ColumnInfo& col, const Cell& cell) {
  // Tries the stored cell, then the column's default, then the type's empty value. The result
  // comes from decodeValue or emptyValue; noValueParam releases such values with freeValue, and a
  // caller must do so here too.
  std::string bytes;
  if (!cellToBytes(col, cell, bytes)) {
    if (col.spec.hasDefault) {
      bytes = col.spec.defaultBytes;
    } else {
      return emptyValue(col.spec.type);
    }
  }
  qn_data_type_t t;
  qn_value_t v;
  decodeValue(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &t, &v);
  if (isPointerType(t) && v.ptr == nullptr) {
    // A default that decodes to a null pointer is no value either.
    return emptyValue(col.spec.type);
  }
  return v;
}

SqlParam noValueParam(const ColumnInfo& col) {
  // Gives the value that a NULL column stands for in a selection. It follows the same steps as
  // cellToValue, and the two must stay in line, or a selection would match rows by a value that a
  // read does not show.
  if (col.spec.hasDefault) {
    qn_data_type_t t;
    qn_value_t v;
    decodeValue(reinterpret_cast<const unsigned char*>(col.spec.defaultBytes.data()),
                col.spec.defaultBytes.size(), &t, &v);
    SqlParam p;
    try {
      p = valueToParam(col, t, v);
    } catch (...) {
      // valueToParam may throw and the decoded value is plain C data, so it is freed on both ways
      // out.
      freeValue(t, &v);
      throw;
    }
    freeValue(t, &v);
    // A default holding a null pointer comes back as kNull and is passed over in favour of the
    // empty value.
    if (p.kind != SqlParam::kNull) return p;
  }
  qn_value_t e = emptyValue(col.spec.type);
  SqlParam p;
  try {
    p = valueToParam(col, col.spec.type, e);
  } catch (...) {
    freeValue(col.spec.type, &e);
    throw;
  }
  freeValue(col.spec.type, &e);
  return p;
}

}  // namespace moxa_rmf::regdetail

namespace moxa_rmf::regdetail {

Store::ColumnValues valuesToColumns(const TableInfo& table, const rm_attribute_value* values,
                                    uint32_t count) {
  if (values == nullptr && count > 0) badArg("attribute values missing");
  Store::ColumnValues out;
  // Indexed by attribute id, which is the position in table.columns. The bounds check below must
  // come before seen is read.
  std::vector<bool> seen(table.columns.size(), false);
  for (uint32_t i = 0; i < count; ++i) {
    const rm_attribute_value& v = values[i];
    if (v.rm_attribute_id >= table.columns.size()) {
      badArg("attribute id " + std::to_string(v.rm_attribute_id) + " is not a column of " + table.path);
    }
    if (seen[v.rm_attribute_id]) {
      badArg("attribute \"" + table.columns[v.rm_attribute_id].spec.name + "\" given twice");
    }
    seen[v.rm_attribute_id] = true;
    // Each pair holds the column's index and the value to bind, in the caller's order; attributes
    // not given are simply absent.
    out.emplace_back(static_cast<int>(v.rm_attribute_id),
                     valueToParam(table.columns[v.rm_attribute_id], v.rm_data_type, v.rm_value));
  }
  return out;
}

void Store::insertRow(const TableInfo& table, const ColumnValues& values) {
  std::string sql = "INSERT INTO " + table.sqlName + "(";
  std::string marks;
  // Columns 0 and 2 of table t3 give "INSERT INTO t3(c0, c2) VALUES(?1, ?2)". Columns not named
  // stay NULL and read as their default.
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) {
      sql += ", ";
      marks += ", ";
    }
    sql += table.columns[static_cast<size_t>(values[i].first)].sqlName;
    marks += "?" + std::to_string(i + 1);
  }
  sql += ") VALUES(" + marks + ")";
  // SQL has no empty column list, so a row without values needs this form.
  if (values.empty()) sql = "INSERT INTO " + table.sqlName + " DEFAULT VALUES";
  sqlite3_stmt* st = prepare(sql);
  StmtReset r(st);
  for (size_t i = 0; i < values.size(); ++i) bind(st, static_cast<int>(i + 1), values[i].second);
  // A key that exists already breaks the unique index and arrives here as RM_REG_IO; findKey can
  // tell beforehand.
  step(st, "add row");
}

void Store::updateRow(const TableInfo& table, int64_t rowid, const ColumnValues& values) {
  // An UPDATE without assignments is not valid SQL, and there is nothing to change.
  if (values.empty()) return;
  std::string sql = "UPDATE " + table.sqlName + " SET ";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) sql += ", ";
    sql += table.columns[static_cast<size_t>(values[i].first)].sqlName + "=?" + std::to_string(i + 1);
  }
  // The rowid takes the number after the last value: with two values, "SET c0=?1, c2=?2 WHERE
  // rowid=?3". A rowid that does not exist changes nothing and raises no error.
  sql += " WHERE rowid=?" + std::to_string(values.size() + 1);
  sqlite3_stmt* st = prepare(sql);
  StmtReset r(st);
  for (size_t i = 0; i < values.size(); ++i) bind(st, static_cast<int>(i + 1), values[i].second);
  sqlite3_bind_int64(st, static_cast<int>(values.size() + 1), rowid);
  step(st, "change row");
}

void Store::deleteRow(const TableInfo& table, int64_t rowid) {
  // Deleting a rowid that is not there succeeds without effect.
  sqlite3_stmt* st = prepare("DELETE FROM " + table.sqlName + " WHERE rowid=?1");
  StmtReset r(st);
  sqlite3_bind_int64(st, 1, rowid);
  step(st, "delete row");
}

void Store::clearTable(const TableInfo& table) {
  exec("DELETE FROM " + table.sqlName);
  // A class table must keep its one row, so it is put back empty with rowid 1, where updateRow can
  // find it again. These are two statements: without an open transaction each commits on its own.
  if (table.kind == kClassTable) exec("INSERT INTO " + table.sqlName + "(rowid) VALUES(1)");
}

}  // namespace moxa_rmf::regdetail
