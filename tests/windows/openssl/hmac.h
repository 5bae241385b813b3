// OpenSSL's one-shot HMAC over mbed TLS, for the native agent tests' reference passcode on
// Windows (Debian has no OpenSSL for mingw).
#pragma once

#include <mbedtls/md.h>

#include "openssl/evp.h"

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
