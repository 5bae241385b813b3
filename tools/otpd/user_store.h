// The server's users: one SQLite database file, shared by `enroll`, `serve`, `verify` and `show`.
#pragma once

#include "auth_code.h"
#include "env_info.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

struct sqlite3;

namespace otpd {

constexpr std::size_t kSeedSize = 20;
using Seed = std::array<std::uint8_t, kSeedSize>;

struct UserRecord {
    AuthCodeHash code;
    Seed seed{};
    EnvInfo env_info{};
    std::int64_t enrolled_at = 0;
    std::optional<std::int64_t> registered_at; // set once the authorization code has been used

    UserRecord() = default;
    UserRecord(const UserRecord&) = delete;
    UserRecord& operator=(const UserRecord&) = delete;
    ~UserRecord();
};

enum class Lookup { found, missing, failed };
enum class AddOutcome { added, exists, failed };
enum class BurnOutcome { burned, already_used, failed };

class UserStore {
  public:
    // `create` makes a new database file (mode 0600) when there is none; otherwise the file must
    // exist already.
    static std::unique_ptr<UserStore> open(const std::string& path, bool create,
                                           std::string& error);
    ~UserStore();
    UserStore(const UserStore&) = delete;
    UserStore& operator=(const UserStore&) = delete;

    // `replace` re-enrolls an existing user: new seed, new code, not registered.
    AddOutcome add(const std::string& user, const AuthCodeHash& code, const Seed& seed,
                   const EnvInfo& env_info, std::int64_t now, bool replace);

    Lookup find(const std::string& user, UserRecord& out);

    // Marks the code of `user` used, but only if it is still unused and is still the code whose
    // salt the caller checked, so two racing registrations (or a re-enrollment in between)
    // cannot both hand out a seed.
    BurnOutcome burn(const std::string& user, const AuthCodeHash& checked, std::int64_t now);

    const std::string& last_error() const { return last_error_; }

  private:
    explicit UserStore(sqlite3* db) : db_(db) {}
    bool exec(const char* sql);

    sqlite3* db_;
    std::string last_error_;
};

} // namespace otpd
