#include "test_certificate.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace otpd_test {

bool make_certificate(const std::string& cert_path, const std::string& key_path,
                      const std::string& name, long from, long to) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool ok = key != nullptr && cert != nullptr;
    if (ok) {
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), static_cast<long>(std::rand()));
        X509_gmtime_adj(X509_getm_notBefore(cert), from);
        X509_gmtime_adj(X509_getm_notAfter(cert), to);
        X509_set_pubkey(cert, key);
        X509_NAME* subject = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
        X509_set_issuer_name(cert, subject);
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
        X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name,
                                                  "IP:127.0.0.1,IP:::1,DNS:localhost");
        ok = san != nullptr && X509_add_ext(cert, san, -1) == 1 &&
             X509_sign(cert, key, EVP_sha256()) > 0;
        X509_EXTENSION_free(san);
    }
    if (ok) {
        FILE* c = std::fopen((cert_path + ".new").c_str(), "w");
        ok = c != nullptr && PEM_write_X509(c, cert) == 1;
        if (c != nullptr) {
            std::fclose(c);
        }
        int fd = ::open((key_path + ".new").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        FILE* k = fd >= 0 ? fdopen(fd, "w") : nullptr;
        ok = ok && k != nullptr &&
             PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
        if (k != nullptr) {
            std::fclose(k);
        }
        ok = ok && std::rename((cert_path + ".new").c_str(), cert_path.c_str()) == 0 &&
             std::rename((key_path + ".new").c_str(), key_path.c_str()) == 0;
    }
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

} // namespace otpd_test
