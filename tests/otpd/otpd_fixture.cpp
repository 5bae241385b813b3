#include "otpd_fixture.h"

#include "postgres_server.h"

#include <libpq-fe.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sys/stat.h>

namespace otpd_test {

// Gives nothing for a key or blob of the wrong size, another version byte or a failed tag check.
// The 49 bytes split as version at 0, nonce at 1 to 12, cipher at 13 to 32 and tag at 33 to 48.
std::optional<Bytes> unseal_seed(const Bytes& key, const std::string& user, const Bytes& sealed) {
    // version 1 | nonce 12 | cipher 20 | tag 16, the user name authenticated after a fixed label.
    if (key.size() != 32 || sealed.size() != 49 || sealed[0] != 1) {
        return std::nullopt;
    }
    static const char kContext[] = "kestro-otpd seed v1";
    // sizeof counts the terminating NUL, which thus separates label from name: 20 bytes, then
    // "alice", make 25. Dropping it would make the tag check fail.
    std::string aad(kContext, sizeof kContext);
    aad += user;
    Bytes tag(sealed.begin() + 33, sealed.end());
    Bytes seed(20);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // The order matters: the call with a null output only feeds the authenticated data, which must
    // precede the cipher text, and the tag is compared in the final call, so the seed means
    // nothing until that returns 1.
    bool ok =
        EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), sealed.data() + 1) &&
        EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(aad.data()),
                          static_cast<int>(aad.size())) &&
        EVP_DecryptUpdate(ctx, seed.data(), &len, sealed.data() + 13, 20) &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) &&
        EVP_DecryptFinal_ex(ctx, seed.data() + len, &len) == 1;
    EVP_CIPHER_CTX_free(ctx);
    return ok ? std::optional<Bytes>(seed) : std::nullopt;
}

// A file that can't be opened yields no bytes, which unseal_seed() then refuses as a key.
Bytes read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

namespace {

std::string credential_key() {
    const char* dir = std::getenv("CREDENTIALS_DIRECTORY");
    return dir != nullptr ? std::string(dir) + "/kestro-otpd.key" : "";
}

std::optional<UserRow> read_postgres_user(const std::string& url, const std::string& user) {
    PGconn* conn = PQconnectdb(url.c_str());
    std::optional<UserRow> row;
    const char* values[] = {user.c_str()};
    // The last argument asks for binary results: the blobs arrive as raw bytes and the boolean as
    // one byte, 0 or 1. In text form it would be 't' or 'f', both nonzero.
    PGresult* r = PQexecParams(conn,
                               "SELECT sealed_seed, env_info, registered_at IS NOT NULL"
                               " FROM users WHERE \"user\" = $1",
                               1, nullptr, values, nullptr, nullptr, 1);
    if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1) {
        auto blob = [&](int col) {
            auto* data = reinterpret_cast<const std::uint8_t*>(PQgetvalue(r, 0, col));
            return Bytes(data, data + PQgetlength(r, 0, col));
        };
        auto seed = unseal_seed(read_bytes(credential_key()), user, blob(0));
        if (seed) {
            row = UserRow{*seed, blob(1), *PQgetvalue(r, 0, 2) != 0};
        }
    }
    PQclear(r);
    PQfinish(conn);
    return row;
}

} // namespace

std::string backend_name(const ::testing::TestParamInfo<Backend>& info) {
    return info.param == Backend::sqlite ? "SQLite" : "PostgreSQL";
}

void BackendTest::SetUp() {
    if (GetParam() == Backend::sqlite) {
        return;
    }
    std::string why;
    if (!use_postgresql(dir, db, why)) {
        GTEST_SKIP() << "PostgreSQL tests skipped: " << why;
    }
}

bool use_postgresql(const TempDir& dir, std::string& db, std::string& why) {
    PostgresServer* server = PostgresServer::get(why);
    if (server == nullptr) {
        return false;
    }
    db = server->new_database();
    // The key every command of this test finds, as a service manager would hand it over.
    Bytes key(32);
    RAND_bytes(key.data(), static_cast<int>(key.size()));
    std::string key_path = dir.file("kestro-otpd.key");
    std::ofstream(key_path, std::ios::binary)
        .write(reinterpret_cast<const char*>(key.data()), static_cast<std::streamsize>(key.size()));
    chmod(key_path.c_str(), 0600);
    // Child processes started after this inherit the variable; TearDown() removes it so the next
    // test doesn't see it.
    setenv("CREDENTIALS_DIRECTORY", dir.path().c_str(), 1);
    return true;
}

void BackendTest::TearDown() {
    unsetenv("CREDENTIALS_DIRECTORY");
}

std::optional<UserRow> read_user(const std::string& db, const std::string& user) {
    // Searching back from position 0 can match only at the start, so this is a prefix test; any
    // other string is opened as an SQLite path.
    if (db.rfind("postgresql://", 0) == 0) {
        return read_postgres_user(db, user);
    }
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and it must still be closed.
        sqlite3_close(conn);
        return std::nullopt;
    }
    sqlite3_stmt* stmt = nullptr;
    std::optional<UserRow> row;
    if (sqlite3_prepare_v2(conn,
                           "SELECT sealed_seed, env_info, registered_at IS NOT NULL FROM users"
                           " WHERE user = ?",
                           -1, &stmt, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(stmt, 1, user.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK &&
        sqlite3_step(stmt) == SQLITE_ROW) {
        // Copies the column, since SQLite's pointer dies with the statement.
        auto blob = [&](int col) {
            auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, col));
            return Bytes(data, data + sqlite3_column_bytes(stmt, col));
        };
        auto seed = unseal_seed(read_bytes(db + ".key"), user, blob(0));
        if (seed) {
            row = UserRow{*seed, blob(1), sqlite3_column_int(stmt, 2) != 0};
        }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
    return row;
}

} // namespace otpd_test
