/*
 * Times a fixed two-second loop on a single read-only connection and prints its rate. One
 * statement is prepared up front and rebound each round, so SQL parsing stays out of the figure.
 */
#include "yardstick.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>

namespace otpd_bench {

using Clock = std::chrono::steady_clock;

void print_yardstick(const std::string& db, const std::vector<std::string>& names) {
    sqlite3* conn = nullptr;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_open_v2(db.c_str(), &conn, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(conn, "SELECT sealed_seed FROM users WHERE user = ?", -1, &stmt,
                           nullptr) != SQLITE_OK) {
        std::printf("yardstick: cannot read %s\n", db.c_str());
        // A failed open can still leave a handle that has to be closed.
        sqlite3_close(conn);
        return;
    }
    // The loop takes a remainder by names.size(), so an empty list must leave here.
    if (names.empty()) {
        sqlite3_finalize(stmt);
        sqlite3_close(conn);
        return;
    }
    std::uint64_t rounds = 0;
    unsigned sink = 0;
    auto start = Clock::now();
    auto stop = start + std::chrono::seconds(2);
    while (Clock::now() < stop) {
        // The clock is read once per 256 rounds to keep its cost out of the rate; the overshoot is
        // why the elapsed time is measured again afterwards.
        for (int k = 0; k < 256; ++k, ++rounds) {
            const std::string& name = names[rounds % names.size()];
            sqlite3_bind_text(stmt, 1, name.c_str(), static_cast<int>(name.size()), SQLITE_STATIC);
            if (sqlite3_step(stmt) == SQLITE_ROW) {
                const void* seed = sqlite3_column_blob(stmt, 0);
                int seed_size = sqlite3_column_bytes(stmt, 0);
                // Big-endian low 16 bits of the round: round 258 gives 0, 0, 1, 2.
                std::uint8_t counter[4] = {0, 0, static_cast<std::uint8_t>(rounds >> 8),
                                           static_cast<std::uint8_t>(rounds)};
                std::uint8_t mac[EVP_MAX_MD_SIZE];
                unsigned mac_size = 0;
                // The sealed bytes stand in for the seed: the cost is the same HMAC.
                HMAC(EVP_sha1(), seed, std::min(seed_size, 20), counter, sizeof counter, mac,
                     &mac_size);
                // The last byte's low four bits pick an index from 0 to 15: 0x5a picks mac[10].
                sink += mac[mac[19] & 0x0f];
            }
            // Without the reset, the next bind on this stepped statement would be refused.
            sqlite3_reset(stmt);
        }
    }
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
    std::printf("yardstick: %.0f row reads + HMAC-SHA1 per second on one core (%.2f us each)%s\n",
                static_cast<double>(rounds) / seconds, seconds * 1e6 / static_cast<double>(rounds),
                sink == 1 ? " " : "");
}

} // namespace otpd_bench
