// The crypto tests' helpers for the Windows build, with mbed TLS (cross-built for Windows) as
// the second implementation where the native build uses OpenSSL, which Debian does not build
// for mingw. Same interface, same meaning: the tests themselves are the native ones.
#include "crypto_test_support.h"

#include <mbedtls/aes.h>
#include <mbedtls/md.h>
#include <mbedtls/sha1.h>

#include <cstring>
#include <stdexcept>

namespace kestro::test {

Bytes from_hex(const std::string& hex) {
    if (hex.size() % 2 != 0) {
        throw std::invalid_argument("odd hex length");
    }
    Bytes out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); i++) {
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
        x = static_cast<uint8_t>(gen_());
    }
    return b;
}

Bytes openssl_sha1(const Bytes& in) {
    Bytes d(20);
    EXPECT_EQ(mbedtls_sha1_ret(in.data(), in.size(), d.data()), 0);
    return d;
}

Bytes openssl_hmac_sha1(const Bytes& key, const Bytes& msg) {
    Bytes mac(20);
    EXPECT_EQ(mbedtls_md_hmac(mbedtls_md_info_from_type(MBEDTLS_MD_SHA1), key.data(), key.size(),
                              msg.data(), msg.size(), mac.data()),
              0);
    return mac;
}

namespace {

// CBC over whole blocks; the padding is done (or checked) by the callers below.
Bytes cbc(const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt) {
    Bytes out(data.size());
    if (data.empty())
        return out;
    mbedtls_aes_context ctx;
    mbedtls_aes_init(&ctx);
    unsigned char chain[16];
    std::memcpy(chain, iv.data(), 16);
    if (encrypt)
        EXPECT_EQ(mbedtls_aes_setkey_enc(&ctx, key.data(), 128), 0);
    else
        EXPECT_EQ(mbedtls_aes_setkey_dec(&ctx, key.data(), 128), 0);
    EXPECT_EQ(mbedtls_aes_crypt_cbc(&ctx, encrypt ? MBEDTLS_AES_ENCRYPT : MBEDTLS_AES_DECRYPT,
                                    data.size(), chain, data.data(), out.data()),
              0);
    mbedtls_aes_free(&ctx);
    return out;
}

} // namespace

Bytes openssl_aes_cbc_encrypt(const Bytes& key, const Bytes& iv, const Bytes& plain) {
    Bytes padded = plain;
    const size_t pad = 16 - plain.size() % 16;
    padded.insert(padded.end(), pad, static_cast<uint8_t>(pad));
    return cbc(key, iv, padded, true);
}

std::optional<Bytes> openssl_aes_cbc_decrypt(const Bytes& key, const Bytes& iv, const Bytes& ct) {
    if (ct.empty() || ct.size() % 16 != 0)
        return std::nullopt;
    Bytes plain = cbc(key, iv, ct, false);
    const uint8_t pad = plain.back();
    if (pad == 0 || pad > 16)
        return std::nullopt;
    for (size_t i = plain.size() - pad; i < plain.size(); i++)
        if (plain[i] != pad)
            return std::nullopt;
    plain.resize(plain.size() - pad);
    return plain;
}

Bytes openssl_aes_cbc_raw(const Bytes& key, const Bytes& iv, const Bytes& data, bool encrypt) {
    // Like the one-shot cipher without padding, a partial last block gives nothing for it.
    return cbc(key, iv, Bytes(data.begin(), data.begin() + (data.size() / 16) * 16), encrypt);
}

std::filesystem::path testdata_dir() {
    return KESTRO_TESTDATA_DIR;
}

} // namespace kestro::test
