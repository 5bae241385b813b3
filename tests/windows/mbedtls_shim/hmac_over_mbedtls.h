// OpenSSL's one-shot HMAC and the digest name it takes, written here over mbed TLS, for the
// native agent tests' reference passcode on Windows (Debian has no OpenSSL for mingw). Not
// OpenSSL: the tests reach it through tests/support/reference_hmac.h, which takes OpenSSL's own
// in the native build.
#pragma once

#include <mbedtls/md.h>

#include <cstddef>

#define EVP_MAX_MD_SIZE 64

struct EVP_MD {
    mbedtls_md_type_t type;
};

inline const EVP_MD* EVP_sha1() {
    static const EVP_MD sha1{MBEDTLS_MD_SHA1};
    return &sha1;
}

inline unsigned char* HMAC(const EVP_MD* md, const void* key, int keyLength,
                           const unsigned char* data, size_t length, unsigned char* out,
                           unsigned int* outLength) {
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(md->type);
    if (!info || mbedtls_md_hmac(info, static_cast<const unsigned char*>(key),
                                 static_cast<size_t>(keyLength), data, length, out) != 0)
        return nullptr;
    if (outLength)
        *outLength = mbedtls_md_get_size(info);
    return out;
}
