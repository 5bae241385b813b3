#include "protocol/cp949.h"

#include <cerrno>
#include <iconv.h>

namespace otpd {

namespace {

// Converts into `out`, which is left holding whatever was converted when it fails.
bool convert(const char* to, const char* from, std::string_view text, std::string& out) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return false;
    }
    out.assign(text.size() * 4 + 16, '\0');
    char* in = const_cast<char*>(text.data());
    std::size_t in_left = text.size();
    char* dest = out.data();
    std::size_t out_left = out.size();
    // Any invalid or unconvertible sequence fails the whole text: a name that changed on the way
    // would be somebody else's.
    std::size_t rc = iconv(cd, &in, &in_left, &dest, &out_left);
    bool ok = rc != static_cast<std::size_t>(-1) && in_left == 0 &&
              iconv(cd, nullptr, nullptr, &dest, &out_left) != static_cast<std::size_t>(-1);
    // glibc counts characters it could only approximate; none are acceptable.
    ok = ok && rc == 0;
    iconv_close(cd);
    if (ok) {
        out.resize(out.size() - out_left);
    }
    return ok;
}

std::optional<std::string> as_text(const char* to, const char* from, std::string_view in) {
    std::string out;
    if (!convert(to, from, in, out)) {
        return std::nullopt;
    }
    return out;
}

bool as_secret(const char* to, const char* from, std::string_view in, kestro::Secret& out) {
    // Emptied first, so that the buffer the conversion may give back holds nothing.
    out.Clear();
    if (!convert(to, from, in, out.text())) {
        out.Clear();
        return false;
    }
    return true;
}

} // namespace

std::optional<std::string> utf8_to_cp949(std::string_view utf8) {
    return as_text("CP949", "UTF-8", utf8);
}

std::optional<std::string> cp949_to_utf8(std::string_view cp949) {
    return as_text("UTF-8", "CP949", cp949);
}

bool utf8_to_cp949(std::string_view utf8, kestro::Secret& out) {
    return as_secret("CP949", "UTF-8", utf8, out);
}

bool cp949_to_utf8(std::string_view cp949, kestro::Secret& out) {
    return as_secret("UTF-8", "CP949", cp949, out);
}

} // namespace otpd
