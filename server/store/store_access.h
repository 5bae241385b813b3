// The user database as the commands and the service reach it: the store, opened with its server
// key (created for a new database, checked against the database otherwise, and used to seal the
// clear seeds of an older database on its first open). Every failure is given in `error` in the
// words the command's users see; the caller prints it.
#pragma once

#include "protocol/log.h"
#include "store/server_key.h"
#include "store/store_health.h"
#include "store/user_store.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace otpd {

struct DatabaseOptions {
    std::string path;
    std::optional<std::string> key_file;
    // Every call to the database answers within this, or fails saying it did not (for SQLite,
    // the time it waits for another process's write lock). The value `serve` and the commands
    // run with is kDefaultDbTimeout (service/serve_config.h); 0 leaves PostgreSQL without a
    // deadline and SQLite with the 5 s it always waited.
    std::chrono::milliseconds timeout{0};
    // Told of calls that ran out of time and of calls answered; may be null.
    std::shared_ptr<StoreHealth> health;
};

class Database {
  public:
    // Nothing, with `error`, when it cannot be used. `create` makes a missing database file and
    // its key. `log` hears of the clear seeds of an older database sealed on this open.
    static std::unique_ptr<Database> open(const DatabaseOptions& options, bool create,
                                          const Log& log, std::string& error);

    UserStore& store() { return *store_; }

    // True when `user` is found; otherwise `error` says that the user is missing or the
    // database failed.
    bool find_user(const std::string& user, StoredUser& out, std::string& error);

    std::optional<Bytes> seal(const std::string& user, const Seed& seed, std::string& error);
    // Enrolls `user` (`replace`: again, see UserStore::add) with a new random seed sealed under
    // this key, the salted hash of `code` and `env_info`, enrolled now. Failed, with `error` in
    // the operator's words, when the random source, the sealing or the database fails.
    AddOutcome enroll(const std::string& user, const std::string& code, const EnvInfo& env_info,
                      bool replace, std::string& error);
    // False when the sealed seed does not open under this key.
    bool unseal(const std::string& user, const StoredUser& record, Seed& out, std::string& error);

    // What a decision does with the state it was shown; `abort` with its `error` set.
    enum class Step { write, keep, abort };
    using Decide =
        std::function<Step(const StoredUser& record, policy::UserState& next, std::string& error)>;

    // Reads the user, asks `decide`, and writes the state it returns while the record is
    // unchanged; after a concurrent change it reads and decides again. `decide` may run more
    // than once; the last run is the one that counts. Found when a decision stood; failed, with
    // `error`, when the database failed or `decide` aborted.
    Lookup decide(const std::string& user, const Decide& decide, std::string& error);

    // A transaction around many decisions (see UserStore).
    bool begin(std::string& error);

  private:
    Database() = default;
    bool prepare_key(bool create, const Log& log, std::string& error);

    std::string path_;
    KeyLocation key_location_;
    std::unique_ptr<UserStore> store_;
    ServerKey key_;
    bool have_key_ = false;
};

// How a failure of the store itself reads to the operator: "database: " and the store's words.
std::string database_error(const std::string& store_error);

// What to do when `path` (or, when it does not exist, its folder) belongs to another user than
// `runner_uid`: root works as the owner (runuser), anyone else is given the file (chown). "" when
// the owner is the runner or nothing can be read of it.
std::string owner_fault(const std::string& path, unsigned runner_uid);

} // namespace otpd
