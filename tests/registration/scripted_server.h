// A registration server that follows a script, for driving the client into every corner: it
// speaks the key agreement and the channel with OpenSSL (independently of the token's crypto
// library) and can split, cut, inflate or garble any frame on the way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace registration_test {

using Bytes = std::vector<unsigned char>;

// A big-endian 4-byte length followed by body.
Bytes Frame(const Bytes& body);
// A header that announces `announced` bytes followed by only `body`.
Bytes FrameHeader(std::uint32_t announced, const Bytes& body = {});

// A 160-byte success reply (seed as 40 hex characters, then the 26-byte EnvInfo) or a failure
// reply with the server's code and text from offset 94.
Bytes SuccessReply(const std::string& seedHex, const std::string& envInfo);
Bytes FailureReply(const std::string& code, const std::string& text);

struct ServerScript {
    // The prime: the 768-bit (96-byte) group of RFC 2409 unless given (generator 2).
    Bytes prime;
    // Sent instead of frame 1 (header included), after which the server closes.
    std::optional<Bytes> frame1Raw;
    // What frame 4 is: the plaintext reply encrypted under the session key, or raw bytes
    // (header included) sent as they stand; the server closes after either.
    Bytes reply;
    std::optional<Bytes> frame4Raw;
    // Every write goes out in pieces of this many bytes (0: whole), with this pause after each.
    std::size_t piece = 0;
    unsigned pauseMilliseconds = 0;
    // Sends frame 1, reads frames 2 and 3, then sends nothing more.
    bool stopAfterFrame1 = false;
    // After its last byte the server keeps the connection open until the client closes it (at
    // most 30 s) instead of closing it at once.
    bool holdOpen = false;
    // Changes the encrypted reply (frame 4's body) before it is sent; given the session key and
    // IV, so that it can work out what the client will decrypt.
    std::function<void(Bytes& cipher, const unsigned char key[16], const unsigned char iv[16])>
        alterReply;
};

// AES-128-CBC decryption of whole blocks, the padding left in place: what the client's
// decryption sees before it checks the padding.
Bytes DecryptBlocks(const unsigned char key[16], const unsigned char iv[16], const Bytes& cipher);

struct ServerSeen {
    Bytes publicValue; // frame 2
    Bytes request;     // frame 3, decrypted
    bool decrypted = false;
};

// Runs the script on one connected stream socket and closes it.
void Serve(int fd, const ServerScript& script, ServerSeen& seen);

// The script on a thread, over one end of a socket pair; the other end is the client's.
class PairServer {
  public:
    explicit PairServer(ServerScript script);
    ~PairServer(); // closes the client end if still open, joins the thread
    int ClientFd() const { return client_; }
    // Closes the client end and waits for the server to end.
    const ServerSeen& Finish();

  private:
    ServerScript script_;
    ServerSeen seen_;
    int client_ = -1;
    std::thread thread_;
};

// The script on a thread, for one connection accepted on 127.0.0.1 at an ephemeral port.
class LoopbackServer {
  public:
    explicit LoopbackServer(ServerScript script);
    ~LoopbackServer();
    std::uint16_t Port() const { return port_; }
    // Waits for the connection to have been served (or for the listener to be given up).
    const ServerSeen& Finish();

  private:
    ServerScript script_;
    ServerSeen seen_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

} // namespace registration_test
