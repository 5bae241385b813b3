// A certificate and key for the server's TLS, made with OpenSSL for a test or a bench run.
#pragma once

#include <string>

namespace otpd_test {

// A self-signed P-256 certificate for 127.0.0.1, ::1 and localhost with `name` as its CN,
// valid from `from` to `to` seconds away from now, and its key (0600). Written beside the files
// and renamed over them, as an operator's tooling would, so a reader never sees half a file.
bool make_certificate(const std::string& cert_path, const std::string& key_path,
                      const std::string& name, long from, long to);

// A CA of its own (basicConstraints CA:TRUE, certificate and CRL signing) named `name`, valid
// for a day, and its key (0600).
bool make_ca(const std::string& cert_path, const std::string& key_path, const std::string& name);

// A client certificate (extendedKeyUsage clientAuth) with `name` as its CN, valid for a day,
// signed by the CA whose PEM certificate and key are given, and its key (0600).
bool make_client_certificate(const std::string& cert_path, const std::string& key_path,
                             const std::string& name, const std::string& ca_cert,
                             const std::string& ca_key);

} // namespace otpd_test
