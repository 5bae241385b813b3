/*
 * Converts between hex and bytes, draws seeded random bytes, and computes SHA-1, HMAC-SHA1 and
 * AES-128-CBC through OpenSSL, so that tests have a second result to compare with. The helpers
 * share no state; only a RandomBytes object carries something from one call to the next. Failures
 * surface differently: from_hex throws, the digest and HMAC helpers record a gtest expectation,
 * and padded decryption returns nullopt.
 */
#include "crypto_test_support.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace kestro::test {

Bytes from_hex(const std::string& hex) {
    if (hex.size() % 2 != 0) {
        throw std::invalid_argument("odd hex length");
    }
    Bytes out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); i++) {
        // Two digits make one byte, so "0aff" becomes {0x0a, 0xff}; an empty string gives an empty
        // vector.
        out[i] = static_cast<uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    return out;
}

std::string to_hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

Bytes RandomBytes::bytes(size_t n) {
    Bytes b(n);
    for (auto& x : b) {
        // Keeps the low 8 bits of one draw per byte, so the result depends on every earlier call
        // on the same object, below() included.
        x = static_cast<uint8_t>(gen_());
    }
    return b;
}

Bytes openssl_sha1(const Bytes& in) {
    Bytes d(20);
    unsigned n = 0;
    EXPECT_EQ(EVP_Digest(in.data(), in.size(), d.data(), &n, EVP_sha1(), nullptr), 1);
    return d;
}

Bytes openssl_hmac_sha1(const Bytes& key, const Bytes& msg) {
    Bytes mac(20);
    unsigned n = 0;
    // OpenSSL refuses a null key pointer even for an empty key.
    static const uint8_t empty = 0;
    EXPECT_NE(HMAC(EVP_sha1(), key.empty() ? &empty : key.data(), static_cast<int>(key.size()),
                   msg.data(), msg.size(), mac.data(), &n),
              nullptr);
    return mac;
}

Bytes openssl_aes_cbc_encrypt(const Bytes& key, const Bytes& iv, const Bytes& plain) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Padding adds 1 to 16 bytes, hence the spare block: 16 bytes of input give 32, and 20 also
    // give 32. The final resize trims to what was written.
    Bytes out(plain.size() + 16);
    int n1 = 0, n2 = 0;
    EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
    EVP_EncryptUpdate(ctx, out.data(), &n1, plain.data(), static_cast<int>(plain.size()));
    EVP_EncryptFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

std::optional<Bytes> openssl_aes_cbc_decrypt(const Bytes& key, const Bytes& iv, const Bytes& ct) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(ct.size() + 16);
    int n1 = 0, n2 = 0;
    EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
    int ok = EVP_DecryptUpdate(ctx, out.data(), &n1, ct.data(), static_cast<int>(ct.size()));
    // The padding is checked here, after the last block is decrypted; a failed update skips this
    // step.
    ok = ok && EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        return std::nullopt;
    }
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

Bytes openssl_aes_cbc_raw(const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(data.size() + 16);
    int n1 = 0, n2 = 0;
    EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
    // With padding left on, encryption would append a block and decryption would check and strip
    // the last one.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_CipherUpdate(ctx, out.data(), &n1, data.data(), static_cast<int>(data.size()));
    EVP_CipherFinal_ex(ctx, out.data() + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    out.resize(static_cast<size_t>(n1 + n2));
    return out;
}

std::filesystem::path testdata_dir() {
    return KESTRO_TESTDATA_DIR;
}

} // namespace kestro::test
