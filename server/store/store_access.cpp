/*
 * Opens the user database together with the key that seals its seeds, and runs enrollment,
 * unsealing and state changes on top of the store. Opening goes in a fixed order: check the
 * options, open a SQLite or PostgreSQL store, work out where the key lives, then load, create or
 * verify that key. The key may still be absent after a successful open, and sealing and unsealing
 * then fail with an error. Store calls report an outcome plus a text, which is turned here into
 * the words the operator reads.
 */
#include "store/store_access.h"

#include "protocol/text.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <ctime>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace otpd {

namespace {

// Concurrent changes to one user are rare and short; a decision that keeps losing means
// something else is wrong.
constexpr int kDecideAttempts = 16;

// How messages name the database: a connection URL without its user, password and options.
std::string display_name(const std::string& db) {
    if (!is_postgres_url(db)) {
        return db;
    }
    std::size_t scheme = db.find("://") + 3;
    std::size_t end = db.find_first_of("?#", scheme);
    std::string rest =
        db.substr(scheme, end == std::string::npos ? std::string::npos : end - scheme);
    std::size_t slash = rest.find('/');
    if (std::size_t at = rest.rfind('@', slash); at != std::string::npos) {
        rest = rest.substr(at + 1);
    }
    return db.substr(0, scheme) + rest;
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

} // namespace

std::unique_ptr<Database> Database::open(const DatabaseOptions& options, bool create,
                                         const Log& log, std::string& error) {
    std::unique_ptr<Database> db(new Database());
    // Kept for messages; the store and the key location are given options.path itself.
    db->path_ = display_name(options.path);
    const bool shared = is_postgres_url(options.path);
    // A shared database has no folder to keep its key beside; the key stays on each server.
    if (shared && !options.key_file && !key_location(options.path, std::nullopt).credential) {
        error = "a PostgreSQL database needs --key-file FILE (or the systemd credential "
                "kestro-otpd.key) for the key sealing its seeds";
        return nullptr;
    }
    // Files another user made (root enrolling into the service's folder) fail with SQLite's
    // "unable to open database file", which names neither the file nor its owner.
    auto add_owner_fault = [&](const std::vector<std::string>& paths) {
        // Stops at the first fault, so the message names one file and one remedy.
        for (const auto& path : paths) {
            if (std::string fault = owner_fault(path, ::geteuid()); !fault.empty()) {
                error += "; " + fault;
                return;
            }
        }
    };
    db->store_ =
        shared ? open_postgres_store(options.path, options.timeout, options.health, error)
               : open_sqlite_store(options.path, create, options.timeout, options.health, error);
    if (!db->store_) {
        if (!shared) {
            // SQLite keeps these side files next to the database, and one of them can belong to
            // another user even when the database does not. For one that does not exist,
            // owner_fault looks at the folder instead.
            add_owner_fault({options.path, options.path + "-journal", options.path + "-wal",
                             options.path + "-shm"});
        }
        return nullptr;
    }
    db->key_location_ = key_location(options.path, options.key_file);
    // Needs store_ and key_location_ to be set already: it asks the store for the recorded check
    // value and then reads or creates the key at that location.
    if (!db->prepare_key(create, log, error)) {
        if (!db->key_location_.credential) {
            add_owner_fault({db->key_location_.path});
        }
        return nullptr;
    }
    return db;
}

// The check value recorded in the database decides the path. If there is one, the key must exist
// and match it; if there is none, a key is set up when seeds need sealing or `create` asks for it.
// True does not by itself mean that a key is loaded: have_key_ tells that.
bool Database::prepare_key(bool create, const Log& log, std::string& error) {
    Bytes check;
    std::string why;
    switch (store_->key_check(check, why)) {
    case Lookup::failed:
        error = database_error(why);
        return false;
    case Lookup::found:
        if (!read_server_key(key_location_, key_, why)) {
            error = why + " (the seeds of " + path_ +
                    " are sealed under it; the database alone gives none)";
            return false;
        }
        if (Bytes mine = key_check_value(key_);
            mine.size() != check.size() ||
            CRYPTO_memcmp(mine.data(), check.data(), check.size()) != 0) {
            error = "the key file " + key_location_.path + " is not the key of " + path_;
            return false;
        }
        have_key_ = true;
        return true;
    case Lookup::missing:
        break;
    }
    bool migrate = store_->has_clear_seeds();
    if (!create && !migrate) {
        // Nothing is sealed yet, so nothing needs a key until the first enrollment.
        return true;
    }
    // A key file already in place is reused rather than replaced, since other seeds may be sealed
    // under it.
    bool ok = exists(key_location_.path) ? read_server_key(key_location_, key_, error)
                                         : create_server_key(key_location_, key_, error);
    if (!ok) {
        return false;
    }
    have_key_ = true;
    Bytes mine = key_check_value(key_);
    if (migrate) {
        // The check value goes to the store in the same call as the sealing function, so this path
        // returns without set_key_check.
        if (!store_->seal_clear_seeds(
                [this](const std::string& user, const Seed& seed) {
                    return seal_seed(key_, user, seed);
                },
                mine, why)) {
            error = "cannot seal the seeds of " + path_ + ": " + why;
            return false;
        }
        log(Severity::notice,
            "sealed the seeds of " + path_ + " under the key file " + key_location_.path);
        return true;
    }
    // After this the function runs again with `create` false, which reads the recorded value back.
    // If another process recorded a different key, the comparison above fails here instead of
    // seeds being sealed under a key the database does not know.
    if (!store_->set_key_check(mine, why)) {
        error = database_error(why);
        return false;
    }
    // A racing first enrollment may have recorded its own key first.
    return prepare_key(false, log, error);
}

bool Database::find_user(const std::string& user, StoredUser& out, std::string& error) {
    std::string why;
    switch (store_->find(user, out, why)) {
    case Lookup::found:
        return true;
    case Lookup::missing:
        error = "no user " + printable(user);
        return false;
    case Lookup::failed:
        break;
    }
    error = database_error(why);
    return false;
}

std::optional<Bytes> Database::seal(const std::string& user, const Seed& seed, std::string& error) {
    // Happens after an open without `create` on a database that had no check value and no clear
    // seeds.
    if (!have_key_) {
        error = "no server key for " + path_;
        return std::nullopt;
    }
    auto sealed = seal_seed(key_, user, seed);
    if (!sealed) {
        error = "cannot seal the seed";
    }
    return sealed;
}

AddOutcome Database::enroll(const std::string& user, const std::string& code,
                            const EnvInfo& env_info, bool replace, std::string& error) {
    NewUser fresh;
    fresh.user = user;
    fresh.env_info = env_info;
    fresh.enrolled_at = static_cast<std::int64_t>(std::time(nullptr));
    Seed seed;
    // RAND_bytes returns 1 on success; any other result must stop the enrollment, or the seed
    // would not be random.
    if (!hash_auth_code(code, fresh.code) ||
        RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
        error = "the random source failed";
        return AddOutcome::failed;
    }
    std::optional<Bytes> sealed = seal(user, seed, error);
    // Cleared before the result is looked at, so the plain seed is wiped whether or not sealing
    // worked.
    seed.Clear();
    if (!sealed) {
        return AddOutcome::failed;
    }
    fresh.sealed_seed = std::move(*sealed);
    AddOutcome added = store_->add(fresh, replace, error);
    if (added == AddOutcome::failed) {
        error = database_error(error);
    }
    return added;
}

bool Database::unseal(const std::string& user, const StoredUser& record, Seed& out,
                      std::string& error) {
    // The user name goes into unsealing just as it went into sealing, so both calls must be given
    // the same name.
    if (!have_key_ || !unseal_seed(key_, user, record.sealed_seed, out)) {
        error = "the seed of " + printable(user) + " does not open under the key file " +
                key_location_.path;
        return false;
    }
    return true;
}

// Optimistic update without holding a lock: if a record is read at version 7 and someone else
// changes it before the write, the store answers `changed` and the loop reads and decides afresh.
// A missing user is returned as such, with `error` left untouched.
Lookup Database::decide(const std::string& user, const Decide& decide, std::string& error) {
    std::string why;
    for (int attempt = 0; attempt < kDecideAttempts; ++attempt) {
        StoredUser record;
        Lookup found = store_->find(user, record, why);
        if (found != Lookup::found) {
            if (found == Lookup::failed) {
                error = database_error(why);
            }
            return found;
        }
        // Starts as a copy of the stored state, so `decide` needs to set just what changes.
        policy::UserState next = record.state;
        switch (decide(record, next, error)) {
        case Step::abort:
            return Lookup::failed;
        case Step::keep:
            return Lookup::found;
        case Step::write:
            break;
        }
        switch (store_->update_state(user, record.version, next, why)) {
        case UpdateOutcome::updated:
            return Lookup::found;
        case UpdateOutcome::changed:
            // Continues the for loop, not the switch; after kDecideAttempts lost rounds the error
            // below is given.
            continue;
        case UpdateOutcome::failed:
            error = database_error(why);
            return Lookup::failed;
        }
    }
    error = database_error("the record of " + printable(user) + " keeps changing");
    return Lookup::failed;
}

bool Database::begin(std::string& error) {
    std::string why;
    if (!store_->begin(why)) {
        error = database_error(why);
        return false;
    }
    return true;
}

std::string database_error(const std::string& store_error) {
    return "database: " + store_error;
}

std::string owner_fault(const std::string& path, unsigned runner_uid) {
    struct stat st {};
    std::string named = path;
    if (::stat(path.c_str(), &st) != 0) {
        std::size_t slash = path.rfind('/');
        // "otp.db" gives ".", "/otp.db" gives "/", and "/srv/otp/otp.db" gives "/srv/otp".
        named = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
        if (::stat(named.c_str(), &st) != 0) {
            return "";
        }
    }
    if (st.st_uid == runner_uid) {
        return "";
    }
    // The name is copied into a string at once because getpwuid may reuse its buffer on the next
    // call, and two names are looked up. A uid without an account is shown as its number.
    auto name_of = [](unsigned uid) {
        const struct passwd* entry = ::getpwuid(uid);
        return entry != nullptr ? std::string(entry->pw_name) : std::to_string(uid);
    };
    const std::string owner = name_of(st.st_uid);
    const std::string runner = name_of(runner_uid);
    std::string fault =
        named + " belongs to " + owner + ", not to " + runner + " who runs this command: ";
    // Root can open anything, so its failure is no permission; what it writes into another
    // user's folder, though, that user then cannot open.
    if (runner_uid == 0) {
        return fault + "run it as the owner (runuser -u " + owner + " -- kestro-otpd ...)";
    }
    // The colon after the name in the chown command, with no group following, also sets the group
    // to that user's login group.
    return fault + "give it to " + runner + " (chown " + runner + ": " + named +
           "), or run the command as " + owner;
}

} // namespace otpd
