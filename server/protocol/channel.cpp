/*
 * Encrypts or decrypts one whole message per call. Both directions share one routine, which starts
 * a new cipher context from the session's key and IV each time, so no chaining state carries over
 * between calls.
 */
#include "protocol/channel.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace otpd {

namespace {

std::optional<std::vector<std::uint8_t>> run(const SessionKey& session, bool encrypt,
                                             const std::uint8_t* in, std::size_t size) {
    if (size > 4096) {
        return std::nullopt;
    }
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr) {
        return std::nullopt;
    }
    // Room for a full block of padding: 20 bytes encrypt to 32, and 32 to 48.
    std::vector<std::uint8_t> out(size + 16);
    int written = 0;
    int tail = 0;
    bool ok = EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, session.key.data(),
                                session.iv.data(), encrypt ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &written, in, static_cast<int>(size)) == 1 &&
              EVP_CipherFinal_ex(ctx, out.data() + written, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        // When decryption fails at the padding, earlier blocks are already here as plaintext.
        OPENSSL_cleanse(out.data(), out.size());
        return std::nullopt;
    }
    std::size_t total = static_cast<std::size_t>(written + tail);
    // Wiped before the resize, which would leave these bytes in the vector's spare capacity.
    OPENSSL_cleanse(out.data() + total, out.size() - total);
    out.resize(total);
    return out;
}

} // namespace

std::optional<std::vector<std::uint8_t>>
channel_encrypt(const SessionKey& session, const std::uint8_t* plain, std::size_t size) {
    return run(session, true, plain, size);
}

std::optional<std::vector<std::uint8_t>>
channel_decrypt(const SessionKey& session, const std::uint8_t* cipher, std::size_t size) {
    if (size == 0 || size % 16 != 0) {
        return std::nullopt;
    }
    return run(session, false, cipher, size);
}

} // namespace otpd
