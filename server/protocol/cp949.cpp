#include "protocol/cp949.h"

#include <cerrno>
#include <iconv.h>

namespace otpd {

namespace {

std::optional<std::string> convert(const char* to, const char* from, std::string_view text) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return std::nullopt;
    }
    std::string out(text.size() * 4 + 16, '\0');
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
    if (!ok) {
        return std::nullopt;
    }
    out.resize(out.size() - out_left);
    return out;
}

} // namespace

std::optional<std::string> utf8_to_cp949(std::string_view utf8) {
    return convert("CP949", "UTF-8", utf8);
}

std::optional<std::string> cp949_to_utf8(std::string_view cp949) {
    return convert("UTF-8", "CP949", cp949);
}

} // namespace otpd
