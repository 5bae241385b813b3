/*
 * Makes P-256 keys and X.509 certificates with OpenSSL and puts them on disk as PEM files. The
 * public functions differ in the extensions, issuer and lifetime they ask for; each goes through
 * make_issued, which generates a fresh key, fills in and signs the certificate, and hands both to
 * write_pair. A client certificate is signed with a CA read back from its files, so make_ca has to
 * run first. Failure comes back as false, without saying which step failed.
 */
#include "test_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>
#include <utility>

namespace otpd_test {

namespace {

// The certificate and key written beside their paths and renamed over them.
bool write_pair(X509* cert, EVP_PKEY* key, const std::string& cert_path,
                const std::string& key_path) {
    // The renames at the end are reached only when both PEM writes report success; otherwise the
    // pair already at the final paths stays as it was.
    FILE* c = std::fopen((cert_path + ".new").c_str(), "w");
    bool ok = c != nullptr && PEM_write_X509(c, cert) == 1;
    if (c != nullptr) {
        std::fclose(c);
    }
    // fopen cannot set a mode, so open creates the key file as 0600 and the rename carries that
    // mode to the final path. The server refuses a key that others can read.
    int fd = ::open((key_path + ".new").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    FILE* k = fd >= 0 ? fdopen(fd, "w") : nullptr;
    ok = ok && k != nullptr &&
         PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (k != nullptr) {
        std::fclose(k);
    }
    return ok && std::rename((cert_path + ".new").c_str(), cert_path.c_str()) == 0 &&
           std::rename((key_path + ".new").c_str(), key_path.c_str()) == 0;
}

// A certificate for `name` with the extensions given as "NID value" pairs, signed by `issuer`
// (itself when null) with `issuer_key`, valid from `from` to `to` seconds from now (a day).
bool make_issued(const std::string& cert_path, const std::string& key_path, const std::string& name,
                 X509* issuer, EVP_PKEY* issuer_key,
                 std::initializer_list<std::pair<int, const char*>> extensions, long from = -60,
                 long to = 86400) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool ok = key != nullptr && cert != nullptr;
    if (ok) {
        // The version field counts from zero: 2 means X.509 v3, the version that may carry
        // extensions.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::rand()));
        // Both ends are offsets in seconds from now and may be negative: -7200 and -3600 give a
        // certificate that ran out an hour ago.
        X509_gmtime_adj(X509_getm_notBefore(cert), from);
        X509_gmtime_adj(X509_getm_notAfter(cert), to);
        X509_set_pubkey(cert, key);
        X509_NAME* subject = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
        // A self-signed certificate takes its own subject as issuer, so the CN has to be added
        // before this line.
        X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : subject);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
        for (const auto& [nid, value] : extensions) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
            ok = ok && extension != nullptr && X509_add_ext(cert, extension, -1) == 1;
            // X509_add_ext stores a copy, so this one is freed whether or not it was added; a null
            // is accepted.
            X509_EXTENSION_free(extension);
        }
        // Signing comes last because the signature covers the fields and extensions set above.
        // X509_sign returns the signature's size, hence the test for more than 0.
        ok = ok && X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) > 0;
    }
    ok = ok && write_pair(cert, key, cert_path, key_path);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

} // namespace

bool make_ca(const std::string& cert_path, const std::string& key_path, const std::string& name) {
    return make_issued(cert_path, key_path, name, nullptr, nullptr,
                       {{NID_basic_constraints, "critical,CA:TRUE"},
                        {NID_key_usage, "critical,keyCertSign,cRLSign"}});
}

bool make_client_certificate(const std::string& cert_path, const std::string& key_path,
                             const std::string& name, const std::string& ca_cert,
                             const std::string& ca_key) {
    FILE* c = std::fopen(ca_cert.c_str(), "r");
    X509* issuer = c ? PEM_read_X509(c, nullptr, nullptr, nullptr) : nullptr;
    if (c) {
        std::fclose(c);
    }
    FILE* k = std::fopen(ca_key.c_str(), "r");
    EVP_PKEY* issuer_key = k ? PEM_read_PrivateKey(k, nullptr, nullptr, nullptr) : nullptr;
    if (k) {
        std::fclose(k);
    }
    // A CA file that cannot be opened or parsed leaves a null here and stops the call. Passed on,
    // a null issuer would make make_issued produce a self-signed certificate instead.
    bool ok = issuer && issuer_key &&
              make_issued(cert_path, key_path, name, issuer, issuer_key,
                          {{NID_basic_constraints, "CA:FALSE"},
                           {NID_key_usage, "critical,digitalSignature"},
                           {NID_ext_key_usage, "clientAuth"}});
    X509_free(issuer);
    EVP_PKEY_free(issuer_key);
    return ok;
}

bool make_certificate(const std::string& cert_path, const std::string& key_path,
                      const std::string& name, long from, long to) {
    return make_issued(cert_path, key_path, name, nullptr, nullptr,
                       {{NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"}}, from, to);
}

} // namespace otpd_test
