// The user database as the commands reach it: the store, opened with its server key (created
// for a new database, checked against the database otherwise, and used to seal the clear seeds
// of an older database on its first open). Every failure is said on stderr, in the words the
// command's users see, so that callers only decide the exit code.
#pragma once

#include "store/server_key.h"
#include "store/user_store.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace otpd {

struct DatabaseOptions {
    std::string path;
    std::optional<std::string> key_file;
};

class Database {
  public:
    // Nothing after saying why not. `create` makes a missing database file and its key.
    static std::unique_ptr<Database> open(const DatabaseOptions& options, bool create);

    UserStore& store() { return *store_; }

    // True when `user` is found; otherwise says that the user is missing or the database failed.
    bool find_user(const std::string& user, StoredUser& out);

    std::optional<Bytes> seal(const std::string& user, const Seed& seed);
    // Says so when the sealed seed does not open under this key.
    bool unseal(const std::string& user, const StoredUser& record, Seed& out);

    // What a decision does with the state it was shown.
    enum class Step { write, keep, abort };
    using Decide = std::function<Step(const StoredUser& record, policy::UserState& next)>;

    // Reads the user, asks `decide`, and writes the state it returns while the record is
    // unchanged; after a concurrent change it reads and decides again. `decide` may run more
    // than once; the last run is the one that counts. Found when a decision stood.
    Lookup decide(const std::string& user, const Decide& decide);

    // A transaction around many decisions (see UserStore); a failure is said on stderr.
    bool begin();

    void report_error() const;

  private:
    Database() = default;
    bool prepare_key(bool create);

    std::string path_;
    KeyLocation key_location_;
    std::unique_ptr<UserStore> store_;
    ServerKey key_;
    bool have_key_ = false;
};

} // namespace otpd
