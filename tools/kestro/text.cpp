#include "text.h"

namespace kestro::cli {

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    // Never more units than bytes; reserved so that a secret is never copied by growth.
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // These values stand unless a whole valid sequence is found. A bad byte thus gives one
        // U+FFFD and the scan goes on at the very next byte: E2 82 at the end of the text gives
        // two of them.
        char32_t cp = 0xFFFD;
        std::size_t length = 1;
        // The number of bytes that must follow the lead byte; 4 marks a byte that cannot start a
        // sequence. These are 0x80 to 0xC1 (continuation bytes, and leads that would encode ASCII
        // in two bytes) and 0xF5 upwards, beyond U+10FFFF.
        std::size_t extra = c < 0x80   ? 0
                            : c < 0xC2 ? 4
                            : c < 0xE0 ? 1
                            : c < 0xF0 ? 2
                            : c < 0xF5 ? 3
                                       : 4;
        if (extra == 0) {
            cp = c;
        } else if (extra < 4 && text.size() - i > extra) {
            // The mask keeps the payload of the lead byte: 0x1F, 0x0F or 0x07 for one, two or
            // three more bytes. For E2 82 AC the value goes from 0x2 to 0x82 to 0x20AC, the euro
            // sign.
            char32_t value = c & (0x3F >> extra);
            bool ok = true;
            for (std::size_t k = 1; ok && k <= extra; ++k) {
                unsigned char n = static_cast<unsigned char>(text[i + k]);
                ok = (n & 0xC0) == 0x80;
                value = value << 6 | (n & 0x3F);
            }
            // The smallest value that needs this many extra bytes, which rejects overlong forms:
            // E0 80 80 decodes to 0, below 0x800. Surrogate values are rejected too, as they are
            // not characters.
            constexpr char32_t kMinimum[] = {0, 0x80, 0x800, 0x10000};
            if (ok && value >= kMinimum[extra] && value <= 0x10FFFF &&
                !(value >= 0xD800 && value <= 0xDFFF)) {
                cp = value;
                length = extra + 1;
            }
        }
        if (cp >= 0x10000) {
            // U+1F600 leaves 0xF600, whose upper ten bits give D83D and lower ten bits DE00.
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
        i += length;
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] <= 0xDFFF) {
            // The reverse of the split above: D83D DE00 gives 0x10000 + 0xF400 + 0x200, which is
            // 0x1F600. The low half is used up here, so the index moves past it.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            // The shift binds tighter than the bitwise or, so this is 0xC0 | (cp >> 6): U+00E9
            // becomes C3 A9.
            out += static_cast<char>(0xC0 | cp >> 6);
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | cp >> 12);
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | cp >> 18);
            out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
            out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::string BstrToUtf8(BSTR text) {
    if (!text)
        return {};
    // The length comes from the BSTR itself, so null characters inside the text are kept.
    return Utf16ToUtf8(std::u16string_view(text, SysStringLen(text)));
}

OwnedBstr::OwnedBstr(std::string_view utf8, bool secret) : secret_(secret) {
    std::u16string wide = Utf8ToUtf16(utf8);
    value_ = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    // Wiped whether or not the string was marked secret. value_ is null if the allocation failed,
    // and get() then returns null.
    Wipe(wide.data(), wide.size() * sizeof(char16_t));
}

OwnedBstr::~OwnedBstr() {
    // SysStringLen counts units, hence the multiplication to get bytes. It has to happen before
    // the free, after which the memory is no longer ours.
    if (value_ && secret_)
        Wipe(value_, SysStringLen(value_) * sizeof(OLECHAR));
    SysFreeString(value_);
}

// For passing as an output parameter: the old string is freed first, as the callee overwrites the
// pointer. What it stores there belongs to this object and is freed by the destructor.
BSTR* OwnedBstr::out() {
    SysFreeString(value_);
    value_ = nullptr;
    return &value_;
}

} // namespace kestro::cli
