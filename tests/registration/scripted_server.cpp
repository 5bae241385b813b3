/*
 * Plays the server half of a Diffie-Hellman exchange followed by one encrypted request and reply,
 * with a script able to replace, split or alter what is sent. Serve holds the whole conversation
 * on one descriptor and closes it at the end. PairServer and LoopbackServer each run Serve on a
 * thread of their own, over a socket pair or an accepted TCP connection. That thread fills the
 * ServerSeen record, so tests read it through Finish, which joins the thread first.
 */
#include "scripted_server.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace registration_test {
namespace {

// Loops because send may take fewer bytes than it is offered. With 10 bytes of data and a piece of
// 4, the chunks are at most 4, 4 and 2.
bool SendBytes(int fd, const Bytes& data, std::size_t piece, unsigned pauseMilliseconds = 0) {
    std::size_t sent = 0;
    while (sent < data.size()) {
        std::size_t chunk = data.size() - sent;
        if (piece)
            chunk = std::min(chunk, piece);
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // would end the test program.
        const ssize_t n = ::send(fd, data.data() + sent, chunk, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
        if (pauseMilliseconds)
            std::this_thread::sleep_for(std::chrono::milliseconds(pauseMilliseconds));
    }
    return true;
}

// Waits (at most 30 s) for the client to close its end or to fail, reading what it sends.
void AwaitClientClose(int fd) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    unsigned char sink[256];
    while (std::chrono::steady_clock::now() < giveUp) {
        pollfd entry{fd, POLLIN, 0};
        // The 100 ms poll lets the loop recheck its deadline. Arriving data is read and dropped,
        // because the end of the stream shows only after everything before it has been read.
        if (::poll(&entry, 1, 100) == 1 && ::recv(fd, sink, sizeof sink, 0) <= 0)
            return;
    }
}

// Ends the server's side of a connection as the script says.
void Close(int fd, const ServerScript& script) {
    if (script.holdOpen)
        AwaitClientClose(fd);
    ::close(fd);
}

// A stream socket may deliver a frame in several parts, so this reads until length bytes are in.
// On false, out may be partly filled.
bool RecvExactly(int fd, unsigned char* out, std::size_t length) {
    std::size_t got = 0;
    while (got < length) {
        const ssize_t n = ::recv(fd, out + got, length - got, 0);
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

bool RecvFrame(int fd, Bytes& body) {
    unsigned char header[4];
    if (!RecvExactly(fd, header, 4))
        return false;
    const std::uint32_t length = std::uint32_t{header[0]} << 24 | std::uint32_t{header[1]} << 16 |
                                 std::uint32_t{header[2]} << 8 | header[3];
    // The announced length is checked before it sizes the body, so a peer cannot make this
    // allocate more than 4096 bytes.
    if (length > 4096)
        return false;
    body.assign(length, 0);
    return RecvExactly(fd, body.data(), length);
}

// Gives the shortest form, without leading zero bytes, so the result can be shorter than the
// prime.
Bytes BigEndian(const BIGNUM* n) {
    Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    return out;
}

// A two-byte big-endian length, then the bytes: a 96-byte prime starts with 00 60, and the
// generator 2 becomes 00 01 02.
void AppendNumber(Bytes& block, const Bytes& number) {
    block.push_back(static_cast<unsigned char>(number.size() >> 8));
    block.push_back(static_cast<unsigned char>(number.size()));
    block.insert(block.end(), number.begin(), number.end());
}

// AES-128-CBC with PKCS#7 padding, the channel's cipher.
bool Cbc(bool encrypt, const unsigned char key[16], const unsigned char iv[16], const Bytes& in,
         Bytes& out) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    // Padding adds 1 to 16 bytes, so one spare block is enough: a 160-byte reply encrypts to 176
    // bytes.
    out.assign(in.size() + 16, 0);
    int n1 = 0;
    int n2 = 0;
    const bool ok =
        EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1 &&
        EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), static_cast<int>(in.size())) == 1 &&
        EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    // Trims to the bytes really produced. Bad padding or a partial block makes the final step
    // fail, and out is then empty.
    out.resize(ok ? static_cast<std::size_t>(n1 + n2) : 0);
    return ok;
}

struct Bn {
    BIGNUM* p = BN_new();
    ~Bn() { BN_clear_free(p); }
};

} // namespace

Bytes Frame(const Bytes& body) {
    return FrameHeader(static_cast<std::uint32_t>(body.size()), body);
}

Bytes FrameHeader(std::uint32_t announced, const Bytes& body) {
    // Sized once and filled in place (inserting after a 4-byte initializer list trips a false
    // -Warray-bounds in GCC 12).
    Bytes out(4 + body.size());
    out[0] = static_cast<unsigned char>(announced >> 24);
    out[1] = static_cast<unsigned char>(announced >> 16);
    out[2] = static_cast<unsigned char>(announced >> 8);
    out[3] = static_cast<unsigned char>(announced);
    std::copy(body.begin(), body.end(), out.begin() + 4);
    return out;
}

// The fields meet exactly: code at 61, seed at 94 to 133, EnvInfo at 134 to 159. Longer input is
// cut to its field and shorter input leaves spaces.
Bytes SuccessReply(const std::string& seedHex, const std::string& envInfo) {
    Bytes reply(160, ' ');
    std::memcpy(reply.data() + 61, "PB0000", 6);
    std::memcpy(reply.data() + 94, seedHex.data(), std::min<std::size_t>(seedHex.size(), 40));
    std::memcpy(reply.data() + 134, envInfo.data(), std::min<std::size_t>(envInfo.size(), 26));
    return reply;
}

Bytes FailureReply(const std::string& code, const std::string& text) {
    std::string reply(61, ' ');
    // Pads or cuts the code to exactly six characters, so "E1" gains four spaces and the text
    // still starts at offset 94.
    reply += (code + std::string(6, ' ')).substr(0, 6);
    reply.resize(94, ' ');
    reply += text;
    return Bytes(reply.begin(), reply.end());
}

void Serve(int fd, const ServerScript& script, ServerSeen& seen) {
    // The client's frames are not parsed on this path, so seen keeps its initial values.
    if (script.frame1Raw) {
        SendBytes(fd, *script.frame1Raw, script.piece, script.pauseMilliseconds);
        Close(fd, script);
        return;
    }
    BN_CTX* ctx = BN_CTX_new();
    Bn p, g, y, gy, pub, k;
    if (script.prime.empty())
        BN_get_rfc2409_prime_768(p.p);
    else
        BN_bin2bn(script.prime.data(), static_cast<int>(script.prime.size()), p.p);
    BN_set_word(g.p, 2);
    BN_rand_range(y.p, p.p);
    BN_mod_exp(gy.p, g.p, y.p, p.p, ctx);

    Bytes block;
    // A scripted prime goes out byte for byte, since passing it through BigEndian would drop any
    // leading zeros a test put there.
    AppendNumber(block, script.prime.empty() ? BigEndian(p.p) : script.prime);
    AppendNumber(block, BigEndian(g.p));
    AppendNumber(block, BigEndian(gy.p));

    Bytes request;
    // The order is the protocol's: the server's numbers go out, then the public value and the
    // request come in. stopAfterFrame1 is tested last, so both client frames are still read when
    // it is set.
    if (SendBytes(fd, Frame(block), script.piece, script.pauseMilliseconds) &&
        RecvFrame(fd, seen.publicValue) && RecvFrame(fd, request) && !script.stopAfterFrame1) {
        BN_bin2bn(seen.publicValue.data(), static_cast<int>(seen.publicValue.size()), pub.p);
        BN_mod_exp(k.p, pub.p, y.p, p.p, ctx);
        Bytes secret = BigEndian(k.p);
        // Bytes 0 to 15 are the key and 16 to 31 the IV. A short secret is filled with zeros at
        // its end so that both reads stay in bounds: a 1-byte secret gains 31 zeros.
        secret.resize(std::max<std::size_t>(secret.size(), 32), 0);
        seen.decrypted = Cbc(false, secret.data(), secret.data() + 16, request, seen.request);
        if (script.frame4Raw) {
            SendBytes(fd, *script.frame4Raw, script.piece);
        } else {
            Bytes cipher;
            Cbc(true, secret.data(), secret.data() + 16, script.reply, cipher);
            // Runs before framing, so the header announces the length of the altered reply.
            if (script.alterReply)
                script.alterReply(cipher, secret.data(), secret.data() + 16);
            SendBytes(fd, Frame(cipher), script.piece);
        }
    }
    BN_CTX_free(ctx);
    Close(fd, script);
}

Bytes DecryptBlocks(const unsigned char key[16], const unsigned char iv[16], const Bytes& cipher) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    Bytes out(cipher.size() + 16, 0);
    int n1 = 0;
    int n2 = 0;
    // With padding off, the final step succeeds only when the input is a multiple of 16 bytes;
    // otherwise the result is empty.
    const bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key, iv) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_DecryptUpdate(ctx, out.data(), &n1, cipher.data(),
                                      static_cast<int>(cipher.size())) == 1 &&
                    EVP_DecryptFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    out.resize(ok ? static_cast<std::size_t>(n1 + n2) : 0);
    return out;
}

PairServer::PairServer(ServerScript script) : script_(std::move(script)) {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        return;
    client_ = fds[0];
    const int server = fds[1];
    // The server descriptor is captured by value because fds ends with the constructor; Serve
    // closes it.
    thread_ = std::thread([this, server] { Serve(server, script_, seen_); });
}

PairServer::~PairServer() {
    Finish();
}

const ServerSeen& PairServer::Finish() {
    // Closing the client end first gives a waiting server the end of the stream, so the join can
    // complete. Resetting client_ makes a second call, such as the destructor's, harmless.
    if (client_ >= 0) {
        ::close(client_);
        client_ = -1;
    }
    if (thread_.joinable())
        thread_.join();
    return seen_;
}

LoopbackServer::LoopbackServer(ServerScript script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The zeroed address leaves the port at 0, which makes bind choose a free one; getsockname
    // then reads it back. On failure port_ stays 0 and no thread starts.
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 1) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
        const int fd = ::accept(listener_, nullptr, nullptr);
        if (fd >= 0)
            Serve(fd, script_, seen_);
    });
}

LoopbackServer::~LoopbackServer() {
    Finish();
}

const ServerSeen& LoopbackServer::Finish() {
    if (listener_ >= 0) {
        // Wakes an accept that no client will answer.
        ::shutdown(listener_, SHUT_RDWR);
    }
    if (thread_.joinable())
        thread_.join();
    // Closed only after the join, because the thread uses listener_ in accept until then.
    if (listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
    }
    return seen_;
}

} // namespace registration_test
