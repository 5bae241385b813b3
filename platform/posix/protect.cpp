#include "kestro/platform/protect.h"

#include "kestro/platform/secret_memory.h"
#include "secret_service.h"
#include "user_dir.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mbedtls/gcm.h>
#include <mbedtls/md.h>
#include <mbedtls/platform_util.h>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

// The protected form is version | nonce | cipher text | tag, sealed with AES-256-GCM under a key
// derived from the user's random key and the machine's id. Copying the database and the key
// file to another machine, or another user's key file into place, leaves the form closed.
//
// The user's key lives in one of two places: the desktop keyring (the Secret Service, where one
// answers on the session bus when the first key is made) or the 0600 key file. A form opens
// under whichever holds a key; moving the key between the two is only ever done on request
// (MoveProtectionKey). Once the key has gone to the keyring a marker file says so, so that a
// session without the keyring (a login over ssh) never makes a second key beside it.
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
constexpr const char* kKeyringMarkerName = "protect.keyring";
constexpr const char kKeyringMarkerText[] = "secret-service\n";
constexpr const char* kMachineIdPath = "/etc/machine-id";
constexpr char kDerivationLabel[] = "kestro data protection v1";
constexpr char kNoMachineId[] = "no machine id";
constexpr char kContextLabel[] = "kestro.platform.protect";

std::string KeyFilePath(const std::string& dir) {
    return dir + "/" + kKeyFileName;
}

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

// Writes the key file and gives it its name only once it is whole, so a process killed on the
// way leaves no key file at all and a racing process finds either none or a whole one.
bool CreateKeyFile(const std::string& dir, const std::string& path,
                   const unsigned char (&key)[kKeyBytes]) {
    const int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
        bool written = fchmod(fd, 0600) == 0 && WriteAll(fd, key, kKeyBytes) && fsync(fd) == 0;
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
        fchmod(direct, 0600) == 0 && WriteAll(direct, key, kKeyBytes) && fsync(direct) == 0;
    close(direct);
    if (!ok)
        unlink(path.c_str());
    return ok;
}

enum class FileKey { Found, Absent, Refused };

// Reads the key file. A file that is not the user's own and private, or of the wrong size, is
// refused rather than replaced.
FileKey ReadKeyFile(const std::string& path, unsigned char (&key)[kKeyBytes]) {
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return errno == ENOENT ? FileKey::Absent : FileKey::Refused;
        struct stat st {};
        const bool readable = fstat(fd, &st) == 0 && posix::IsPrivateFile(st, 077);
        const bool whole = readable && st.st_size == static_cast<off_t>(kKeyBytes);
        const bool ok = whole && ReadAll(fd, key, kKeyBytes);
        close(fd);
        if (ok)
            return FileKey::Found;
        if (!readable || st.st_size > static_cast<off_t>(kKeyBytes))
            return FileKey::Refused;
        // A key file still being written by another process.
        const timespec pause{0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
    }
    return FileKey::Refused;
}

bool FileExists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool WriteMarker(const std::string& path) {
    const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    const bool ok = WriteAll(fd, reinterpret_cast<const unsigned char*>(kKeyringMarkerText),
                             sizeof kKeyringMarkerText - 1) &&
                    fsync(fd) == 0;
    close(fd);
    return ok;
}

// Where the user's key is, as found on disk and on the bus.
struct KeyPlaces {
    std::string dir;
    std::string keyFile;
    std::string marker;
    FileKey file = FileKey::Absent;
    posix::KeyringAnswer keyring = posix::KeyringAnswer::Unreachable;
    bool markerPresent = false;
    SecretBytes<kKeyBytes> fileKey;
    SecretBytes<kKeyBytes> keyringKey;
};

bool FindKeys(const std::string& dir, bool create, KeyPlaces& places) {
    places.dir = dir;
    if (posix::PrepareUserDirectory(places.dir, create) != posix::DirStatus::Ok)
        return false;
    places.keyFile = KeyFilePath(places.dir);
    places.marker = places.dir + "/" + kKeyringMarkerName;
    places.markerPresent = FileExists(places.marker);
    places.file = ReadKeyFile(places.keyFile, places.fileKey.bytes);
    places.keyring = posix::LookupKeyringKey(places.dir, places.keyringKey.bytes);
    return true;
}

// The keys a form may be sealed under, the one new forms are sealed under first.
struct UserKeys {
    SecretBytes<kKeyBytes> keys[2];
    int count = 0;
    void Add(const unsigned char (&key)[kKeyBytes]) {
        std::memcpy(keys[count++].bytes, key, kKeyBytes);
    }
};

bool LoadUserKeys(const std::string& dir, bool create, UserKeys& out) {
    KeyPlaces places;
    if (!FindKeys(dir, create, places))
        return false;
    const bool inFile = places.file == FileKey::Found;
    const bool inKeyring = places.keyring == posix::KeyringAnswer::Found;
    if (places.markerPresent) {
        if (inKeyring)
            out.Add(places.keyringKey.bytes);
        if (inFile)
            out.Add(places.fileKey.bytes);
    } else {
        if (inFile)
            out.Add(places.fileKey.bytes);
        if (inKeyring)
            out.Add(places.keyringKey.bytes);
    }
    if (out.count > 0 || !create)
        return out.count > 0;
    if (places.file == FileKey::Refused)
        return false;
    // The key went to a keyring this session cannot reach: a new key here would leave the
    // token's forms split between two keys.
    if (places.markerPresent && places.keyring == posix::KeyringAnswer::Unreachable)
        return false;
    SecretBytes<kKeyBytes> fresh;
    if (!RandomBytes(fresh.bytes, kKeyBytes))
        return false;
    // A Secret Service that answers keeps the first key; elsewhere the key file does.
    if (places.keyring == posix::KeyringAnswer::Absent &&
        posix::StoreKeyringKey(places.dir, fresh.bytes) && WriteMarker(places.marker)) {
        SecretBytes<kKeyBytes> stored;
        if (posix::LookupKeyringKey(places.dir, stored.bytes) == posix::KeyringAnswer::Found) {
            out.Add(stored.bytes);
            return true;
        }
    }
    if (!CreateKeyFile(places.dir, places.keyFile, fresh.bytes))
        return false;
    // Another process may have been first: its key is the one.
    SecretBytes<kKeyBytes> written;
    if (ReadKeyFile(places.keyFile, written.bytes) != FileKey::Found)
        return false;
    out.Add(written.bytes);
    return true;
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

// The sealing keys: HMAC-SHA256 under each of the user's keys over a label and the machine's id.
struct SealingKeys {
    SecretBytes<kKeyBytes> keys[2];
    int count = 0;
};

bool LoadSealingKeys(const std::string& dir, bool create, SealingKeys& out) {
    UserKeys user;
    if (!LoadUserKeys(dir, create, user))
        return false;
    for (int i = 0; i < user.count; ++i)
        if (DeriveSealingKey(user.keys[i].bytes, out.keys[out.count].bytes))
            ++out.count;
    return out.count > 0;
}

// The key file as it looked: any write, change of mode or owner, replacement or removal shows.
struct KeyFileStamp {
    bool known = false; // looked at; an unknown stamp matches nothing
    bool present = false;
    struct stat st {};
};

bool SameTime(const timespec& a, const timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool SameStamp(const KeyFileStamp& a, const KeyFileStamp& b) {
    if (!a.known || !b.known || a.present != b.present)
        return false;
    const struct stat& x = a.st;
    const struct stat& y = b.st;
    return !a.present ||
           (x.st_dev == y.st_dev && x.st_ino == y.st_ino && x.st_nlink == y.st_nlink &&
            x.st_size == y.st_size && x.st_mode == y.st_mode && x.st_uid == y.st_uid &&
            SameTime(x.st_ctim, y.st_ctim) && SameTime(x.st_mtim, y.st_mtim));
}

KeyFileStamp StampOf(const struct stat& st) {
    return KeyFileStamp{true, true, st};
}

KeyFileStamp StampOfMissing(int error) {
    KeyFileStamp stamp;
    stamp.known = error == ENOENT;
    return stamp;
}

KeyFileStamp StampKeyFile(const std::string& dir) {
    struct stat st {};
    return lstat(KeyFilePath(dir).c_str(), &st) == 0 ? StampOf(st) : StampOfMissing(errno);
}

// The key file held open as a path only, and how it looked when it was opened, before its key is
// read: later looks go through the descriptor, so they are of this very file, and a change made
// while the key was being read shows in them.
class HeldKeyFile {
  public:
    explicit HeldKeyFile(const std::string& dir)
        : fd_(open(KeyFilePath(dir).c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC)) {
        struct stat st {};
        if (fd_ < 0)
            stamp_ = StampOfMissing(errno);
        else if (fstat(fd_, &st) == 0)
            stamp_ = StampOf(st);
    }
    ~HeldKeyFile() {
        if (fd_ >= 0)
            close(fd_);
    }
    HeldKeyFile(const HeldKeyFile&) = delete;
    HeldKeyFile& operator=(const HeldKeyFile&) = delete;

    const KeyFileStamp& stamp() const { return stamp_; }
    // The descriptor, now the caller's to close; -1 without a key file.
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

  private:
    int fd_;
    KeyFileStamp stamp_;
};

// A file's times come from a clock that ticks every few milliseconds, so a key file rewritten in
// place within the tick it was last changed in keeps its stamp. Only a key file left alone for
// longer than any tick is remembered by its stamp.
bool StampSettled(const KeyFileStamp& stamp) {
    if (!stamp.known)
        return false;
    if (!stamp.present)
        return true;
    timespec now{};
    if (clock_gettime(CLOCK_REALTIME, &now) != 0)
        return false;
    constexpr time_t kSettledSeconds = 2;
    return now.tv_sec - stamp.st.st_ctim.tv_sec >= kSettledSeconds &&
           now.tv_sec - stamp.st.st_mtim.tv_sec >= kSettledSeconds;
}

// The sealing keys last read, so that opening a form (every passcode) does not check the folder,
// read the key file, ask the keyring and read the machine's id each time. They stand while the
// folder is the same and the key file's stamp is: the file is held open (as a path only) and
// looked at through that descriptor, which shows a write, a change of mode, a rename (by its
// change time) and, by its link count, a removal or replacement; without a key file (the key in the
// keyring) the name is looked up, so that one appearing shows. They stand only while the
// environment names the same session bus, since the keyring is reached, or not, through it. A form
// they do not open is tried again under keys read afresh, and sealing or moving a key always reads
// them afresh. The keys sit on secret pages: out of core dumps, zeros in a forked child.
class KeyCache {
  public:
    KeyCache() = default;
    KeyCache(const KeyCache&) = delete;
    KeyCache& operator=(const KeyCache&) = delete;
    ~KeyCache() {
        ForgetLocked();
        FreeSecretPages(held_, sizeof *held_);
    }

    bool Get(const std::string& dir, SealingKeys& out) {
        std::lock_guard<std::mutex> guard(lock_);
        if (!held_ || held_->count <= 0 || held_->count > 2 || dir != dir_ ||
            EnvironmentValue(kBusAddressVariable) != busAddress_ ||
            EnvironmentValue(kRuntimeDirVariable) != runtimeDir_)
            return false;
        KeyFileStamp now;
        struct stat st {};
        if (keyFile_ >= 0)
            now = fstat(keyFile_, &st) == 0 ? StampOf(st) : KeyFileStamp{};
        else
            now = StampKeyFile(dir);
        if (!SameStamp(now, stamp_))
            return false;
        for (int i = 0; i < held_->count; ++i)
            std::memcpy(out.keys[i].bytes, held_->keys[i], kKeyBytes);
        out.count = held_->count;
        return true;
    }

    // Remembers keys read from dir while keyFile was held.
    void Put(const std::string& dir, HeldKeyFile& keyFile, const SealingKeys& keys) {
        std::lock_guard<std::mutex> guard(lock_);
        ForgetLocked();
        if (!StampSettled(keyFile.stamp()) || keys.count <= 0 || keys.count > 2)
            return;
        if (!held_)
            held_ = static_cast<Held*>(AllocateSecretPages(sizeof *held_));
        if (!held_)
            return;
        for (int i = 0; i < keys.count; ++i)
            std::memcpy(held_->keys[i], keys.keys[i].bytes, kKeyBytes);
        held_->count = keys.count;
        dir_ = dir;
        busAddress_ = EnvironmentValue(kBusAddressVariable);
        runtimeDir_ = EnvironmentValue(kRuntimeDirVariable);
        stamp_ = keyFile.stamp();
        keyFile_ = keyFile.release();
    }

    void Forget() {
        std::lock_guard<std::mutex> guard(lock_);
        ForgetLocked();
    }

  private:
    struct Held {
        unsigned char keys[2][kKeyBytes];
        int count;
    };

    // What decides which session bus, and so which keyring, this process reaches.
    static constexpr const char* kBusAddressVariable = "DBUS_SESSION_BUS_ADDRESS";
    static constexpr const char* kRuntimeDirVariable = "XDG_RUNTIME_DIR";
    static std::string_view EnvironmentValue(const char* name) {
        const char* value = std::getenv(name);
        return value ? std::string_view(value) : std::string_view();
    }

    void ForgetLocked() {
        if (held_)
            mbedtls_platform_zeroize(held_, sizeof *held_);
        if (keyFile_ >= 0)
            close(keyFile_);
        keyFile_ = -1;
        dir_.clear();
        busAddress_.clear();
        runtimeDir_.clear();
        stamp_ = KeyFileStamp{};
    }

    std::mutex lock_;
    Held* held_ = nullptr;
    int keyFile_ = -1;
    std::string dir_;
    std::string busAddress_;
    std::string runtimeDir_;
    KeyFileStamp stamp_;
};

KeyCache& TheKeyCache() {
    static KeyCache cache;
    return cache;
}

// Additional data: the version byte and what the form is for.
struct AssociatedData {
    unsigned char bytes[1 + sizeof kContextLabel - 1];
    AssociatedData() {
        bytes[0] = kVersion;
        std::memcpy(bytes + 1, kContextLabel, sizeof kContextLabel - 1);
    }
};

// Reads the sealing keys from where they are kept and remembers them in place of any before.
bool ReadAndRememberKeys(const std::string& dir, bool create, SealingKeys& keys) {
    HeldKeyFile keyFile(dir); // before reading: a change during it shows
    if (!LoadSealingKeys(dir, create, keys)) {
        TheKeyCache().Forget();
        return false;
    }
    TheKeyCache().Put(dir, keyFile, keys);
    return true;
}

// Opens a well-formed form under whichever of keys sealed it: the tag tells.
bool OpenForm(const SealingKeys& keys, const unsigned char* data, std::size_t len,
              std::vector<unsigned char>& out) {
    const std::size_t bodyLen = len - kOverhead;
    const unsigned char* nonce = data + 1;
    const unsigned char* body = nonce + kNonceBytes;
    const unsigned char* tag = body + bodyLen;
    std::vector<unsigned char> plain(bodyLen ? bodyLen : 1);
    const AssociatedData ad;
    for (int i = 0; i < keys.count; ++i) {
        Gcm gcm;
        if (mbedtls_gcm_setkey(gcm.get(), MBEDTLS_CIPHER_ID_AES, keys.keys[i].bytes,
                               8 * kKeyBytes) == 0 &&
            mbedtls_gcm_auth_decrypt(gcm.get(), bodyLen, nonce, kNonceBytes, ad.bytes,
                                     sizeof ad.bytes, tag, kTagBytes, body, plain.data()) == 0) {
            plain.resize(bodyLen);
            out = std::move(plain);
            return true;
        }
    }
    Wipe(plain);
    return false;
}

} // namespace

bool ProtectData(const unsigned char* data, std::size_t len, std::vector<unsigned char>& out) {
    Wipe(out);
    if ((!data && len) || len > kMaxData)
        return false;
    SealingKeys keys;
    if (!ReadAndRememberKeys(posix::UserDirectoryPath(), true, keys))
        return false;
    const auto& key = keys.keys[0];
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
    const std::string dir = posix::UserDirectoryPath();
    {
        SealingKeys keys;
        if (TheKeyCache().Get(dir, keys) && OpenForm(keys, data, len, out))
            return true;
    }
    // Not remembered, or sealed under a key this process has not read yet (another process
    // may have put a new one in the keyring).
    SealingKeys fresh;
    return ReadAndRememberKeys(dir, false, fresh) && OpenForm(fresh, data, len, out);
}

ProtectionKeyState DescribeProtectionKey() {
    ProtectionKeyState state;
    KeyPlaces places;
    if (!FindKeys(posix::UserDirectoryPath(), false, places))
        return state;
    state.keyFilePath = places.keyFile;
    state.keyFile = places.file == FileKey::Found;
    state.secretService = places.keyring == posix::KeyringAnswer::Found;
    state.secretServiceReachable = places.keyring != posix::KeyringAnswer::Unreachable;
    state.keptInSecretService = places.markerPresent;
    if (places.markerPresent && state.secretService)
        state.inUse = ProtectionKeyPlace::SecretService;
    else if (state.keyFile)
        state.inUse = ProtectionKeyPlace::KeyFile;
    else if (state.secretService)
        state.inUse = ProtectionKeyPlace::SecretService;
    return state;
}

bool MoveProtectionKey(ProtectionKeyPlace to, std::string& why) {
    TheKeyCache().Forget();
    KeyPlaces places;
    if (!FindKeys(posix::UserDirectoryPath(), false, places)) {
        why = "there is no per-user directory yet, so no key to move";
        return false;
    }
    const bool inFile = places.file == FileKey::Found;
    const bool inKeyring = places.keyring == posix::KeyringAnswer::Found;
    if (places.file == FileKey::Refused) {
        why = "the key file " + places.keyFile + " is not private to this user; nothing moved";
        return false;
    }
    if (to == ProtectionKeyPlace::SecretService) {
        if (places.keyring == posix::KeyringAnswer::Unreachable) {
            why = "no Secret Service answers on the session bus";
            return false;
        }
        if (!inFile) {
            if (inKeyring) {
                why = "the key is in the keyring already";
                WriteMarker(places.marker);
                return true;
            }
            why = "there is no key file to move";
            return false;
        }
        if (inKeyring &&
            std::memcmp(places.keyringKey.bytes, places.fileKey.bytes, kKeyBytes) != 0) {
            why = "the keyring already holds another key for this directory; nothing moved";
            return false;
        }
        SecretBytes<kKeyBytes> check;
        if (!posix::StoreKeyringKey(places.dir, places.fileKey.bytes) ||
            posix::LookupKeyringKey(places.dir, check.bytes) != posix::KeyringAnswer::Found ||
            std::memcmp(check.bytes, places.fileKey.bytes, kKeyBytes) != 0) {
            why = "the keyring did not keep the key; the key file stays";
            return false;
        }
        if (!WriteMarker(places.marker)) {
            why = "cannot write " + places.marker + "; the key file stays";
            return false;
        }
        if (unlink(places.keyFile.c_str()) != 0) {
            why = "the key is in the keyring, but the key file could not be removed: " +
                  std::string(std::strerror(errno));
            return false;
        }
        return true;
    }
    if (to == ProtectionKeyPlace::KeyFile) {
        if (!inKeyring) {
            if (inFile) {
                why = "the key is in the key file already";
                unlink(places.marker.c_str());
                return true;
            }
            why = places.keyring == posix::KeyringAnswer::Unreachable
                      ? "no Secret Service answers on the session bus"
                      : "the keyring holds no key for this directory";
            return false;
        }
        if (inFile) {
            why = "a key file is there already; nothing moved";
            return false;
        }
        SecretBytes<kKeyBytes> check;
        if (!CreateKeyFile(places.dir, places.keyFile, places.keyringKey.bytes) ||
            ReadKeyFile(places.keyFile, check.bytes) != FileKey::Found ||
            std::memcmp(check.bytes, places.keyringKey.bytes, kKeyBytes) != 0) {
            why = "the key file could not be written; the key stays in the keyring";
            return false;
        }
        unlink(places.marker.c_str());
        if (!posix::ClearKeyringKey(places.dir)) {
            why = "the key file holds the key now, but the keyring item could not be removed";
            return false;
        }
        return true;
    }
    why = "the key can only go to the key file or the keyring";
    return false;
}

} // namespace kestro::platform
