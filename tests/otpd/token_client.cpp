#include "token_client.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace otpd_test {

namespace {

using Clock = std::chrono::steady_clock;

// Overwrites bytes in place and does not grow `out`, so offset + text.size() must not exceed
// out.size().
void put_text(Bytes& out, std::size_t offset, const std::string& text) {
    std::memcpy(out.data() + offset, text.data(), text.size());
}

// Frees the context on every way out of agree(); BN_CTX_free accepts null, so a failed allocation
// needs no extra check here.
struct BnCtx {
    BN_CTX* ctx = BN_CTX_new();
    ~BnCtx() { BN_CTX_free(ctx); }
};

// Reads the bytes as one big-endian number. The caller owns the result and must free it.
BIGNUM* bn(const Bytes& b) {
    return BN_bin2bn(b.data(), static_cast<int>(b.size()), nullptr);
}

} // namespace

int connect_loopback(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect closes the descriptor, so -1 is the one value that means failure and
    // nothing leaks.
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        fd = -1;
    }
    return fd;
}

int connect_to(const std::string& address, int port, const std::string& source) {
    sockaddr_storage to{};
    sockaddr_storage from{};
    socklen_t size = 0;
    auto fill = [&](const std::string& text, int at_port, sockaddr_storage& out) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
        if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
            v4->sin_family = AF_INET;
            v4->sin_port = htons(static_cast<std::uint16_t>(at_port));
            return static_cast<socklen_t>(sizeof *v4);
        }
        if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
            v6->sin6_family = AF_INET6;
            v6->sin6_port = htons(static_cast<std::uint16_t>(at_port));
            return static_cast<socklen_t>(sizeof *v6);
        }
        return static_cast<socklen_t>(0);
    };
    size = fill(address, port, to);
    if (size == 0) {
        return -1;
    }
    int fd = socket(to.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    socklen_t from_size = source.empty() ? 0 : fill(source, 0, from);
    if ((!source.empty() &&
         (from_size == 0 || bind(fd, reinterpret_cast<sockaddr*>(&from), from_size) != 0)) ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), size) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TokenConnection::TokenConnection(int port, const std::string& address, const std::string& source)
    : fd_(connect_to(address, port, source)) {}

TokenConnection::~TokenConnection() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

bool TokenConnection::send_raw(const Bytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // send may take only part of the data, so each pass resumes at `sent`. MSG_NOSIGNAL turns
        // a write to a closed peer into an error return instead of a SIGPIPE that would kill the
        // test.
        ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

bool TokenConnection::send_frame(const Bytes& body) {
    auto size = static_cast<std::uint32_t>(body.size());
    // High byte first: a 144-byte body is preceded by 00 00 00 90.
    Bytes frame = {static_cast<std::uint8_t>(size >> 24), static_cast<std::uint8_t>(size >> 16),
                   static_cast<std::uint8_t>(size >> 8), static_cast<std::uint8_t>(size)};
    frame.insert(frame.end(), body.begin(), body.end());
    return send_raw(frame);
}

std::optional<Bytes> TokenConnection::read_frame(int timeout_ms) {
    // One deadline covers header and body together, so a peer that trickles bytes cannot stretch
    // the timeout.
    auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    auto read_exact = [&](std::uint8_t* out, std::size_t size) {
        std::size_t got = 0;
        while (got < size) {
            auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd pfd{fd_, POLLIN, 0};
            // The time left is tested before poll because a negative timeout would make poll wait
            // forever.
            if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
                return false;
            }
            ssize_t n = recv(fd_, out + got, size - got, 0);
            if (n <= 0) {
                return false;
            }
            got += static_cast<std::size_t>(n);
        }
        return true;
    };
    std::uint8_t header[4];
    if (!read_exact(header, 4)) {
        return std::nullopt;
    }
    std::uint32_t size = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                         (std::uint32_t{header[2]} << 8) | header[3];
    // Bounds the allocation below. The refused body stays unread, so the stream is no longer at a
    // frame boundary and the connection is of no further use for frames.
    if (size > 1024) {
        return std::nullopt;
    }
    Bytes body(size);
    if (!read_exact(body.data(), size)) {
        return std::nullopt;
    }
    return body;
}

bool TokenConnection::closed_by_server(int timeout_ms) {
    pollfd pfd{fd_, POLLIN, 0};
    if (poll(&pfd, 1, timeout_ms) <= 0) {
        return false;
    }
    std::uint8_t byte;
    // poll reports both data and end of stream as readable; recv tells them apart. A result of 1
    // means the server sent something, which yields false and consumes that byte.
    ssize_t n = recv(fd_, &byte, 1, 0);
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

std::optional<DhParams> parse_dh_block(const Bytes& block) {
    DhParams out;
    std::size_t at = 0;
    // Each field is a 2-byte big-endian length and then that many bytes: 00 80 announces 128. Both
    // bounds are checked before the bytes are read, and bytes after the third field are ignored.
    for (Bytes* field : {&out.p, &out.g, &out.gy}) {
        if (at + 2 > block.size()) {
            return std::nullopt;
        }
        std::size_t size = (std::size_t{block[at]} << 8) | block[at + 1];
        at += 2;
        if (at + size > block.size()) {
            return std::nullopt;
        }
        field->assign(block.begin() + static_cast<long>(at),
                      block.begin() + static_cast<long>(at + size));
        at += size;
    }
    return out;
}

// Picks a random private exponent x below p, then computes g^x mod p to send and gy^x mod p as the
// shared secret. x never leaves this function, so each call gives a fresh key pair.
std::optional<TokenKeys> agree(const DhParams& params) {
    BnCtx c;
    BIGNUM* p = bn(params.p);
    BIGNUM* g = bn(params.g);
    BIGNUM* gy = bn(params.gy);
    BIGNUM* x = BN_new();
    BIGNUM* pub = BN_new();
    BIGNUM* k = BN_new();
    std::optional<TokenKeys> out;
    int m = BN_num_bytes(p);
    if (c.ctx != nullptr && p && g && gy && x && pub && k && BN_rand_range(x, p) == 1 &&
        BN_mod_exp(pub, g, x, p, c.ctx) == 1 && BN_mod_exp(k, gy, x, p, c.ctx) == 1) {
        TokenKeys keys;
        keys.public_value.resize(static_cast<std::size_t>(m));
        // Pads on the left with zeros to the length of p; a plain conversion would shorten the
        // value whenever its top byte is zero.
        BN_bn2binpad(pub, keys.public_value.data(), m);
        Bytes secret(static_cast<std::size_t>(BN_num_bytes(k)));
        BN_bn2bin(k, secret.data());
        // Key and IV take 16 bytes each, so a secret that has fewer than 32 bytes without its
        // leading zeros gives no keys.
        if (secret.size() >= 32) {
            std::memcpy(keys.key, secret.data(), 16);
            std::memcpy(keys.iv, secret.data() + 16, 16);
            out = std::move(keys);
        }
    }
    // Runs after success and failure alike, since BN_clear_free accepts null; it also wipes x and
    // k before freeing them.
    for (BIGNUM* n : {p, g, gy, x, pub, k}) {
        BN_clear_free(n);
    }
    return out;
}

Bytes build_request(const std::string& identifier, const std::string& code) {
    // Starting from spaces means that gaps between fields, and the tails of short ones, need no
    // padding code.
    Bytes r(136, ' ');
    r[0] = 0;
    r[1] = 0;
    r[2] = 0;
    r[3] = 42;
    put_text(r, 4, "CM008");
    put_text(r, 9, "1");
    put_text(r, 24, "P00");
    put_text(r, 27, "generic");
    put_text(r, 42, "010001");
    put_text(r, 48, "6802011212121");
    put_text(r, 61, "PB0000");
    put_text(r, 67, "130416");
    put_text(r, 73, "140509");
    put_text(r, 79, "1");
    put_text(r, 80, "0023");
    // The cuts keep put_text in bounds: 94 + 32 = 126, where the code starts, and 126 + 10 = 136,
    // the end. They count bytes, not characters.
    put_text(r, 94, identifier.substr(0, 32));
    put_text(r, 126, code.substr(0, 10));
    return r;
}

std::optional<Bytes> aes_cbc(bool encrypt, const TokenKeys& keys, const Bytes& data) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Padding can add up to one 16-byte block when encrypting, hence the spare room; the resize
    // below trims it to what was written.
    Bytes out(data.size() + 16);
    int n = 0;
    int tail = 0;
    bool ok =
        ctx != nullptr &&
        EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, keys.key, keys.iv, encrypt ? 1 : 0) ==
            1 &&
        EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, out.data() + n, &tail) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        return std::nullopt;
    }
    out.resize(static_cast<std::size_t>(n + tail));
    return out;
}

std::string Registration::result() const {
    // The result code sits at offsets 61 to 66, the place where build_request writes its own; a
    // shorter reply gives an empty string.
    return reply.size() >= 67 ? std::string(reply.begin() + 61, reply.begin() + 67) : "";
}

std::string Registration::description() const {
    return reply.size() > 94 ? std::string(reply.begin() + 94, reply.end()) : "";
}

std::optional<Registration> register_token(int port, const std::string& identifier,
                                           const std::string& code, const std::string& address,
                                           const std::string& source) {
    TokenConnection conn(port, address, source);
    if (!conn.connected()) {
        return std::nullopt;
    }
    auto block = conn.read_frame();
    if (!block) {
        return std::nullopt;
    }
    auto params = parse_dh_block(*block);
    if (!params) {
        return std::nullopt;
    }
    auto keys = agree(*params);
    if (!keys || !conn.send_frame(keys->public_value)) {
        return std::nullopt;
    }
    Registration reg{*params, build_request(identifier, code), {}};
    auto sealed = aes_cbc(true, *keys, reg.request);
    if (!sealed || sealed->size() != 144 || !conn.send_frame(*sealed)) {
        return std::nullopt;
    }
    auto answer = conn.read_frame();
    if (!answer) {
        return std::nullopt;
    }
    auto reply = aes_cbc(false, *keys, *answer);
    if (!reply) {
        return std::nullopt;
    }
    reg.reply = std::move(*reply);
    return reg;
}

std::string hex_upper(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 0x0f];
    }
    return out;
}

std::string token_passcode(const Bytes& seed, std::uint32_t counter, int digits) {
    std::uint8_t msg[4] = {
        static_cast<std::uint8_t>(counter >> 24), static_cast<std::uint8_t>(counter >> 16),
        static_cast<std::uint8_t>(counter >> 8), static_cast<std::uint8_t>(counter)};
    std::uint8_t mac[20];
    unsigned int len = 0;
    HMAC(EVP_sha1(), seed.data(), static_cast<int>(seed.size()), msg, 4, mac, &len);
    // The low four bits give 0 to 15, so the last byte read below is at most mac[18], inside the
    // 20-byte digest.
    int off = mac[19] & 0x0f;
    // Masking the top bit keeps the value within 31 bits.
    std::uint32_t v = (std::uint32_t{mac[off]} & 0x7f) << 24 | std::uint32_t{mac[off + 1]} << 16 |
                      std::uint32_t{mac[off + 2]} << 8 | mac[off + 3];
    // Any digit count other than 7 or 8 is reduced as if it were 6.
    std::uint32_t mod = digits == 8 ? 100000000u : digits == 7 ? 10000000u : 1000000u;
    char text[16];
    // Keeps leading zeros: 4321 with six digits becomes "004321".
    std::snprintf(text, sizeof text, "%0*u", digits, v % mod);
    return text;
}

} // namespace otpd_test
