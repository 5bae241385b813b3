#include "store/store_access.h"

#include "protocol/text.h"

#include <openssl/crypto.h>

#include <cstdio>
#include <sys/stat.h>

namespace otpd {

namespace {

// Concurrent changes to one user are rare and short; a decision that keeps losing means
// something else is wrong.
constexpr int kDecideAttempts = 16;

void say(const std::string& message) {
    std::fprintf(stderr, "kestro-otpd: %s\n", message.c_str());
}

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

std::unique_ptr<Database> Database::open(const DatabaseOptions& options, bool create) {
    std::string error;
    std::unique_ptr<Database> db(new Database());
    db->path_ = display_name(options.path);
    const bool shared = is_postgres_url(options.path);
    // A shared database has no folder to keep its key beside; the key stays on each server.
    if (shared && !options.key_file && !key_location(options.path, std::nullopt).credential) {
        say("a PostgreSQL database needs --key-file FILE (or the systemd credential "
            "kestro-otpd.key) for the key sealing its seeds");
        return nullptr;
    }
    db->store_ = shared ? open_postgres_store(options.path, error)
                        : open_sqlite_store(options.path, create, error);
    if (!db->store_) {
        say(error);
        return nullptr;
    }
    db->key_location_ = key_location(options.path, options.key_file);
    if (!db->prepare_key(create)) {
        return nullptr;
    }
    return db;
}

bool Database::prepare_key(bool create) {
    Bytes check;
    std::string error;
    switch (store_->key_check(check)) {
    case Lookup::failed:
        report_error();
        return false;
    case Lookup::found:
        if (!read_server_key(key_location_, key_, error)) {
            say(error + " (the seeds of " + path_ +
                " are sealed under it; the database alone gives none)");
            return false;
        }
        if (Bytes mine = key_check_value(key_);
            mine.size() != check.size() ||
            CRYPTO_memcmp(mine.data(), check.data(), check.size()) != 0) {
            say("the key file " + key_location_.path + " is not the key of " + path_);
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
    bool ok = exists(key_location_.path) ? read_server_key(key_location_, key_, error)
                                         : create_server_key(key_location_, key_, error);
    if (!ok) {
        say(error);
        return false;
    }
    have_key_ = true;
    Bytes mine = key_check_value(key_);
    if (migrate) {
        if (!store_->seal_clear_seeds(
                [this](const std::string& user, const Seed& seed) {
                    return seal_seed(key_, user, seed);
                },
                mine)) {
            say("cannot seal the seeds of " + path_ + ": " + store_->last_error());
            return false;
        }
        std::fprintf(stderr, "kestro-otpd: sealed the seeds of %s under the key file %s\n",
                     path_.c_str(), key_location_.path.c_str());
        return true;
    }
    if (!store_->set_key_check(mine)) {
        report_error();
        return false;
    }
    // A racing first enrollment may have recorded its own key first.
    return prepare_key(false);
}

bool Database::find_user(const std::string& user, StoredUser& out) {
    switch (store_->find(user, out)) {
    case Lookup::found:
        return true;
    case Lookup::missing:
        say("no user " + printable(user));
        return false;
    case Lookup::failed:
        break;
    }
    report_error();
    return false;
}

std::optional<Bytes> Database::seal(const std::string& user, const Seed& seed) {
    if (!have_key_) {
        say("no server key for " + path_);
        return std::nullopt;
    }
    auto sealed = seal_seed(key_, user, seed);
    if (!sealed) {
        say("cannot seal the seed");
    }
    return sealed;
}

bool Database::unseal(const std::string& user, const StoredUser& record, Seed& out) {
    if (!have_key_ || !unseal_seed(key_, user, record.sealed_seed, out)) {
        say("the seed of " + printable(user) + " does not open under the key file " +
            key_location_.path);
        return false;
    }
    return true;
}

Lookup Database::decide(const std::string& user, const Decide& decide) {
    for (int attempt = 0; attempt < kDecideAttempts; ++attempt) {
        StoredUser record;
        Lookup found = store_->find(user, record);
        if (found != Lookup::found) {
            if (found == Lookup::failed) {
                report_error();
            }
            return found;
        }
        policy::UserState next = record.state;
        switch (decide(record, next)) {
        case Step::abort:
            return Lookup::failed;
        case Step::keep:
            return Lookup::found;
        case Step::write:
            break;
        }
        switch (store_->update_state(user, record.version, next)) {
        case UpdateOutcome::updated:
            return Lookup::found;
        case UpdateOutcome::changed:
            continue;
        case UpdateOutcome::failed:
            report_error();
            return Lookup::failed;
        }
    }
    say("database: the record of " + printable(user) + " keeps changing");
    return Lookup::failed;
}

bool Database::begin() {
    if (!store_->begin()) {
        report_error();
        return false;
    }
    return true;
}

void Database::report_error() const {
    say("database: " + store_->last_error());
}

} // namespace otpd
