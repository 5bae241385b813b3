// Writes the seed corpora under fuzz/corpus/<target>/: the messages the token really meets
// (the server's groups, encrypted replies, the time server's datagram, the configuration file,
// the registration script), each in the input layout of its target. Run from the fuzz build:
//   build-fuzz/fuzz_make_seeds fuzz/corpus
// The seeds are committed; run it again only when a target's input layout changes.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <openssl/bn.h>

#include "kestro/agent/registration_protocol.h"
#include "support/openssl_cbc.h"

using Bytes = std::vector<unsigned char>;
namespace fs = std::filesystem;

namespace {

fs::path root;

void Write(const std::string& target, const std::string& name, const Bytes& bytes) {
    fs::create_directories(root / target);
    std::ofstream(root / target / ("seed-" + name), std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

Bytes Text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes Frame(const Bytes& body) {
    return Cat(
        {{static_cast<unsigned char>(body.size() >> 24),
          static_cast<unsigned char>(body.size() >> 16),
          static_cast<unsigned char>(body.size() >> 8), static_cast<unsigned char>(body.size())},
         body});
}

Bytes Number(const BIGNUM* n) {
    Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, out.data());
    return Cat(
        {{static_cast<unsigned char>(out.size() >> 8), static_cast<unsigned char>(out.size())},
         out});
}

// P, G = 2 and GY = 2^y mod P for a fixed y, as a server's first frame carries them.
Bytes ParamBlock(BIGNUM* p) {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM* g = BN_new();
    BIGNUM* y = BN_new();
    BIGNUM* gy = BN_new();
    BN_set_word(g, 2);
    BN_set_word(y, 0x1234567);
    BN_mod_exp(gy, g, y, p, ctx);
    Bytes block = Cat({Number(p), Number(g), Number(gy)});
    BN_free(p);
    BN_free(g);
    BN_free(y);
    BN_free(gy);
    BN_CTX_free(ctx);
    return block;
}

const char kEnvInfo[] = "Kestro      10060020261221";

Bytes SuccessReply() {
    Bytes r(160, ' ');
    std::memcpy(r.data() + 61, "PB0000", 6);
    std::memcpy(r.data() + 94, "0123456789ABCDEF0123456789ABCDEF01234567", 40);
    std::memcpy(r.data() + 134, kEnvInfo, 26);
    return r;
}

Bytes FailureReply(const std::string& code, const std::string& text) {
    Bytes r(94, ' ');
    std::memcpy(r.data() + 61, code.data(), 6);
    r.insert(r.end(), text.begin(), text.end());
    return r;
}

Bytes Request() {
    unsigned char out[kestro::agent::kRequestSize];
    kestro::agent::BuildRegistrationRequest("alice", "7Q2M9X4K1P", {2026, 12, 22, 9, 30, 0, 0},
                                            out);
    return Bytes(out, out + sizeof out);
}

// The reply of a time server: mode 4, stratum 2, and its timestamps.
Bytes SntpReply(std::size_t size, uint32_t seconds) {
    Bytes r(size, 0);
    if (size > 0)
        r[0] = 0x1C;
    if (size > 1)
        r[1] = 2;
    for (std::size_t at : {16u, 24u, 32u, 40u})
        for (int i = 0; i < 4 && at + i < size; ++i)
            r[at + i] = static_cast<unsigned char>(seconds >> (24 - 8 * i));
    return r;
}

// A UTF-16 text in the token_store layout: a length byte, then the units (little-endian).
Bytes Units(const std::u16string& s) {
    Bytes out{static_cast<unsigned char>(s.size())};
    for (char16_t c : s) {
        out.push_back(static_cast<unsigned char>(c));
        out.push_back(static_cast<unsigned char>(c >> 8));
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s CORPUS_DIR\n", argv[0]);
        return 2;
    }
    root = argv[1];

    // dhGen: the groups the reference server and the tests use, and a few broken blocks.
    const Bytes g768 = ParamBlock(BN_get_rfc2409_prime_768(nullptr));
    const Bytes g1024 = ParamBlock(BN_get_rfc2409_prime_1024(nullptr));
    const Bytes g2048 = ParamBlock(BN_get_rfc3526_prime_2048(nullptr));
    Write("dh_params", "modp768", g768);
    Write("dh_params", "modp1024", g1024);
    Write("dh_params", "modp2048", g2048);
    Write("dh_params", "truncated", Bytes(g768.begin(), g768.begin() + 60));
    Bytes short_p = {0, 63};
    short_p.resize(2 + 63, 0xC5);
    Write("dh_params", "prime-63-bytes", Cat({short_p, {0, 1, 2, 0, 1, 4}}));

    // aes_dec: the token's own plaintexts (the seed record, the request) under one key.
    const unsigned char key[16] = {0x2b, 0x7e, 0x15, 0x16, 0x28, 0xae, 0xd2, 0xa6,
                                   0xab, 0xf7, 0x15, 0x88, 0x09, 0xcf, 0x4f, 0x3c};
    const unsigned char iv[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const Bytes keyIv = Cat({Bytes(key, key + 16), Bytes(iv, iv + 16)});
    for (std::size_t n : {0u, 15u, 16u, 46u, 136u}) {
        Bytes plain(n, 0x41);
        Bytes cipher;
        kestro::fuzz::OpenSslCbc(true, true, key, iv, plain.data(), plain.size(), cipher);
        Write("aes_dec", "plain-" + std::to_string(n), Cat({{0}, keyIv, cipher}));
    }
    {
        Bytes cipher;
        const Bytes plain(46, 0x20);
        const unsigned char zero[16] = {};
        kestro::fuzz::OpenSslCbc(true, true, key, zero, plain.data(), plain.size(), cipher);
        Write("aes_dec", "null-iv", Cat({{1}, keyIv, cipher}));
        Write("aes_dec", "bad-length", Cat({{0}, keyIv, Bytes(47, 0x33)}));
    }

    // sChDec: cipher texts of the lengths the channel carries (garbage under the session key).
    for (std::size_t n : {16u, 48u, 144u, 176u})
        Write("sch_dec", "blocks-" + std::to_string(n),
              Cat({{0}, Bytes(n, static_cast<unsigned char>(n))}));
    Write("sch_dec", "after-aes-dec", Cat({{1}, Bytes(160, 0x5A)}));

    // Frames: the server's first frame whole and in pieces, an oversize and a short one.
    Write("frame_reader", "param-frame", Cat({{0, 0}, Frame(g768)}));
    Write("frame_reader", "param-frame-pieces", Cat({{3, 0}, Frame(g2048)}));
    Write("frame_reader", "two-frames", Cat({{0, 1}, Frame(Bytes(144, 7)), Frame(Bytes(160, 9))}));
    Write("frame_reader", "oversize", Cat({{0, 0}, {0, 0, 4, 1}, Bytes(16, 1)}));
    Write("frame_reader", "short-body", Cat({{1, 0}, {0, 0, 0, 96}, Bytes(40, 2)}));

    // Replies as the reference server sends them.
    Write("registration_reply", "success", SuccessReply());
    Write("registration_reply", "refused-pb0101",
          FailureReply("PB0101", "unknown user or wrong authorization code"));
    Write("registration_reply", "refused-pb0102",
          FailureReply("PB0102", "authorization code already used"));
    Write("registration_reply", "too-short", Bytes(93, ' '));
    Write("registration_reply", "too-long", Cat({SuccessReply(), {' '}}));

    // Requests: an identifier length byte, the identifier, the code.
    Write("registration_request", "alice", Cat({{5}, Text("alice7Q2M9X4K1P")}));
    Write("registration_request", "longest", Cat({{32}, Bytes(32, 'u'), Bytes(10, '9')}));
    Write("registration_request", "id-too-long", Cat({{33}, Bytes(33, 'u'), Text("1")}));
    Write("registration_request", "hangul", Cat({{4}, Text("\xB1\xE8\xC3\xB6"), Text("0")}));

    // The whole exchange: mode, piece size, flags, payload.
    Write("registration_exchange", "success", Cat({{1, 0, 0}, SuccessReply()}));
    Write("registration_exchange", "success-pieces", Cat({{1, 5, 0}, SuccessReply()}));
    Write("registration_exchange", "refused",
          Cat({{1, 0, 0}, FailureReply("PB0101", "unknown user or wrong authorization code")}));
    Write("registration_exchange", "success-shaped", Cat({{3, 0, 0}, SuccessReply()}));
    Write("registration_exchange", "raw-frame4", Cat({{2, 0, 1}, Frame(Bytes(160, 0xA5))}));
    Write("registration_exchange", "raw-stream",
          Cat({{0, 0, 0}, Frame(g768), Frame(Bytes(160, 1))}));
    Write("registration_exchange", "request-echo", Cat({{1, 0, 0}, Request()}));

    // Stored values: key, PIN and new PIN, then SharedKey, EnvInfo, VMData, the time (a
    // distance from the passcode epoch) and the calls.
    const Bytes kp = Cat({{0}, Units(u"0123456789ABCDEFGHIJ"), Units(u"123456"), Units(u"654321")});
    const Bytes seed(20, 0x11);
    const Bytes env = Text(std::string(kEnvInfo, 26));
    const Bytes when = {0x1B, 0x4A, 0x10, 0x1C}; // some 15 years on
    Write("token_store", "set-fetch", Cat({kp, {2}, seed, {2}, env, {0}, when, {2, 0, 2, 3}}));
    Write("token_store", "sealed-fetch-change",
          Cat({kp, {0}, {2}, env, {2}, seed, {0}, when, {3, 2, 1, 2, 0}}));
    Write("token_store", "sealed-eight-digits",
          Cat({kp, {0}, {2}, Text("Kestro      20080020261221"), {2}, seed, {0}, when, {0, 2}}));
    Write("token_store", "protected-key", Cat({kp, {3, 20}, seed, {2}, env, {0}, when, {1, 0}}));
    Write("token_store", "long-values",
          Cat({kp,
               {1, 0x40, 0x02},
               Bytes(576, 3),
               {1, 27, 0},
               Bytes(27, 'x'),
               {1, 49, 0},
               Bytes(49, 4),
               when,
               {3, 0, 3, 2, 4}}));
    Write("token_store", "odd-text",
          Cat({{0},
               Units(std::u16string(u"\xD800"
                                    u"a\0b",
                                    4)),
               Units(u"\xDFFF\xFFFF"),
               Units(u""),
               {2},
               seed,
               {2},
               env,
               {2},
               seed,
               {0},
               {0xFF, 0xFF, 0xFF, 0xFF},
               {3, 2, 0, 2, 1}}));

    // The time server's datagram (after a flags byte, 1: the responder echoes the request's
    // transmit time as originate): a 48-byte reply, one with a key identifier, short, empty,
    // one answering another request, a kiss-o'-death.
    Write("sntp_reply", "reply-48", Cat({{1}, SntpReply(48, 0xED7C0000u)}));
    Write("sntp_reply", "reply-68", Cat({{1}, SntpReply(68, 0xED7C0000u)}));
    Write("sntp_reply", "short-20", Cat({{1}, SntpReply(20, 0xED7C0000u)}));
    Write("sntp_reply", "era-end", Cat({{1}, SntpReply(48, 0xFFFFFFFFu)}));
    Write("sntp_reply", "empty", {});
    Write("sntp_reply", "foreign-originate", Cat({{0}, SntpReply(48, 0xED7C0000u)}));
    Bytes kissOfDeath = SntpReply(48, 0xED7C0000u);
    kissOfDeath[1] = 0;
    Write("sntp_reply", "kiss-of-death", Cat({{1}, kissOfDeath}));

    // INI: buffer size, flags, section, key, default, then the file.
    auto ini = [](unsigned char capacity, const std::string& section, const std::string& k,
                  const std::string& fallback, const std::string& file) {
        return Cat(
            {{capacity, 0}, Text(section), {0}, Text(k), {0}, Text(fallback), {0}, Text(file)});
    };
    Write("ini_reader", "otp-server",
          ini(64, "OTPServer", "IP", "0.0.0.0", "[OTPServer]\r\nIP=127.0.0.1\r\nPort=7100\r\n"));
    Write("ini_reader", "ntp-server",
          ini(255, "Environment", "NTPServer", "pool.ntp.org",
              "; time\n[Environment]\nNTPServer = \"192.0.2.10\" ; the lab's\n"));
    Write("ini_reader", "case-and-repeats",
          ini(8, "otpserver", "ip", "",
              "[OTPSERVER]\nip='10.0.0.1'\nIP=10.0.0.2\n[OTPServer]\nIP=10.0.0.3\nPort=-1\n"));
    Write("ini_reader", "no-newline", ini(3, "A", "B", "dflt", "[A]\nB=abcdef"));

    // The registration script the library carries, and a few small ones.
    {
        std::ifstream rgs(fs::path(KESTRO_FUZZ_REPO) / "hosting" / "KestroAgent.rgs",
                          std::ios::binary);
        const Bytes script((std::istreambuf_iterator<char>(rgs)), std::istreambuf_iterator<char>());
        if (!script.empty())
            Write("registration_script", "kestro-agent-rgs", script);
    }
    Write("registration_script", "values",
          Text("HKCU\n{\n  NoRemove Software\n  {\n    Kestro = s 'x'\n    {\n      val Count = d "
               "'42'\n"
               "      val Path = s '%MODULE%'\n      Delete Old\n    }\n  }\n}\n"));
    Write("registration_script", "percent", Text("HKCR { 'a%%b' = s '%CLSID%' }"));
    // Calls by name: shape, DISPID byte, argument count, then each VARIANT (type pick, eight
    // value bytes, its string or reference).
    auto bstrArg = [&](const std::u16string& text) {
        return Cat({{8, 0, 0, 0, 0, 0, 0, 2}, Units(text)});
    };
    const Bytes outVariant = {0x80 | 12, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
    Write("invoke", "fetch-passcode",
          Cat({{0, 6, 2}, bstrArg(u"0123456789ABCDEFGHIJ"), bstrArg(u"123456")}));
    Write("invoke", "register-otp",
          Cat({{0, 3, 4}, bstrArg(u"alice"), bstrArg(u"7Q2M9X4K1P"), outVariant, outVariant}));
    Write("invoke", "set-pin-numbers",
          Cat({{16, 4, 2}, {3, 0x39, 0x30, 0, 0, 0, 0}, {20, 0x40, 0xE2, 0x01, 0, 0, 0}}));
    Write("invoke", "ntp-second", {0, 10, 0});
    Write("invoke", "names",
          Cat({{0x80, 3}, Units(u"FetchPasscode"), Units(u"bstrKey"), Units(u"BSTRPIN")}));
    // The class registry: per ProgID a flags byte and its CLSID and CurVer values (kind 0 the
    // class id text, 1 a ProgID by number, 2 the text lower-cased and cut, else type and bytes),
    // then the InprocServer32 value, then a class id text.
    const std::string classText = "{6A3B0C1D-2E4F-4A5B-8C6D-7E8F90A1B2C3}";
    auto sized = [](const std::string& text) {
        return Cat({{static_cast<unsigned char>(text.size() + 1)}, Text(text), {0}});
    };
    Write("class_registry", "curver-chain",
          Cat({{2, 1, 1},
               {1, 0},
               {0},
               {3},
               sized("/nonexistent/libKestroAgent.so"),
               Text("{C333D9C0-37A0-474B-913F-8E8EE009514F}")}));
    Write("class_registry", "curver-cycle",
          Cat({{3, 2, 38, 1, 0},
               {0},
               {0},
               {3},
               sized("relative/lib.so"),
               Text("{c333d9c0-37a0-474b-913f-8e8ee009514f}")}));
    Write("class_registry", "binary-clsid",
          Cat({{1, 0x83, 3, 38}, Text(classText), {0}, {0}, Text("{C333D9C0-37A0")}));
    // The protected form: mode (0 bytes as a form; odd: protect, then change, cut or lengthen),
    // edit position, edit mask, data.
    Write("protected_form", "seed-flipped", Cat({{1, 7, 0x80}, seed}));
    Write("protected_form", "seed-cut", Cat({{3, 40, 0}, seed}));
    Write("protected_form", "seed-lengthened", Cat({{5, 0, 0x55}, seed}));
    Write("protected_form", "not-a-form", Cat({{0, 0, 0}, {1}, Bytes(48, 0xA7)}));

    // Text conversion: mode (0 UTF-16 units, 1 code page bytes, 2 mappable round trip), data.
    auto wide = [](const std::u16string& s) {
        Bytes out;
        for (char16_t c : s) {
            out.push_back(static_cast<unsigned char>(c));
            out.push_back(static_cast<unsigned char>(c >> 8));
        }
        return out;
    };
    Write("text_conversion", "key-and-pin", Cat({{0}, wide(u"0123456789ABCDEFGHIJ123456")}));
    Write("text_conversion", "odd-units",
          Cat({{0}, wide(std::u16string(u"\xD800x\xDC00\xD83D\xDE00\x20AC\xFFFF\0tail", 12))}));
    Write("text_conversion", "korean-reply",
          Cat({{1}, Text(kestro::agent::kReplyFailed.description)}));
    Write("text_conversion", "env-info",
          Cat({{1}, Text(std::string(kEnvInfo, 26)), {0xFF, 0x81, 0xC8}}));
    Write("text_conversion", "hangul-round-trip", Cat({{2}, Bytes(40, 0x9C), Text("0123")}));
    return 0;
}
