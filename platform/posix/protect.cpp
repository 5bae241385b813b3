#include "kestro/platform/protect.h"

#include "user_dir.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mbedtls/gcm.h>
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// The protected form is version | nonce | cipher text | tag, sealed with AES-256-GCM under a key
// derived from the user's random key file and the machine's id. Copying the database and the
// key file to another machine, or another user's key file into place, leaves the form closed.
namespace kestro::platform {
namespace {

constexpr unsigned char kVersion = 1;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kNonceBytes = 12;
constexpr std::size_t kTagBytes = 16;
constexpr std::size_t kOverhead = 1 + kNonceBytes + kTagBytes;
// A protected form has to fit the 511 bytes a token store read takes.
constexpr std::size_t kMaxForm = 511;
constexpr std::size_t kMaxData = kMaxForm - kOverhead;

constexpr const char* kKeyFileName = "protect.key";
constexpr const char* kMachineIdPath = "/etc/machine-id";
constexpr char kDerivationLabel[] = "kestro data protection v1";
constexpr char kNoMachineId[] = "no machine id";
constexpr char kContextLabel[] = "kestro.platform.protect";

// Wipes a fixed buffer on every way out of the scope that owns it.
template <std::size_t N> struct SecretBytes {
    unsigned char bytes[N] = {};
    SecretBytes() = default;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes() { mbedtls_platform_zeroize(bytes, N); }
};

class Gcm {
  public:
    Gcm() { mbedtls_gcm_init(&ctx_); }
    ~Gcm() { mbedtls_gcm_free(&ctx_); } // zeroizes the expanded key
    Gcm(const Gcm&) = delete;
    Gcm& operator=(const Gcm&) = delete;
    mbedtls_gcm_context* get() { return &ctx_; }

  private:
    mbedtls_gcm_context ctx_;
};

void Wipe(std::vector<unsigned char>& buffer) {
    if (!buffer.empty())
        mbedtls_platform_zeroize(buffer.data(), buffer.size());
    buffer.clear();
}

bool RandomBytes(unsigned char* out, std::size_t len) {
    while (len > 0) {
        const ssize_t got = getrandom(out, len, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        out += got;
        len -= static_cast<std::size_t>(got);
    }
    return true;
}

bool ReadAll(int fd, unsigned char* out, std::size_t len) {
    while (len > 0) {
        const ssize_t got = read(fd, out, len);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        out += got;
        len -= static_cast<std::size_t>(got);
    }
    return true;
}

bool WriteAll(int fd, const unsigned char* data, std::size_t len) {
    while (len > 0) {
        const ssize_t put = write(fd, data, len);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        data += put;
        len -= static_cast<std::size_t>(put);
    }
    return true;
}

// Writes a new random key and gives it its name only once it is whole, so a process killed on
// the way leaves no key file at all and a racing process finds either none or a whole one.
bool CreateKeyFile(const std::string& dir, const std::string& path) {
    SecretBytes<kKeyBytes> key;
    if (!RandomBytes(key.bytes, kKeyBytes))
        return false;
    const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        bool written =
            fchmod(fd, 0600) == 0 && WriteAll(fd, key.bytes, kKeyBytes) && fsync(fd) == 0;
        bool linked = false;
        if (written) {
            char procPath[64];
            std::snprintf(procPath, sizeof procPath, "/proc/self/fd/%d", fd);
            linked = linkat(AT_FDCWD, procPath, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0;
            if (!linked && errno == EEXIST) {
                close(fd);
                return true; // another process was first; its key is the one
            }
        }
        close(fd);
        if (linked)
            return true;
        if (!written)
            return false;
    }
    // Without unnamed files (or /proc to name them) the key file is written in place; readers
    // wait for a short one to fill.
    const int direct =
        open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (direct < 0)
        return errno == EEXIST;
    const bool ok =
        fchmod(direct, 0600) == 0 && WriteAll(direct, key.bytes, kKeyBytes) && fsync(direct) == 0;
    close(direct);
    if (!ok)
        unlink(path.c_str());
    return ok;
}

// Reads the user's key; with create, makes it first when there is none yet.
bool LoadUserKey(bool create, unsigned char (&key)[kKeyBytes]) {
    const std::string dir = posix::UserDirectoryPath();
    if (posix::PrepareUserDirectory(dir, create) != posix::DirStatus::Ok)
        return false;
    const std::string path = dir + "/" + kKeyFileName;
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno != ENOENT || !create || !CreateKeyFile(dir, path))
                return false;
            continue;
        }
        struct stat st {};
        const bool readable = fstat(fd, &st) == 0 && posix::IsPrivateFile(st, 077);
        const bool whole = readable && st.st_size == static_cast<off_t>(kKeyBytes);
        const bool ok = whole && ReadAll(fd, key, kKeyBytes);
        close(fd);
        if (ok)
            return true;
        if (!readable || st.st_size > static_cast<off_t>(kKeyBytes))
            return false;
        // A key file still being written by another process.
        const timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

std::size_t ReadMachineId(unsigned char* out, std::size_t capacity) {
    const int fd = open(kMachineIdPath, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    std::size_t len = 0;
    while (len < capacity) {
        const ssize_t got = read(fd, out + len, capacity - len);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        len += static_cast<std::size_t>(got);
    }
    close(fd);
    while (len > 0 && (out[len - 1] == '\n' || out[len - 1] == ' '))
        --len;
    return len;
}

// The sealing key: HMAC-SHA256 under the user's key over a label and the machine's id.
bool DeriveSealingKey(const unsigned char (&userKey)[kKeyBytes], unsigned char (&out)[kKeyBytes]) {
    unsigned char message[sizeof kDerivationLabel + 128];
    std::memcpy(message, kDerivationLabel, sizeof kDerivationLabel);
    std::size_t idLen = ReadMachineId(message + sizeof kDerivationLabel, 128);
    if (idLen == 0) {
        std::memcpy(message + sizeof kDerivationLabel, kNoMachineId, sizeof kNoMachineId - 1);
        idLen = sizeof kNoMachineId - 1;
    }
    const mbedtls_md_info_t* sha256 = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    return sha256 && mbedtls_md_hmac(sha256, userKey, kKeyBytes, message,
                                     sizeof kDerivationLabel + idLen, out) == 0;
}

bool SealingKey(bool create, unsigned char (&out)[kKeyBytes]) {
    SecretBytes<kKeyBytes> userKey;
    return LoadUserKey(create, userKey.bytes) && DeriveSealingKey(userKey.bytes, out);
}

// Additional data: the version byte and what the form is for.
struct AssociatedData {
    unsigned char bytes[1 + sizeof kContextLabel - 1];
    AssociatedData() {
        bytes[0] = kVersion;
        std::memcpy(bytes + 1, kContextLabel, sizeof kContextLabel - 1);
    }
};

} // namespace

bool ProtectData(const unsigned char* data, std::size_t len, std::vector<unsigned char>& out) {
    Wipe(out);
    if ((!data && len) || len > kMaxData)
        return false;
    SecretBytes<kKeyBytes> key;
    if (!SealingKey(true, key.bytes))
        return false;
    std::vector<unsigned char> form(kOverhead + len);
    form[0] = kVersion;
    unsigned char* nonce = form.data() + 1;
    unsigned char* body = nonce + kNonceBytes;
    unsigned char* tag = body + len;
    if (!RandomBytes(nonce, kNonceBytes))
        return false;
    static const unsigned char kEmpty = 0;
    const AssociatedData ad;
    Gcm gcm;
    if (mbedtls_gcm_setkey(gcm.get(), MBEDTLS_CIPHER_ID_AES, key.bytes, 8 * kKeyBytes) != 0 ||
        mbedtls_gcm_crypt_and_tag(gcm.get(), MBEDTLS_GCM_ENCRYPT, len, nonce, kNonceBytes, ad.bytes,
                                  sizeof ad.bytes, len ? data : &kEmpty, body, kTagBytes,
                                  tag) != 0) {
        Wipe(form);
        return false;
    }
    out = std::move(form);
    return true;
}

bool UnprotectData(const unsigned char* data, std::size_t len, std::vector<unsigned char>& out) {
    Wipe(out);
    if (!data || len < kOverhead || len > kMaxForm || data[0] != kVersion)
        return false;
    SecretBytes<kKeyBytes> key;
    if (!SealingKey(false, key.bytes))
        return false;
    const std::size_t bodyLen = len - kOverhead;
    const unsigned char* nonce = data + 1;
    const unsigned char* body = nonce + kNonceBytes;
    const unsigned char* tag = body + bodyLen;
    std::vector<unsigned char> plain(bodyLen ? bodyLen : 1);
    const AssociatedData ad;
    Gcm gcm;
    if (mbedtls_gcm_setkey(gcm.get(), MBEDTLS_CIPHER_ID_AES, key.bytes, 8 * kKeyBytes) != 0 ||
        mbedtls_gcm_auth_decrypt(gcm.get(), bodyLen, nonce, kNonceBytes, ad.bytes, sizeof ad.bytes,
                                 tag, kTagBytes, body, plain.data()) != 0) {
        Wipe(plain);
        return false;
    }
    plain.resize(bodyLen);
    out = std::move(plain);
    return true;
}

} // namespace kestro::platform
