// AES-128-CBC from OpenSSL: the second implementation the token's cipher is checked against.
#pragma once

#include <cstddef>
#include <vector>

#include <openssl/evp.h>

namespace kestro::fuzz {

// Decrypts len bytes; padded removes and checks PKCS #7 padding. False when OpenSSL refuses
// (a bad length, or bad padding); out then holds what OpenSSL wrote before refusing.
inline bool OpenSslCbc(bool encrypt, bool padded, const unsigned char key[16],
                       const unsigned char iv[16], const unsigned char* in, std::size_t len,
                       std::vector<unsigned char>& out) {
    out.assign(len + 16, 0);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0;
    int n2 = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, padded ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n1, in, static_cast<int>(len)) == 1;
    if (ok)
        ok = EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<std::size_t>(n1) + (ok ? static_cast<std::size_t>(n2) : 0));
    return ok;
}

} // namespace kestro::fuzz
