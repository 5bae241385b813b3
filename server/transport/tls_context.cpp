/*
 * Turns a PEM certificate chain and its private key into an OpenSSL server context, or returns
 * null with `error` saying why not. The certificate goes in first and its dates are checked; the
 * key is then read through a descriptor whose mode was checked, parsed from memory and matched
 * against that certificate, so this order must stay. The client-checking loader starts from the
 * finished context and adds the CA file, the names sent to clients and the demand for a
 * certificate.
 */
#include "transport/tls_context.h"

#include <kestro/common/secret.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace otpd {

namespace {

namespace ssl = boost::asio::ssl;

// Forward secrecy and an AEAD for TLS 1.2; TLS 1.3's own suites are all of that already.
constexpr const char* kTls12Ciphers = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

// OpenSSL's reason for the last failure, and its queue emptied.
std::string openssl_reason() {
    unsigned long code = ERR_peek_last_error();
    std::string text = "unknown error";
    if (code != 0) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        // Some codes have no reason text and give null; the general form already written to
        // `buffer` stands in for them.
        text = ERR_reason_error_string(code) ? ERR_reason_error_string(code) : buffer;
    }
    ERR_clear_error();
    return text;
}

// Prints through a memory BIO; "?" is returned when that fails, so the message being built still
// comes out.
std::string time_text(const ASN1_TIME* time) {
    BIO* out = BIO_new(BIO_s_mem());
    if (out == nullptr) {
        return "?";
    }
    std::string text = "?";
    if (ASN1_TIME_print(out, time) == 1) {
        char* data = nullptr;
        // `data` points into the BIO's own memory, so the text is copied before the BIO is freed.
        long size = BIO_get_mem_data(out, &data);
        text.assign(data, static_cast<std::size_t>(size));
    }
    BIO_free(out);
    return text;
}

// The key file's bytes, read from the descriptor whose mode was checked.
bool read_key_file(const std::string& path, kestro::Secret& pem, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        error = "cannot open the TLS key " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Asked of the open descriptor, not the path: the file judged here is the one read below, even
    // if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = "the TLS key " + path + " is not a regular file";
        return false;
    }
    // Any right for others, or writing by the group, refuses the file: 0640 leaves no bit under
    // the mask and passes, 0660 leaves 0020 and 0604 leaves 0004.
    if ((st.st_mode & (S_IRWXO | S_IWGRP)) != 0) {
        ::close(fd);
        char mode[8];
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
        error = "the TLS key " + path + " can be read or changed by other users (mode " + mode +
                "): chmod 600 " + path + " (or 640 to share it with its group)";
        return false;
    }
    char buffer[4096];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            // The message is made before the wipe and the close, since close may change errno.
            error = "cannot read the TLS key " + path + ": " + std::strerror(errno);
            kestro::Wipe(buffer, sizeof buffer);
            ::close(fd);
            return false;
        }
        if (n == 0) {
            break;
        }
        pem.text().append(buffer, static_cast<std::size_t>(n));
    }
    // The stack buffer still holds the last piece of the key.
    kestro::Wipe(buffer, sizeof buffer);
    ::close(fd);
    return true;
}

// No passphrase is asked for: an encrypted key is refused rather than prompted for.
int no_passphrase(char*, int, int, void*) {
    return 0;
}

bool use_key(SSL_CTX* native, const TlsFiles& files, std::string& error) {
    const std::string& path = files.key;
    kestro::Secret pem;
    if (!read_key_file(path, pem, error)) {
        return false;
    }
    // The BIO reads `pem` in place without copying it, so `pem` has to outlive it.
    BIO* in = BIO_new_mem_buf(pem.text().data(), static_cast<int>(pem.text().size()));
    EVP_PKEY* key = in ? PEM_read_bio_PrivateKey(in, nullptr, no_passphrase, nullptr) : nullptr;
    BIO_free(in);
    if (key == nullptr) {
        error = "cannot read the TLS key " + path +
                " (a PEM private key without a passphrase): " + openssl_reason();
        return false;
    }
    X509* cert = SSL_CTX_get0_certificate(native);
    // Compared here first so that a mismatch gets a message naming both files. `cert` is borrowed
    // from the context and is not freed.
    if (cert != nullptr && X509_check_private_key(cert, key) != 1) {
        EVP_PKEY_free(key);
        ERR_clear_error();
        error = "the TLS key " + path + " is not the key of the certificate " + files.cert;
        return false;
    }
    // The context takes its own reference to the key, so ours is released whether or not this
    // succeeds.
    bool ok = SSL_CTX_use_PrivateKey(native, key) == 1;
    EVP_PKEY_free(key);
    if (!ok) {
        error = "cannot use the TLS key " + path + ": " + openssl_reason();
    }
    return ok;
}

} // namespace

std::shared_ptr<ssl::context> load_tls_context(const TlsFiles& files, std::string& error) {
    // Errors left on this thread's queue by earlier OpenSSL calls would otherwise be open to being
    // reported as this load's.
    ERR_clear_error();
    auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
    SSL_CTX* native = context->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_cipher_list(native, kTls12Ciphers) != 1) {
        error = "cannot set up TLS: " + openssl_reason();
        return nullptr;
    }
    SSL_CTX_set_options(native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
    // The certificate file is read with this callback too, so an encrypted block in it does not
    // prompt on the terminal either.
    SSL_CTX_set_default_passwd_cb(native, no_passphrase);
    // Idle connections are many; their read and write buffers are let go between records.
    SSL_CTX_set_mode(native, SSL_MODE_RELEASE_BUFFERS);
    if (SSL_CTX_use_certificate_chain_file(native, files.cert.c_str()) != 1) {
        error = "cannot read the TLS certificate " + files.cert + " (PEM): " + openssl_reason();
        return nullptr;
    }
    X509* cert = SSL_CTX_get0_certificate(native);
    if (cert == nullptr) {
        error = "no certificate in " + files.cert;
        return nullptr;
    }
    // The comparison gives a negative number for a past time, a positive one for a future time and
    // 0 for a time it cannot read; taking 0 as failure here and below refuses unreadable dates as
    // well.
    if (X509_cmp_current_time(X509_get0_notAfter(cert)) <= 0) {
        error = "the TLS certificate " + files.cert + " expired on " +
                time_text(X509_get0_notAfter(cert)) + ": give a current one";
        return nullptr;
    }
    if (X509_cmp_current_time(X509_get0_notBefore(cert)) >= 0) {
        error = "the TLS certificate " + files.cert + " is not valid before " +
                time_text(X509_get0_notBefore(cert)) + ": check the clock or the certificate";
        return nullptr;
    }
    if (!use_key(native, files, error)) {
        return nullptr;
    }
    if (SSL_CTX_check_private_key(native) != 1) {
        ERR_clear_error();
        error = "the TLS key " + files.key + " is not the key of the certificate " + files.cert;
        return nullptr;
    }
    return context;
}

// Whatever load_tls_context refuses is refused here with its message unchanged; the steps after it
// concern only the clients' certificates.
std::shared_ptr<ssl::context> load_client_checking_context(const TlsFiles& files,
                                                           const std::string& ca_file,
                                                           std::string& error) {
    auto context = load_tls_context(files, error);
    if (!context) {
        return nullptr;
    }
    SSL_CTX* native = context->native_handle();
    // These certificates are what a client's chain is verified against; the list of names read
    // next is only sent to clients and decides nothing about who is accepted.
    if (SSL_CTX_load_verify_locations(native, ca_file.c_str(), nullptr) != 1) {
        error = "cannot read the client CA certificates " + ca_file + " (PEM): " + openssl_reason();
        return nullptr;
    }
    // The CAs the clients are told of, so that one holding several certificates picks ours.
    STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca_file.c_str());
    if (names == nullptr) {
        ERR_clear_error();
        error = "no CA certificate in " + ca_file;
        return nullptr;
    }
    // The context owns `names` from here on, so it is not freed in this function.
    SSL_CTX_set_client_CA_list(native, names);
    // SSL_VERIFY_PEER alone would ask for a certificate but let a client without one through; the
    // second flag ends that handshake. The null callback leaves OpenSSL's own verdict in force.
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // A resumed session was checked when it began; without an id context OpenSSL refuses to
    // resume one whose peer was verified.
    static const unsigned char kSessionContext[] = "kestro-otpd radsec";
    // The 1 taken off leaves out the string's closing zero byte. OpenSSL takes at most 32 bytes
    // here, so a longer name would be refused.
    SSL_CTX_set_session_id_context(native, kSessionContext, sizeof kSessionContext - 1);
    return context;
}

} // namespace otpd
