#include "api/api_token.h"

#include <kestro/common/secret.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace otpd {

namespace {

constexpr std::size_t kMinToken = 16;
constexpr std::size_t kMaxToken = 1024;

// Every API request hashes the token it presents. SHA256() looks the digest up in the provider
// tables and makes and frees a context each time, which cost four times the hash itself; the
// digest is fetched once and each thread keeps one context.
struct Sha256 {
    Sha256() : md(EVP_MD_fetch(nullptr, "SHA256", nullptr)), ctx(EVP_MD_CTX_new()) {}
    ~Sha256() {
        EVP_MD_CTX_free(ctx);
        EVP_MD_free(md);
    }
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    bool digest(std::string_view text, std::uint8_t* out) {
        unsigned size = 0;
        return md != nullptr && ctx != nullptr && EVP_DigestInit_ex2(ctx, md, nullptr) == 1 &&
               EVP_DigestUpdate(ctx, text.data(), text.size()) == 1 &&
               EVP_DigestFinal_ex(ctx, out, &size) == 1 && size == 32;
    }

    EVP_MD* md;
    EVP_MD_CTX* ctx;
};

// 32 bytes to `out`.
void digest_of(std::string_view text, std::uint8_t* out) {
    thread_local Sha256 sha256;
    if (!sha256.digest(text, out)) {
        SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out);
    }
}

} // namespace

std::optional<ApiToken> ApiToken::load(const std::string& path, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) {
        error = "cannot open the API token file " + path + ": " + std::strerror(errno);
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = "the API token file " + path + " is not a regular file";
        return std::nullopt;
    }
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        error =
            "the API token file " + path + " must be ours and readable by nobody else (chmod 600)";
        return std::nullopt;
    }
    kestro::SecretBytes<kMaxToken + 2> buffer;
    ssize_t got = ::read(fd, buffer.data(), buffer.size());
    ::close(fd);
    std::size_t size = got > 0 ? static_cast<std::size_t>(got) : 0;
    std::size_t end = 0;
    while (end < size && buffer[end] != '\n' && buffer[end] != '\r') {
        ++end;
    }
    std::optional<ApiToken> token;
    if (end < kMinToken || end > kMaxToken) {
        error = "the API token in " + path + " must be 16 to 1024 characters on its first line";
    } else {
        token.emplace();
        digest_of(std::string_view(reinterpret_cast<const char*>(buffer.data()), end),
                  token->digest_.data());
    }
    return token;
}

bool ApiToken::matches_header(std::string_view header) const {
    // credentials = auth-scheme 1*SP token68, the scheme matched without regard to case
    // (RFC 9110 11.1 and 11.4); what the parser left of the field's trailing whitespace goes.
    constexpr std::string_view scheme = "bearer";
    if (header.size() <= scheme.size() || header[scheme.size()] != ' ') {
        return false;
    }
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = header[i];
        if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) {
            return false;
        }
    }
    std::string_view credentials = header.substr(scheme.size());
    credentials.remove_prefix(std::min(credentials.find_first_not_of(' '), credentials.size()));
    while (!credentials.empty() && (credentials.back() == ' ' || credentials.back() == '\t')) {
        credentials.remove_suffix(1);
    }
    if (credentials.empty()) {
        return false;
    }
    kestro::SecretBytes<32> presented;
    digest_of(credentials, presented.data());
    return CRYPTO_memcmp(presented.data(), digest_.data(), digest_.size()) == 0;
}

} // namespace otpd
