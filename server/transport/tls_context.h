// The API's TLS: a server context from a PEM certificate chain and its key, checked before it
// is used, so that `serve` refuses to start (and SIGHUP keeps the context in use) rather than
// serve a certificate no client would take.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

namespace otpd {

struct TlsFiles {
    std::string cert; // PEM: the server's certificate, then any intermediates
    std::string key;  // PEM: its private key, unencrypted
    bool on() const { return !cert.empty(); }
};

// TLS 1.2 and 1.3 only, forward-secret AEAD suites for 1.2, no renegotiation. Refused, with
// `error`: a key file that users other than its owner and group can read or that its group
// can change, a file that cannot be read, a key that is not the certificate's, a certificate
// outside its validity period.
std::shared_ptr<boost::asio::ssl::context> load_tls_context(const TlsFiles& files,
                                                            std::string& error);

// The same, for a port whose clients must show a certificate (RADIUS over TLS): a peer is taken
// only with a certificate for client use that chains to one in `ca_file` (PEM), within its
// validity. Refused, with `error`, as above and for a CA file that holds no certificate.
std::shared_ptr<boost::asio::ssl::context>
load_client_checking_context(const TlsFiles& files, const std::string& ca_file, std::string& error);

} // namespace otpd
