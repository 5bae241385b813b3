// The INI reader: one pass over the file, one byte at a time, keeping nothing of a line but the
// bounded name being compared and the part of the value that fits the caller's buffer, so that a
// file of any size is read in bounded memory.
#include "kestro/platform/ini.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "kestro/platform/codepage.h"

namespace kestro::platform {
namespace {

// Section and key names longer than this never match; the names the token asks for are short.
constexpr std::size_t kMaxNameBytes = 256;
constexpr int kEnd = -1;
// Characters outside ASCII are converted to the ANSI code page this many UTF-16 units at a time.
constexpr std::size_t kRunUnits = 64;

enum class Encoding { Ansi, Utf8, Utf16LE, Utf16BE };

// The bytes of a regular file, read in chunks, with no limit on its size.
class RawFile {
  public:
    explicit RawFile(const char* path) {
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
    ~RawFile() {
        if (fd_ >= 0)
            close(fd_);
    }
    RawFile(const RawFile&) = delete;
    RawFile& operator=(const RawFile&) = delete;

    bool IsOpen() const { return fd_ >= 0; }

    int Get() {
        if (pos_ == length_ && !Fill())
            return kEnd;
        return static_cast<unsigned char>(chunk_[pos_++]);
    }

  private:
    bool Fill() {
        if (fd_ < 0 || ended_)
            return false;
        ssize_t got;
        do {
            got = read(fd_, chunk_, sizeof chunk_);
        } while (got < 0 && errno == EINTR);
        if (got <= 0) {
            ended_ = true;
            return false;
        }
        length_ = static_cast<std::size_t>(got);
        pos_ = 0;
        return true;
    }

    int fd_ = -1;
    bool ended_ = false;
    char chunk_[64 * 1024];
    std::size_t length_ = 0;
    std::size_t pos_ = 0;
};

// The file as ANSI code page bytes, as the profile functions see it: a UTF-8 or UTF-16 (LE or
// BE) file announces itself with its byte order mark and is read as text, converted to the ANSI
// code page (a character the code page lacks becomes its default character); a file without one
// is taken as ANSI bytes.
class ProfileFile {
  public:
    explicit ProfileFile(const char* path) : raw_(path) {
        if (raw_.IsOpen())
            DetectEncoding();
    }
    bool IsOpen() const { return raw_.IsOpen(); }

    // The next byte, or kEnd at the end of the file.
    int Get() {
        if (next_ < pending_.size())
            return static_cast<unsigned char>(pending_[next_++]);
        pending_.clear();
        next_ = 0;
        if (encoding_ == Encoding::Ansi)
            return raw_.Get();
        return Decoded();
    }

  private:
    void DetectEncoding() {
        const int a = raw_.Get();
        const int b = a == kEnd ? kEnd : raw_.Get();
        if (a == 0xFF && b == 0xFE) {
            encoding_ = Encoding::Utf16LE;
            return;
        }
        if (a == 0xFE && b == 0xFF) {
            encoding_ = Encoding::Utf16BE;
            return;
        }
        const int c = (a == 0xEF && b == 0xBB) ? raw_.Get() : kEnd;
        if (c == 0xBF) {
            encoding_ = Encoding::Utf8;
            return;
        }
        // No mark: the bytes read are the text's own.
        for (int byte : {a, b, c})
            if (byte != kEnd)
                pending_.push_back(static_cast<char>(byte));
    }

    // One code point of the file (U+FFFD for what is not well-formed), or kEnd.
    long NextCodePoint() {
        if (encoding_ == Encoding::Utf8)
            return NextUtf8();
        const long unit = NextUtf16Unit();
        if (unit < 0xD800 || unit > 0xDBFF)
            return unit;
        // A high surrogate: its pair follows, or it stands alone.
        const long low = NextUtf16Unit();
        if (low >= 0xDC00 && low <= 0xDFFF)
            return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        heldUnit_ = low;
        return 0xFFFD;
    }
    long NextUtf16Unit() {
        if (heldUnit_ != kNone) {
            const long unit = heldUnit_;
            heldUnit_ = kNone;
            return unit;
        }
        const int a = raw_.Get();
        const int b = a == kEnd ? kEnd : raw_.Get();
        if (b == kEnd)
            return kEnd; // a lone last byte is no character
        return encoding_ == Encoding::Utf16LE ? (b << 8 | a) : (a << 8 | b);
    }
    long NextUtf8() {
        int c = heldByte_ != kNone ? heldByte_ : raw_.Get();
        heldByte_ = kNone;
        if (c == kEnd || c < 0x80)
            return c;
        int extra = 0;
        long cp = 0;
        if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return 0xFFFD;
        }
        for (int i = 0; i < extra; ++i) {
            const int next = raw_.Get();
            if (next == kEnd || (next & 0xC0) != 0x80) {
                heldByte_ = next; // read again as the start of what follows
                return 0xFFFD;
            }
            cp = cp << 6 | (next & 0x3F);
        }
        // Overlong forms, surrogates and what lies past U+10FFFF are not characters.
        const long least = extra == 1 ? 0x80 : extra == 2 ? 0x800 : 0x10000;
        if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return 0xFFFD;
        return cp;
    }

    // ASCII passes straight; a run of other characters is converted to the ANSI code page in one
    // go, and the ASCII character that ends it follows it.
    int Decoded() {
        long cp = heldCodePoint_ != kNone ? heldCodePoint_ : NextCodePoint();
        heldCodePoint_ = kNone;
        if (cp == kEnd || cp < 0x80)
            return static_cast<int>(cp);
        std::u16string run;
        while (cp != kEnd && cp >= 0x80 && run.size() < kRunUnits) {
            if (cp >= 0x10000) {
                run.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
                run.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
            } else {
                run.push_back(static_cast<char16_t>(cp));
            }
            cp = NextCodePoint();
        }
        heldCodePoint_ = cp == kEnd ? kNone : cp;
        if (cp == kEnd)
            atEnd_ = true;
        std::vector<char> ansi;
        const std::size_t count = WideToAnsi(run.c_str(), ansi);
        pending_.assign(ansi.data(), count);
        next_ = 0;
        if (pending_.empty())
            return atEnd_ ? kEnd : Get();
        return static_cast<unsigned char>(pending_[next_++]);
    }

    static constexpr long kNone = -2;
    RawFile raw_;
    Encoding encoding_ = Encoding::Ansi;
    std::string pending_; // bytes already decoded, from next_ on
    std::size_t next_ = 0;
    long heldUnit_ = kNone;
    int heldByte_ = kNone;
    long heldCodePoint_ = kNone;
    bool atEnd_ = false;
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
    // The profile functions read the value into 30 characters (29 and the terminator) and take
    // the number from what fits.
    char text[30];
    if (ReadProfileString(section, key, "", text, sizeof text, path) == 0)
        return static_cast<unsigned int>(defaultValue);
    const char* p = text;
    while (*p != 0 && static_cast<unsigned char>(*p) <= ' ')
        ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+')
        ++p;
    unsigned base = 10;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'o' || p[1] == 'b')) {
        base = p[1] == 'x' ? 16 : p[1] == 'o' ? 8 : 2;
        p += 2;
    }
    std::uint32_t value = 0;
    for (;; ++p) {
        unsigned digit = 99;
        if (*p >= '0' && *p <= '9')
            digit = static_cast<unsigned>(*p - '0');
        else if (*p >= 'a' && *p <= 'z')
            digit = static_cast<unsigned>(*p - 'a' + 10);
        else if (*p >= 'A' && *p <= 'Z')
            digit = static_cast<unsigned>(*p - 'A' + 10);
        if (digit >= base)
            break;
        value = value * base + digit;
    }
    return negative ? 0u - value : value;
}

} // namespace kestro::platform
