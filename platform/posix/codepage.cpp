#include "kestro/platform/codepage.h"

#include <cstdint>
#include <cstring>
#include <iconv.h>
#include <string.h>

// The ANSI code page here is code page 949 (Unified Hangul Code), which glibc's iconv knows as
// "CP949". ASCII is the same on both sides; every other character is converted on its own
// through UTF-32LE, so that a surrogate pair is one unit for iconv and a character the other side
// lacks is replaced by exactly one default character.
namespace kestro::platform {
namespace {

constexpr const char* kAnsiCharset = "CP949";
constexpr const char* kUnitCharset = "UTF-32LE";
constexpr char kDefaultChar = '?';

// Opened on the first character that needs it: text that is all ASCII, as keys, PINs and
// passcodes are, never loads the code page's conversion tables.
class Converter {
  public:
    Converter(const char* to, const char* from) : to_(to), from_(from) {}
    ~Converter() {
        if (opened_ && ok())
            iconv_close(cd_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool ok() const {
        if (!opened_) {
            cd_ = iconv_open(to_, from_);
            opened_ = true;
        }
        return cd_ != reinterpret_cast<iconv_t>(-1);
    }
    iconv_t get() const { return cd_; }
    void reset() const { iconv(cd_, nullptr, nullptr, nullptr, nullptr); }

  private:
    const char* to_;
    const char* from_;
    mutable bool opened_ = false;
    mutable iconv_t cd_ = reinterpret_cast<iconv_t>(-1);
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

// Converts in[0..inSize) with a fresh conversion state and returns the bytes written to out, or
// 0 when iconv produced nothing. The converter is not trusted to stop at a bad sequence: glibc's
// code page 949 decoder steps over some unassigned pairs before reporting them, so what it
// consumed is taken only together with what it produced, and only from this one character's
// bytes. consumed (optional) receives the input bytes behind the output.
std::size_t ConvertOne(const Converter& conv, const void* in, std::size_t inSize, void* out,
                       std::size_t outSize, std::size_t* consumed = nullptr) {
    conv.reset();
    char* src = static_cast<char*>(const_cast<void*>(in));
    std::size_t srcLeft = inSize;
    char* dst = static_cast<char*>(out);
    std::size_t dstLeft = outSize;
    iconv(conv.get(), &src, &srcLeft, &dst, &dstLeft);
    if (consumed)
        *consumed = inSize - srcLeft;
    return outSize - dstLeft;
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

    Converter conv(kAnsiCharset, kUnitCharset);
    std::size_t written = 0;
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        }
        if (cp < 0x80) {
            out[written++] = static_cast<char>(cp);
            continue;
        }
        // Unpaired surrogates go in as they are: iconv refuses them, which yields the default
        // character just like any other character the code page lacks. Without a converter
        // only ASCII can be carried faithfully.
        unsigned char unit[4];
        PutUnit32(unit, cp);
        char bytes[4];
        const std::size_t n =
            conv.ok() ? ConvertOne(conv, unit, sizeof unit, bytes, sizeof bytes) : 0;
        if (n == 0 || n > 2) {
            out[written++] = kDefaultChar;
        } else {
            std::memcpy(&out[written], bytes, n);
            written += n;
        }
        explicit_bzero(unit, sizeof unit);
        explicit_bzero(bytes, sizeof bytes);
    }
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
    std::size_t at = 0;
    while (at < ansi.size()) {
        const unsigned char lead = static_cast<unsigned char>(ansi[at]);
        if (lead < 0x80) {
            result.push_back(static_cast<char16_t>(lead));
            ++at;
            continue;
        }
        // One character at a time, from at most the two bytes a code page 949 character takes.
        // An invalid or cut-off byte becomes the default character on its own; the byte after
        // it starts afresh, so a bad lead byte does not swallow a good ASCII byte behind it.
        const std::size_t take = ansi.size() - at < 2 ? 1 : 2;
        unsigned char unit[8];
        std::size_t consumed = 0;
        const std::size_t n =
            conv.ok() ? ConvertOne(conv, ansi.data() + at, take, unit, sizeof unit, &consumed) : 0;
        if (n < 4) {
            result.push_back(static_cast<char16_t>(kDefaultChar));
            ++at;
        } else {
            for (std::size_t u = 0; u + 4 <= n; u += 4)
                AppendUtf16(result, GetUnit32(unit + u));
            at += consumed;
        }
        explicit_bzero(unit, sizeof unit);
    }
    return result;
}

std::u16string Cp949ToWide(std::string_view cp949) {
    return AnsiToWide(cp949);
}

} // namespace kestro::platform
