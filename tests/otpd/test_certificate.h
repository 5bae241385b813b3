// A certificate and key for the server's TLS, made with OpenSSL for a test or a bench run.
#pragma once

#include <string>

namespace otpd_test {

// A self-signed P-256 certificate for 127.0.0.1, ::1 and localhost with `name` as its CN,
// valid from `from` to `to` seconds away from now, and its key (0600). Written beside the files
// and renamed over them, as an operator's tooling would, so a reader never sees half a file.
bool make_certificate(const std::string& cert_path, const std::string& key_path,
                      const std::string& name, long from, long to);

} // namespace otpd_test
