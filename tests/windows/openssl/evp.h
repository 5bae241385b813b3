// The digest names of OpenSSL's EVP interface the native agent tests use, over mbed TLS.
#pragma once

#include <mbedtls/md.h>

#define EVP_MAX_MD_SIZE 64

struct EVP_MD {
    mbedtls_md_type_t type;
};

inline const EVP_MD* EVP_sha1() {
    static const EVP_MD sha1{MBEDTLS_MD_SHA1};
    return &sha1;
}
