/*
 * Holds the schema and the SQL texts, and prepares each statement on first use into the slot of
 * the caller's Local that its Sql value names. RunControl builds on Prepared for statements that
 * need no binding and return no rows. The slots do not note their connection, so Synchronize must
 * have matched Local to db before either is called.
 */
#include "registry_statements.h"

#include "registry_shared.h"

#include <cstddef>

namespace kestro::platform::posix {

// Tables and roots are made only where missing, so running this again leaves stored keys and
// values alone. With NOCASE in the unique pair, "Abc" and "ABC" cannot both exist under one
// parent.
const char* const kSchema = "CREATE TABLE IF NOT EXISTS keys("
                            " id INTEGER PRIMARY KEY,"
                            " parent INTEGER NOT NULL,"
                            " name TEXT NOT NULL COLLATE NOCASE,"
                            " UNIQUE(parent, name));"
                            "CREATE TABLE IF NOT EXISTS key_values("
                            " key INTEGER NOT NULL,"
                            " name TEXT NOT NULL COLLATE NOCASE,"
                            " type INTEGER NOT NULL,"
                            " data BLOB NOT NULL,"
                            " PRIMARY KEY(key, name)) WITHOUT ROWID;"
                            "INSERT OR IGNORE INTO keys(id, parent, name)"
                            " VALUES(1, 0, 'HKEY_CURRENT_USER');"
                            "INSERT OR IGNORE INTO keys(id, parent, name)"
                            " VALUES(2, 0, 'HKEY_CLASSES_ROOT');"
                            "PRAGMA user_version = 1;";

namespace {

// The order must follow the Sql enum: FindChild is 5 and picks the sixth text. The assertion below
// compares only the counts, so two swapped entries would still build.
constexpr const char* kStatements[] = {
    "BEGIN",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    "SELECT 1 FROM keys WHERE id = ?1",
    "SELECT id FROM keys WHERE parent = ?1 AND name = ?2",
    "INSERT INTO keys(parent, name) VALUES(?1, ?2)",
    "SELECT type, data FROM key_values WHERE key = ?1 AND name = ?2",
    // In parentheses: a literal split over lines reads to Clang like a missing comma.
    ("INSERT INTO key_values(key, name, type, data) VALUES(?1, ?2, ?3, ?4) "
     "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data"),
    "DELETE FROM key_values WHERE key = ?1 AND name = ?2",
    "SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1",
    "DELETE FROM key_values WHERE key = ?1",
    "DELETE FROM keys WHERE id = ?1",
    "SELECT name FROM keys WHERE parent = ?1 ORDER BY name LIMIT 1 OFFSET ?2",
    "SELECT count(*) FROM keys WHERE parent = ?1",
    "SELECT count(*) FROM key_values WHERE key = ?1",
    "SELECT name, type, data FROM key_values WHERE key = ?1",
};
static_assert(sizeof kStatements / sizeof kStatements[0] == static_cast<std::size_t>(Sql::Count));

} // namespace

sqlite3_stmt* Prepared(Local& local, sqlite3* db, Sql which, int& rc) {
    sqlite3_stmt*& st = local.statements[static_cast<int>(which)];
    rc = SQLITE_OK;
    // A failed prepare leaves the slot null, so the next request tries again.
    if (!st)
        rc = sqlite3_prepare_v3(db, kStatements[static_cast<int>(which)], -1,
                                SQLITE_PREPARE_PERSISTENT, &st, nullptr);
    return rc == SQLITE_OK ? st : nullptr;
}

int RunControl(Local& local, sqlite3* db, Sql which) {
    int rc = SQLITE_OK;
    sqlite3_stmt* st = Prepared(local, db, which, rc);
    if (!st)
        return rc;
    // A statement without rows ends in SQLITE_DONE, turned into SQLITE_OK so that callers test for
    // one value. The reset readies it for its next run.
    rc = sqlite3_step(st);
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

} // namespace kestro::platform::posix
