// The INI reader: one pass over the file, one byte at a time, keeping nothing of a line but the
// bounded name being compared and the part of the value that fits the caller's buffer.
#include "kestro/platform/ini.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestro::platform {
namespace {

// A configuration file holds a few lines. Reading stops here, so that a runaway file cannot
// keep a method call busy.
constexpr std::size_t kMaxProfileBytes = std::size_t{1} << 20;
// Section and key names longer than this never match; the names the token asks for are short.
constexpr std::size_t kMaxNameBytes = 256;
constexpr int kEnd = -1;

class ProfileFile {
  public:
    explicit ProfileFile(const char* path) {
        // Non-blocking open and the regular-file check keep a FIFO or device put in the
        // file's place from blocking or streaming forever.
        fd_ = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
        if (fd_ < 0)
            return;
        struct stat info {};
        if (fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode)) {
            close(fd_);
            fd_ = -1;
        }
    }
    ~ProfileFile() {
        if (fd_ >= 0)
            close(fd_);
    }
    ProfileFile(const ProfileFile&) = delete;
    ProfileFile& operator=(const ProfileFile&) = delete;

    bool IsOpen() const { return fd_ >= 0; }

    // The next byte, or kEnd at the end of the file (or of what is read of it).
    int Get() {
        if (pos_ == length_ && !Fill())
            return kEnd;
        return static_cast<unsigned char>(chunk_[pos_++]);
    }

  private:
    bool Fill() {
        if (fd_ < 0 || total_ >= kMaxProfileBytes)
            return false;
        const std::size_t want = std::min(sizeof chunk_, kMaxProfileBytes - total_);
        ssize_t got;
        do {
            got = read(fd_, chunk_, want);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            total_ = kMaxProfileBytes;
            return false;
        }
        length_ = static_cast<std::size_t>(got);
        pos_ = 0;
        total_ += length_;
        return true;
    }

    int fd_ = -1;
    char chunk_[4096];
    std::size_t length_ = 0;
    std::size_t pos_ = 0;
    std::size_t total_ = 0;
};

bool IsBlank(int c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f';
}
// A NUL ends what a line says, like the end of the line itself (the rest of it is skipped).
bool EndsContent(int c) {
    return c == '\n' || c == '\r' || c == '\0' || c == kEnd;
}
char Lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// A section or key name as read from the file, bounded.
class Name {
  public:
    void Add(int c) {
        if (length_ < kMaxNameBytes)
            text_[length_++] = static_cast<char>(c);
        else if (!IsBlank(c))
            tooLong_ = true; // blanks past the bound may still be trailing ones
    }
    void TrimRight() {
        while (length_ > 0 && IsBlank(text_[length_ - 1]))
            --length_;
    }
    bool Is(const char* wanted) const {
        if (tooLong_ || std::strlen(wanted) != length_)
            return false;
        for (std::size_t i = 0; i < length_; ++i) {
            if (Lower(text_[i]) != Lower(wanted[i]))
                return false;
        }
        return true;
    }

  private:
    char text_[kMaxNameBytes];
    std::size_t length_ = 0;
    bool tooLong_ = false;
};

// Consumes the rest of the line that c belongs to and its line end; returns the byte after.
int SkipLine(ProfileFile& file, int c) {
    while (c != '\n' && c != '\r' && c != kEnd)
        c = file.Get();
    return c == kEnd ? kEnd : file.Get();
}

// Reads the value after '=' into buffer (size >= 1). The first byte is held apart until the end
// of the value shows whether it opens a pair of quotes; everything else goes straight into the
// buffer, so a value of any length is read through without storing more than fits.
std::size_t ReadValue(ProfileFile& file, char* buffer, std::size_t size) {
    int c = file.Get();
    while (IsBlank(c))
        c = file.Get();
    int first = 0;
    int last = 0;
    std::size_t seen = 0;    // bytes of the value read so far
    std::size_t trimmed = 0; // bytes up to and including the last non-blank one
    std::size_t stored = 0;  // bytes after the first one, in buffer
    while (!EndsContent(c)) {
        if (seen == 0)
            first = c;
        else if (stored < size - 1)
            buffer[stored++] = static_cast<char>(c);
        ++seen;
        if (!IsBlank(c)) {
            trimmed = seen;
            last = c;
        }
        c = file.Get();
    }
    std::size_t count = 0;
    if (trimmed > 1 && (first == '"' || first == '\'') && last == first) {
        count = std::min(trimmed - 2, size - 1); // already in place
    } else if (trimmed > 0) {
        count = std::min(trimmed, size - 1);
        if (count > 0) {
            std::memmove(buffer + 1, buffer, count - 1);
            buffer[0] = static_cast<char>(first);
        }
    }
    buffer[count] = '\0';
    return count;
}

// Searches the first section named section for key; on a hit the value is in buffer.
bool FindValue(ProfileFile& file, const char* section, const char* key, char* buffer,
               std::size_t size, std::size_t& count) {
    bool inSection = false;
    int c = file.Get();
    while (c != kEnd) {
        while (IsBlank(c))
            c = file.Get();
        if (c == '[') {
            Name name;
            c = file.Get();
            while (IsBlank(c))
                c = file.Get();
            while (c != ']' && !EndsContent(c)) {
                name.Add(c);
                c = file.Get();
            }
            if (c == ']') {
                if (inSection)
                    return false; // the first section of that name ends here
                name.TrimRight();
                inSection = name.Is(section);
            }
        } else if (c != ';' && !EndsContent(c)) {
            Name name;
            while (c != '=' && !EndsContent(c)) {
                name.Add(c);
                c = file.Get();
            }
            if (c == '=' && inSection) {
                name.TrimRight();
                if (name.Is(key)) {
                    count = ReadValue(file, buffer, size);
                    return true;
                }
            }
        }
        c = SkipLine(file, c);
    }
    return false;
}

std::size_t CopyDefault(const char* defaultValue, char* buffer, std::size_t size) {
    std::size_t length = defaultValue ? std::strlen(defaultValue) : 0;
    while (length > 0 && IsBlank(static_cast<unsigned char>(defaultValue[length - 1])))
        --length;
    const std::size_t count = std::min(length, size - 1);
    if (count > 0)
        std::memcpy(buffer, defaultValue, count);
    buffer[count] = '\0';
    return count;
}

} // namespace

std::size_t ReadProfileString(const char* section, const char* key, const char* defaultValue,
                              char* buffer, std::size_t size, const char* path) {
    if (!buffer || size == 0)
        return 0;
    if (section && key && path) {
        ProfileFile file(path);
        std::size_t count = 0;
        if (file.IsOpen() && FindValue(file, section, key, buffer, size, count))
            return count;
    }
    return CopyDefault(defaultValue, buffer, size);
}

unsigned int ReadProfileInt(const char* section, const char* key, int defaultValue,
                            const char* path) {
    char text[64];
    if (ReadProfileString(section, key, "", text, sizeof text, path) == 0)
        return static_cast<unsigned int>(defaultValue);
    const char* p = text;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    std::uint32_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p)
        value = value * 10u + static_cast<std::uint32_t>(*p - '0');
    return negative ? 0u - value : value;
}

} // namespace kestro::platform
