#include "otpd_fixture.h"

#include <sqlite3.h>

namespace otpd_test {

std::optional<UserRow> read_user(const std::string& db, const std::string& user) {
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(conn);
        return std::nullopt;
    }
    sqlite3_stmt* stmt = nullptr;
    std::optional<UserRow> row;
    if (sqlite3_prepare_v2(conn,
                           "SELECT seed, env_info, registered_at IS NOT NULL FROM users"
                           " WHERE user = ?",
                           -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(stmt, 1, user.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        auto blob = [&](int col) {
            auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, col));
            return Bytes(data, data + sqlite3_column_bytes(stmt, col));
        };
        row = UserRow{blob(0), blob(1), sqlite3_column_int(stmt, 2) != 0};
    }
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
    return row;
}

} // namespace otpd_test
