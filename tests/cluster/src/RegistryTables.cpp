/*
 * Reads and edits one registry store, the SQLite file <root>/var/qn/registry/<clusterName>.db,
 * through the sqlite3 library. One entry point renders the store as text in a fixed order, so that
 * two stores can be compared as strings; the other replaces a text value wherever a catalogued
 * column holds it and raises the committed version in the same transaction. Both start from the
 * catalogue: id n in qn_registry_tables stands for table t<n>, and position p in
 * qn_registry_columns for its column c<p>. Query results pass through rows() and cell() as tagged
 * strings, whose tag is cut off again where a number goes into SQL.
 */
#include "qn_cluster/RegistryTables.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <vector>

namespace qn_cluster {

namespace {

// Closing a connection rolls back its open transaction, which is how the early returns below drop
// their changes. sqlite3_close refuses while statements are unfinalized, so each Stmt must be
// declared after its Db.
struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Db = std::unique_ptr<sqlite3, DbClose>;
using Stmt = std::unique_ptr<sqlite3_stmt, StmtFinalize>;

// The leading tag keeps the storage classes apart: integer 12 becomes "i12", while the text "12"
// becomes "t3132".
std::string cell(sqlite3_stmt* s, int i) {
  switch (sqlite3_column_type(s, i)) {
    case SQLITE_NULL:
      return "null";
    case SQLITE_INTEGER:
      return "i" + std::to_string(sqlite3_column_int64(s, i));
    case SQLITE_FLOAT: {
      char b[40];
      // Seventeen significant digits tell any two different doubles apart.
      std::snprintf(b, sizeof b, "f%.17g", sqlite3_column_double(s, i));
      return b;
    }
    default: {
      // Text and blobs alike as hex: the bytes are what is compared.
      const auto* p = static_cast<const unsigned char*>(sqlite3_column_blob(s, i));
      const int n = sqlite3_column_bytes(s, i);
      std::string out = sqlite3_column_type(s, i) == SQLITE_TEXT ? "t" : "b";
      char b[3];
      // An empty value may come with a null pointer; n is 0 then, so p is never read and only the
      // tag remains.
      for (int k = 0; k < n; ++k) {
        std::snprintf(b, sizeof b, "%02x", p[k]);
        out += b;
      }
      return out;
    }
  }
}

// Runs `sql` (which names no outside text), one row of cells per result row.
bool rows(sqlite3* db, const std::string& sql, std::vector<std::vector<std::string>>* out,
          std::string* error) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK) {
    *error = sql + ": " + sqlite3_errmsg(db);
    return false;
  }
  Stmt s(raw);
  int rc = 0;
  while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(s.get()); ++i) row.push_back(cell(s.get(), i));
    out->push_back(std::move(row));
  }
  // The loop ends on any code but SQLITE_ROW, and only SQLITE_DONE means the result is complete.
  // After a failure *out may already hold some rows.
  if (rc != SQLITE_DONE) {
    *error = sql + ": " + sqlite3_errmsg(db);
    return false;
  }
  return true;
}

}  // namespace

// Gives a text in the form cell() gives a TEXT value, to look for it in a dump: "ab" becomes
// "t6162", and an empty text just "t".
std::string registryText(const std::string& text) {
  std::string out = "t";
  char b[3];
  // Unsigned, because a negative char would be widened and print as "ffffff.." instead of its own
  // two digits.
  for (unsigned char c : text) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

bool plantRegistryChange(const std::string& root, const std::string& clusterName, const std::string& from,
                         const std::string& to, std::string* error, const std::string& onlyClass) {
  const std::string path = root + "/var/qn/registry/" + clusterName + ".db";
  sqlite3* raw = nullptr;
  // Without SQLITE_OPEN_CREATE a missing store is an error instead of a new empty file.
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
  // Owned before rc is tested, since a failed open usually still hands back a handle that must be
  // closed.
  Db db(raw);
  if (rc != SQLITE_OK) {
    *error = path + ": " + (raw != nullptr ? sqlite3_errmsg(raw) : "cannot open");
    return false;
  }
  sqlite3_busy_timeout(db.get(), 10000);
  std::vector<std::vector<std::string>> cols;
  // IMMEDIATE takes the write lock at once, so no other writer can change the catalogue between
  // reading it and the updates.
  if (sqlite3_exec(db.get(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK ||
      !rows(db.get(), "SELECT table_id, position FROM qn_registry_columns", &cols, error)) {
    // rows() has set its own message, a failed BEGIN has not; this relies on *error being empty on
    // entry.
    if (error->empty()) *error = path + ": " + sqlite3_errmsg(db.get());
    return false;
  }
  int changed = 0;
  // The cells "i4" and "i2" give "UPDATE t4 SET c2 = ?1 WHERE c2 = ?2". The whole cell must equal
  // `from`; a part of it does not match.
  for (const auto& c : cols) {
    // Both parts are "i<n>" cells of the catalogue, no outside text.
    const std::string sql =
        "UPDATE t" + c[0].substr(1) + " SET c" + c[1].substr(1) + " = ?1 WHERE c" + c[1].substr(1) + " = ?2";
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db.get(), sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      *error = sql + ": " + sqlite3_errmsg(db.get());
      return false;
    }
    Stmt s(st);
    sqlite3_bind_text(st, 1, to.data(), static_cast<int>(to.size()), SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 2, from.data(), static_cast<int>(from.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(st) != SQLITE_DONE) {
      *error = sql + ": " + sqlite3_errmsg(db.get());
      return false;
    }
    // Counts cells, not rows: a row that holds `from` in two columns adds two.
    changed += sqlite3_changes(db.get());
  }
  if (changed == 0) {
    *error = path + ": no cell holds \"" + from + "\"";
    return false;
  }
  // onlyClass narrows the version change alone; the replacement above has covered every catalogued
  // column either way.
  if (!onlyClass.empty()) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db.get(), "UPDATE qn_registry_meta SET value = value + 1 WHERE name = ?1", -1, &st,
                           nullptr) != SQLITE_OK) {
      *error = path + ": " + sqlite3_errmsg(db.get());
      return false;
    }
    Stmt s(st);
    const std::string name = "committed_version:" + onlyClass;
    sqlite3_bind_text(st, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    // A class without a version row updates nothing, and the return then abandons the replaced
    // cells too.
    if (sqlite3_step(st) != SQLITE_DONE || sqlite3_changes(db.get()) != 1) {
      *error = path + ": no committed version of class " + onlyClass;
      return false;
    }
    if (sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) {
      *error = path + ": " + sqlite3_errmsg(db.get());
      return false;
    }
    return true;
  }
  // The versions are kept per class ("committed_version:<class>"); a file
  // of before them has the one store-wide row only.
  if (sqlite3_exec(
          db.get(),
          "UPDATE qn_registry_meta SET value = value + 1 WHERE name LIKE 'committed_version:%'; "
          "UPDATE qn_registry_meta SET value = value + 1 WHERE name = 'committed_version' AND NOT EXISTS "
          "(SELECT 1 FROM qn_registry_meta WHERE name LIKE 'committed_version:%'); COMMIT",
          nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = path + ": " + sqlite3_errmsg(db.get());
    // sqlite3_exec stops at the first statement that fails, so COMMIT is not reached after a
    // failed update.
    return false;
  }
  return true;
}

// Writes the meta lines first, then one block per table with its columns and rows. Table ids and
// column positions stay out of the text, so stores that number them differently can still compare
// equal. *out is set only on success.
bool registryTables(const std::string& root, const std::string& clusterName, std::string* out,
                    std::string* error) {
  const std::string path = root + "/var/qn/registry/" + clusterName + ".db";
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  Db db(raw);
  if (rc != SQLITE_OK) {
    *error = path + ": " + (raw != nullptr ? sqlite3_errmsg(raw) : "cannot open");
    return false;
  }
  sqlite3_busy_timeout(db.get(), 10000);
  // One read transaction around all the queries, so a commit by another connection cannot fall
  // between the catalogue and the data.
  if (sqlite3_exec(db.get(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    *error = path + ": " + sqlite3_errmsg(db.get());
    return false;
  }
  std::vector<std::vector<std::string>> meta;
  std::vector<std::vector<std::string>> tables;
  if (!rows(db.get(), "SELECT name, value FROM qn_registry_meta ORDER BY name", &meta, error)) return false;
  if (!rows(db.get(), "SELECT id, path FROM qn_registry_tables", &tables, error)) return false;
  std::string text;
  for (const auto& m : meta) text += "meta " + m[0] + " " + m[1] + "\n";
  std::map<std::string, std::string> byPath;
  for (const auto& t : tables) {
    const std::string id = t[0].substr(1);  // "i<n>"
    std::vector<std::vector<std::string>> cols;
    if (!rows(db.get(),
              "SELECT name, position FROM qn_registry_columns WHERE table_id = " + id + " ORDER BY name",
              &cols, error)) {
      return false;
    }
    std::string select = "SELECT ";
    std::string header;
    // Columns go by name, not position: if the sorted names have positions 3 and 1, the query is
    // "SELECT c3, c1" and the header keeps that same order.
    for (std::size_t i = 0; i < cols.size(); ++i) {
      select += (i ? ", c" : "c") + cols[i][1].substr(1);
      header += " " + cols[i][0];
    }
    // A table without columns still needs a valid query; the constant gives one " row i1" line per
    // row, so the row count shows.
    if (cols.empty()) select += "1";
    std::vector<std::vector<std::string>> data;
    if (!rows(db.get(), select + " FROM t" + id, &data, error)) return false;
    std::vector<std::string> lines;
    for (const auto& r : data) {
      std::string line;
      for (const auto& c : r) line += " " + c;
      lines.push_back(line);
    }
    // The query has no ORDER BY, so the rendered lines are sorted here; equal rows stay as
    // repeated lines.
    std::sort(lines.begin(), lines.end());
    std::string& block = byPath[t[1]];
    block = "table " + t[1] + " columns" + header + "\n";
    for (const auto& l : lines) block += " row" + l + "\n";
  }
  for (const auto& [p, block] : byPath) text += block;
  sqlite3_exec(db.get(), "COMMIT", nullptr, nullptr, nullptr);
  *out = std::move(text);
  return true;
}

}  // namespace qn_cluster
