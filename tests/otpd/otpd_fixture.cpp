#include "otpd_fixture.h"

#include <openssl/evp.h>
#include <sqlite3.h>

#include <fstream>
#include <iterator>

namespace otpd_test {

std::optional<Bytes> unseal_seed(const Bytes& key, const std::string& user, const Bytes& sealed) {
    // version 1 | nonce 12 | cipher 20 | tag 16, the user name authenticated after a fixed label.
    if (key.size() != 32 || sealed.size() != 49 || sealed[0] != 1) {
        return std::nullopt;
    }
    static const char kContext[] = "kestro-otpd seed v1";
    std::string aad(kContext, sizeof kContext);
    aad += user;
    Bytes tag(sealed.begin() + 33, sealed.end());
    Bytes seed(20);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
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

Bytes read_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::optional<UserRow> read_user(const std::string& db, const std::string& user) {
    sqlite3* conn = nullptr;
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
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
