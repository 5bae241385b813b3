/*
 * Wraps the user store so that failures to open it, find a user or query it are printed on stderr,
 * leaving callers a null pointer or false to act on.
 */
#include "store_access.h"

#include "text.h"

#include <cstdio>

namespace otpd {

std::unique_ptr<UserStore> open_store(const std::string& path, bool create) {
    std::string error;
    auto store = UserStore::open(path, create, error);
    if (!store) {
        std::fprintf(stderr, "kestro-otpd: %s\n", error.c_str());
    }
    return store;
}

bool find_user(UserStore& store, const std::string& user, UserRecord& out) {
    switch (store.find(user, out)) {
    case Lookup::found:
        return true;
    case Lookup::missing:
        std::fprintf(stderr, "kestro-otpd: no user %s\n", printable(user).c_str());
        return false;
    case Lookup::failed:
        break;
    }
    // Reached only when the lookup itself failed; a missing user has already been reported above.
    report_store_error(store);
    return false;
}

void report_store_error(const UserStore& store) {
    std::fprintf(stderr, "kestro-otpd: database: %s\n", store.last_error().c_str());
}

} // namespace otpd
