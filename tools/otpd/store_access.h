// The user database as the commands reach it: every failure is said on stderr, in the words
// the command's users see, so that callers only decide the exit code.
#pragma once

#include "user_store.h"

#include <memory>
#include <string>

namespace otpd {

// The store at `path` (created when `create` and missing), or nothing after saying why not.
std::unique_ptr<UserStore> open_store(const std::string& path, bool create);

// True when `user` is found; otherwise says that the user is missing or the database failed.
bool find_user(UserStore& store, const std::string& user, UserRecord& out);

// Says what the store's last operation failed on.
void report_store_error(const UserStore& store);

} // namespace otpd
