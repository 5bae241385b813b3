// The API token the module presents: read from a file only root can read, so that a user who
// can read the PAM stack's configuration cannot ask the server on the module's behalf.
#pragma once

#include <kestro/common/secret.h>

#include <string>

namespace pam_kestro {

// The first line of `path` into `token`; false, with `error` in words for the system log, when
// the file cannot be read, is not a regular file owned by root, grants any access to its group
// or others, or holds no token. The checks are made on the opened file itself.
bool read_token_file(const std::string& path, kestro::Secret& token, std::string& error);

} // namespace pam_kestro
