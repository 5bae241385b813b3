#include "kestro/platform/codepage.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iconv.h>
#include <string.h>

// The ANSI code page here is code page 949 (Unified Hangul Code), which glibc's iconv knows as
// "CP949". Conversions go through UTF-32LE so that a surrogate pair is one unit for iconv and a
// character the other side lacks can be replaced by exactly one default character.
namespace kestro::platform {
namespace {

constexpr const char* kAnsiCharset = "CP949";
constexpr const char* kUnitCharset = "UTF-32LE";
constexpr char kDefaultChar = '?';

class Converter {
  public:
    Converter(const char* to, const char* from) : cd_(iconv_open(to, from)) {}
    ~Converter() {
        if (ok())
            iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }
    void reset() const { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

  private:
    iconv_t cd_;
};

void PutUnit32(unsigned char* at, std::uint32_t cp) {
    at[0] = static_cast<unsigned char>(cp);
    at[1] = static_cast<unsigned char>(cp >> 8);
    at[2] = static_cast<unsigned char>(cp >> 16);
    at[3] = static_cast<unsigned char>(cp >> 24);
}

std::uint32_t GetUnit32(const unsigned char* at) {
    return static_cast<std::uint32_t>(at[0]) | static_cast<std::uint32_t>(at[1]) << 8 |
           static_cast<std::uint32_t>(at[2]) << 16 | static_cast<std::uint32_t>(at[3]) << 24;
}

void AppendUtf16(std::u16string& out, std::uint32_t cp) {
    if (cp >= 0x10000 && cp <= 0x10FFFF) {
        cp -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
        out.push_back(static_cast<char16_t>(cp));
    }
}

} // namespace

std::size_t WideToAnsi(const char16_t* text, std::vector<char>& out) {
    if (!out.empty())
        explicit_bzero(out.data(), out.size());
    out.clear();
    std::size_t units = 0;
    if (text)
        while (text[units] != u'\0')
            ++units;

    // Code page 949 needs at most two bytes for any character, and a character takes at least
    // one UTF-16 unit, so this never runs short.
    out.assign(2 * units + 1, '\0');
    if (units == 0)
        return 0;

    // Unpaired surrogates go in as they are: iconv refuses them, which yields the default
    // character just like any other character the code page lacks.
    std::vector<unsigned char> wide(4 * units);
    std::size_t count = 0;
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        }
        PutUnit32(&wide[4 * count++], cp);
    }

    std::size_t written = 0;
    Converter conv(kAnsiCharset, kUnitCharset);
    if (!conv.ok()) {
        // Without a converter only ASCII can be carried faithfully.
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t cp = GetUnit32(&wide[4 * i]);
            out[written++] = cp < 0x80 ? static_cast<char>(cp) : kDefaultChar;
        }
    } else {
        char* in = reinterpret_cast<char*>(wide.data());
        std::size_t inLeft = 4 * count;
        char* dst = out.data();
        std::size_t dstLeft = out.size() - 1;
        while (inLeft > 0) {
            if (iconv(conv.get(), &in, &inLeft, &dst, &dstLeft) != static_cast<std::size_t>(-1))
                break;
            if (errno != EILSEQ && errno != EINVAL)
                break;
            // One default character for the one character the code page cannot hold.
            if (dstLeft == 0)
                break;
            *dst++ = kDefaultChar;
            --dstLeft;
            in += 4;
            inLeft -= 4;
            conv.reset();
        }
        written = static_cast<std::size_t>(dst - out.data());
    }
    explicit_bzero(wide.data(), wide.size());
    out[written] = '\0';
    out.resize(written + 1);
    return written;
}

std::u16string AnsiToWide(std::string_view ansi) {
    std::u16string result;
    if (ansi.empty())
        return result;
    result.reserve(ansi.size());

    Converter conv(kUnitCharset, kAnsiCharset);
    if (!conv.ok()) {
        for (unsigned char byte : ansi)
            result.push_back(byte < 0x80 ? static_cast<char16_t>(byte) : u'?');
        return result;
    }

    // A double-byte character yields one unit, a single byte at most one, so 4 bytes of
    // UTF-32 per input byte is always enough.
    std::vector<unsigned char> wide(4 * ansi.size());
    char* in = const_cast<char*>(ansi.data());
    std::size_t inLeft = ansi.size();
    std::size_t produced = 0;
    while (inLeft > 0) {
        char* dst = reinterpret_cast<char*>(wide.data() + produced);
        std::size_t dstLeft = wide.size() - produced;
        const std::size_t rc = iconv(conv.get(), &in, &inLeft, &dst, &dstLeft);
        produced = wide.size() - dstLeft;
        if (rc != static_cast<std::size_t>(-1))
            break;
        if (errno != EILSEQ && errno != EINVAL)
            break;
        // An invalid or cut-off byte becomes the default character on its own; the byte after
        // it starts afresh, so a bad lead byte does not swallow a good ASCII byte behind it.
        if (dstLeft < 4)
            break;
        PutUnit32(wide.data() + produced, static_cast<std::uint32_t>(kDefaultChar));
        produced += 4;
        ++in;
        --inLeft;
        conv.reset();
    }
    for (std::size_t at = 0; at + 4 <= produced; at += 4)
        AppendUtf16(result, GetUnit32(&wide[at]));
    explicit_bzero(wide.data(), wide.size());
    return result;
}

std::u16string Cp949ToWide(std::string_view cp949) {
    return AnsiToWide(cp949);
}

} // namespace kestro::platform
