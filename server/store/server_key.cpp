#include "store/server_key.h"
#include "protocol/text.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace otpd {

namespace {

// Fetched once per process: with EVP_aes_256_gcm() OpenSSL looks the implementation up again in
// its provider tables at every init, once for every seed a verify opens.
const EVP_CIPHER* aes_256_gcm() {
    static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    return cipher;
}

constexpr std::uint8_t kSealVersion = 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kSealedSize = 1 + kNonceSize + kSeedSize + kTagSize;
constexpr char kSeedContext[] = "kestro-otpd seed v1";
constexpr char kCheckLabel[] = "kestro-otpd key check v1";

std::string associated_data(const std::string& user) {
    // The context string ends in its NUL, so no user name can extend it into another.
    return std::string(kSeedContext, sizeof kSeedContext) + user;
}

bool decode_key(const std::uint8_t* data, std::size_t size, ServerKey& out) {
    if (size == kServerKeySize) {
        std::memcpy(out.bytes.data(), data, size);
        return true;
    }
    while (size > 0 && (data[size - 1] == '\n' || data[size - 1] == '\r')) {
        --size;
    }
    if (size != 2 * kServerKeySize) {
        return false;
    }
    for (std::size_t i = 0; i < kServerKeySize; ++i) {
        int hi = hex_value(static_cast<char>(data[2 * i]));
        int lo = hex_value(static_cast<char>(data[2 * i + 1]));
        if (hi < 0 || lo < 0) {
            return false;
        }
        out.bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return true;
}

} // namespace

KeyLocation key_location(const std::string& db_path, const std::optional<std::string>& key_file) {
    if (key_file) {
        return {*key_file, false};
    }
    if (const char* dir = std::getenv("CREDENTIALS_DIRECTORY"); dir != nullptr && *dir != '\0') {
        std::string path = std::string(dir) + "/" + kCredentialName;
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            return {path, true};
        }
    }
    return {db_path + ".key", false};
}

bool read_server_key(const KeyLocation& location, ServerKey& out, std::string& error) {
    int fd = ::open(location.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read the key file " + location.path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = "the key file " + location.path + " is not a regular file";
        return false;
    }
    // The service manager protects its credentials itself; a key file of ours must be private.
    if (!location.credential && (st.st_mode & 077) != 0) {
        ::close(fd);
        error = "the key file " + location.path +
                " may be read by others; make it owner-only (chmod 600)";
        return false;
    }
    kestro::SecretBytes<2 * kServerKeySize + 3> buffer;
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    bool ok = got > 0 && decode_key(buffer.data(), static_cast<std::size_t>(got), out);
    if (!ok) {
        error = "the key file " + location.path +
                " must hold 32 bytes, raw or as 64 hexadecimal digits";
    }
    return ok;
}

bool create_server_key(const KeyLocation& location, ServerKey& out, std::string& error) {
    if (location.credential) {
        error = "the credential " + location.path + " is read only";
        return false;
    }
    if (RAND_bytes(out.bytes.data(), static_cast<int>(out.bytes.size())) != 1) {
        error = "the random source failed";
        return false;
    }
    int fd = ::open(location.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = "cannot create the key file " + location.path + ": " + std::strerror(errno);
        return false;
    }
    bool ok =
        ::write(fd, out.bytes.data(), out.bytes.size()) == static_cast<ssize_t>(out.bytes.size()) &&
        ::fsync(fd) == 0;
    ::close(fd);
    if (!ok) {
        ::unlink(location.path.c_str());
        error = "cannot write the key file " + location.path;
    }
    return ok;
}

Bytes key_check_value(const ServerKey& key) {
    Bytes out(32);
    unsigned int size = 0;
    if (HMAC(EVP_sha256(), key.bytes.data(), static_cast<int>(key.bytes.size()),
             reinterpret_cast<const std::uint8_t*>(kCheckLabel), sizeof kCheckLabel - 1, out.data(),
             &size) == nullptr ||
        size != out.size()) {
        return {};
    }
    return out;
}

std::optional<Bytes> seal_seed(const ServerKey& key, const std::string& user, const Seed& seed) {
    Bytes out(kSealedSize);
    out[0] = kSealVersion;
    std::uint8_t* nonce = out.data() + 1;
    std::uint8_t* cipher = nonce + kNonceSize;
    std::uint8_t* tag = cipher + kSeedSize;
    if (RAND_bytes(nonce, kNonceSize) != 1) {
        return std::nullopt;
    }
    std::string aad = associated_data(user);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    bool ok =
        ctx != nullptr &&
        EVP_EncryptInit_ex(ctx, aes_256_gcm(), nullptr, key.bytes.data(), nonce) == 1 &&
        EVP_EncryptUpdate(ctx, nullptr, &len, reinterpret_cast<const std::uint8_t*>(aad.data()),
                          static_cast<int>(aad.size())) == 1 &&
        EVP_EncryptUpdate(ctx, cipher, &len, seed.data(), static_cast<int>(seed.size())) == 1 &&
        len == static_cast<int>(kSeedSize) && EVP_EncryptFinal_ex(ctx, cipher + len, &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        return std::nullopt;
    }
    return out;
}

namespace {

// One AES-256-GCM context per thread, its key schedule set up once: making, keying and freeing
// a context for every seed a verify opens cost more than the decryption. It keeps a copy of the
// key it was set up with, to notice another key; the schedule holds the key anyway, and both are
// wiped when the thread ends.
class SeedOpener {
  public:
    SeedOpener() : ctx_(EVP_CIPHER_CTX_new()) {}
    ~SeedOpener() { EVP_CIPHER_CTX_free(ctx_); }
    SeedOpener(const SeedOpener&) = delete;
    SeedOpener& operator=(const SeedOpener&) = delete;

    // Ready to open one seed under `key` with `nonce`; null when OpenSSL failed.
    EVP_CIPHER_CTX* start(const ServerKey& key, const std::uint8_t* nonce) {
        if (ctx_ == nullptr) {
            return nullptr;
        }
        if (!keyed_ || CRYPTO_memcmp(key_.data(), key.bytes.data(), key_.size()) != 0) {
            keyed_ =
                EVP_DecryptInit_ex(ctx_, aes_256_gcm(), nullptr, key.bytes.data(), nullptr) == 1;
            if (!keyed_) {
                return nullptr;
            }
            std::memcpy(key_.data(), key.bytes.data(), key_.size());
        }
        // A new nonce keeps the key schedule and starts a fresh message.
        if (EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce) != 1) {
            keyed_ = false;
            return nullptr;
        }
        return ctx_;
    }

  private:
    EVP_CIPHER_CTX* ctx_;
    kestro::SecretBytes<kServerKeySize> key_;
    bool keyed_ = false;
};

} // namespace

bool unseal_seed(const ServerKey& key, const std::string& user, const Bytes& sealed, Seed& out) {
    if (sealed.size() != kSealedSize || sealed[0] != kSealVersion) {
        return false;
    }
    const std::uint8_t* nonce = sealed.data() + 1;
    const std::uint8_t* cipher = nonce + kNonceSize;
    std::uint8_t tag[kTagSize];
    std::memcpy(tag, cipher + kSeedSize, kTagSize);
    kestro::SecretBytes<kSeedSize + 16> plain;
    thread_local SeedOpener opener;
    EVP_CIPHER_CTX* ctx = opener.start(key, nonce);
    int len = 0;
    int tail = 0;
    // The associated data is the context string with its NUL, then the user name, as sealed.
    bool ok =
        ctx != nullptr &&
        EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const std::uint8_t*>(kSeedContext),
                          static_cast<int>(sizeof kSeedContext)) == 1 &&
        EVP_DecryptUpdate(ctx, nullptr, &len, reinterpret_cast<const std::uint8_t*>(user.data()),
                          static_cast<int>(user.size())) == 1 &&
        EVP_DecryptUpdate(ctx, plain.data(), &len, cipher, static_cast<int>(kSeedSize)) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kTagSize, tag) == 1 &&
        EVP_DecryptFinal_ex(ctx, plain.data() + len, &tail) == 1 &&
        len + tail == static_cast<int>(kSeedSize);
    if (ok) {
        std::memcpy(out.data(), plain.data(), kSeedSize);
    }
    return ok;
}

} // namespace otpd
