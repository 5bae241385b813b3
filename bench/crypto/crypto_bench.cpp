// Times the token's crypto exports on the hardware and the portable path against OpenSSL doing
// the same work with its one-shot calls. Nothing here asserts a time.
//
//   build-crypto/bench/crypto/kestro_crypto_bench [--benchmark_filter=REGEX]
#include <benchmark/benchmark.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "crypto_path.h"
#include "kestro/kestro_crypt.h"

namespace {

using Bytes = std::vector<uint8_t>;
constexpr size_t kMiB = 1 << 20;

// Bytes that repeat from run to run: 131 is odd, so 256 successive values are distinct before the
// sequence wraps. pattern(16, 1) begins 1, 132, 7, since 1 + 262 is 263 and the cast keeps the low
// eight bits.
Bytes pattern(size_t n, uint8_t seed) {
    Bytes b(n);
    for (size_t i = 0; i < n; i++) {
        b[i] = static_cast<uint8_t>(seed + i * 131);
    }
    return b;
}

const Bytes kKey = pattern(16, 1), kIv = pattern(16, 2), kSeed = pattern(20, 3);

// --- OpenSSL, one call per operation as a caller without a context would make it -----------

int openssl_cbc(bool enc, const uint8_t* in, int len, uint8_t* out) {
    // The context is made and freed inside each call, so its cost is part of the measured time.
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    EVP_CipherInit_ex(ctx, EVP_aes_128_cbc(), nullptr, kKey.data(), kIv.data(), enc ? 1 : 0);
    EVP_CipherUpdate(ctx, out, &n1, in, len);
    // PKCS padding is on by default, so the last block comes from here. Encrypting 46 bytes gives
    // 32 from the update and 16 here; decrypting those 48 gives 32 and then 14, as the update
    // holds back the final block until its padding can be checked. The output buffer needs room
    // for one block beyond the plaintext.
    EVP_CipherFinal_ex(ctx, out + n1, &n2);
    EVP_CIPHER_CTX_free(ctx);
    return n1 + n2;
}

void openssl_otp(char* code, uint32_t counter) {
    // The counter goes in as four bytes, most significant first.
    uint8_t msg[4] = {static_cast<uint8_t>(counter >> 24), static_cast<uint8_t>(counter >> 16),
                      static_cast<uint8_t>(counter >> 8), static_cast<uint8_t>(counter)};
    uint8_t mac[20];
    unsigned n = 0;
    HMAC(EVP_sha1(), kSeed.data(), 20, msg, 4, mac, &n);
    // The low four bits of the last MAC byte choose where to read four bytes. The offset is at
    // most 15, so the last index read is 18 and stays inside the 20-byte MAC.
    unsigned off = mac[19] & 15;
    uint32_t v = (static_cast<uint32_t>(mac[off] & 0x7F) << 24) | (mac[off + 1] << 16) |
                 (mac[off + 2] << 8) | mac[off + 3];
    v %= 1000000;
    // Digits are filled from the right, which keeps leading zeros: 1234 becomes 001234. The
    // caller's buffer must hold seven bytes with the terminator.
    for (int i = 5; i >= 0; i--, v /= 10) {
        code[i] = static_cast<char>('0' + v % 10);
    }
    code[6] = 0;
}

// The key is the first 16 bytes of SHA-1 over the input. The four digest bytes left over are
// hashed again, and the first 16 bytes of that second digest become the IV.
void openssl_key(const uint8_t* in, size_t len, uint8_t* key, uint8_t* iv) {
    uint8_t d1[20], d2[20];
    EVP_Digest(in, len, d1, nullptr, EVP_sha1(), nullptr);
    EVP_Digest(d1 + 16, 4, d2, nullptr, EVP_sha1(), nullptr);
    std::memcpy(key, d1, 16);
    std::memcpy(iv, d2, 16);
}

// --- The 2048-bit group (RFC 3526) for both key agreements --------------------------------

struct Group2048 {
    Bytes block;      // P, G and a server public value, as dhGen reads them
    EVP_PKEY* params; // the same group for OpenSSL
    EVP_PKEY* server; // the server's key pair in it

    Group2048() {
        BIGNUM* p = BN_get_rfc3526_prime_2048(nullptr);
        BIGNUM* g = BN_new();
        BN_set_word(g, 2);
        EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
        OSSL_PARAM group[] = {OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME,
                                                               const_cast<char*>("modp_2048"), 0),
                              OSSL_PARAM_construct_end()};
        // The parameters must be built before generate() runs, because it takes its group from
        // them.
        params = nullptr;
        EVP_PKEY_fromdata_init(pctx);
        EVP_PKEY_fromdata(pctx, &params, EVP_PKEY_KEY_PARAMETERS, group);
        EVP_PKEY_CTX_free(pctx);
        server = generate();
        // Starting from null makes OpenSSL allocate the number, which is then freed below with the
        // other two.
        BIGNUM* gy = nullptr;
        EVP_PKEY_get_bn_param(server, OSSL_PKEY_PARAM_PUB_KEY, &gy);
        append(p);
        append(g);
        append(gy);
        BN_free(p);
        BN_free(g);
        BN_free(gy);
    }
    // The destructor frees both raw handles, so a copy of this object would free them twice;
    // group2048() hands out a reference for that reason.
    ~Group2048() {
        EVP_PKEY_free(server);
        EVP_PKEY_free(params);
    }
    // Makes a fresh key pair in the group on each call; the caller owns the result and must free
    // it.
    EVP_PKEY* generate() const {
        EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
        EVP_PKEY* key = nullptr;
        EVP_PKEY_keygen_init(kctx);
        EVP_PKEY_generate(kctx, &key);
        EVP_PKEY_CTX_free(kctx);
        return key;
    }
    // Writes a two-byte big-endian length, then the number without leading zero bytes. The
    // 256-byte prime gets the prefix 01 00, and the generator becomes 00 01 02.
    void append(const BIGNUM* n) {
        Bytes v(static_cast<size_t>(BN_num_bytes(n)));
        BN_bn2bin(n, v.data());
        block.push_back(static_cast<uint8_t>(v.size() >> 8));
        block.push_back(static_cast<uint8_t>(v.size()));
        block.insert(block.end(), v.begin(), v.end());
    }
};

// Built at the first call, so a run whose filter leaves out the key agreement never generates the
// server's key.
const Group2048& group2048() {
    static Group2048 g;
    return g;
}

// --- Registration: our exports under a pinned path, OpenSSL as the third column ------------

enum class Impl { Hardware, Portable, OpenSsl };

void run(benchmark::State& state, Impl impl, const std::function<void()>& ours,
         const std::function<void()>& theirs, size_t bytes) {
    // This check comes before the path is forced, and it returns before the timing loop, so the
    // row shows as skipped with no time.
    if (impl == Impl::Hardware && !crypto_path_hardware_available()) {
        state.SkipWithError("no AES-NI / SHA-NI on this processor");
        return;
    }
    if (impl != Impl::OpenSsl) {
        crypto_path_force(impl == Impl::Hardware ? CRYPTO_PATH_HARDWARE : CRYPTO_PATH_PORTABLE);
    }
    const auto& work = impl == Impl::OpenSsl ? theirs : ours;
    for (auto _ : state) {
        work();
        // The results are never read, so this makes the compiler treat the written memory as
        // observed and keep the work.
        benchmark::ClobberMemory();
    }
    if (bytes) {
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                                static_cast<int64_t>(bytes));
    }
}

void add(const std::string& name, std::function<void()> ours, std::function<void()> theirs,
         size_t bytes = 0) {
    // The first element names the pair type and the braced ones after it take theirs from it. A
    // null `ours` leaves just the OpenSSL row.
    for (auto [impl, label] : {std::pair{Impl::Hardware, "kestro_hardware"},
                               {Impl::Portable, "kestro_portable"},
                               {Impl::OpenSsl, "openssl"}}) {
        if (ours == nullptr && impl != Impl::OpenSsl) {
            continue;
        }
        benchmark::RegisterBenchmark((name + "/" + label).c_str(), run, impl, ours, theirs, bytes);
    }
}

} // namespace

int main(int argc, char** argv) {
    // These buffers are static so that the lambdas below can use them without capturing anything.
    // rec48 is 46 bytes padded to the next multiple of 16.
    static Bytes rec46 = pattern(46, 4), rec48(48), pin_key = pattern(26, 5),
                 small = pattern(26, 6);
    // The plaintext is already a multiple of 16, so padding adds a whole block: 1048576 bytes
    // become 1048592.
    static Bytes big = pattern(kMiB, 7), big_ct(kMiB + 16), big_out(kMiB + 16);
    static uint8_t out[64], digest[20], key[16], iv[16];
    static char code[9];
    static uint32_t counter = 0;
    // Both ciphertexts must exist before the decrypt benchmarks run, and ours and OpenSSL decrypt
    // the same ones.
    aes_enc(kKey.data(), kIv.data(), rec46.data(), 46, rec48.data());
    aes_enc(kKey.data(), kIv.data(), big.data(), static_cast<int32_t>(kMiB), big_ct.data());

    // The shared counter moves on with every call, so successive codes are computed from different
    // messages.
    add(
        "gen_otp", [] { gen_otp(code, 6, counter++, kSeed.data()); },
        [] { openssl_otp(code, counter++); });
    add(
        "gen_aes_key", [] { gen_aes_key(pin_key.data(), 26, key, iv); },
        [] { openssl_key(pin_key.data(), 26, key, iv); });
    add(
        "aes_enc_46B", [] { aes_enc(kKey.data(), kIv.data(), rec46.data(), 46, out); },
        [] { openssl_cbc(true, rec46.data(), 46, out); }, 46);
    add(
        "aes_dec_48B", [] { aes_dec(kKey.data(), kIv.data(), rec48.data(), 48, out); },
        [] { openssl_cbc(false, rec48.data(), 48, out); }, 48);
    add(
        "mr_sha1_csum_26B", [] { mr_sha1_csum(small.data(), 26, digest); },
        [] { EVP_Digest(small.data(), 26, digest, nullptr, EVP_sha1(), nullptr); }, 26);
    add(
        "mr_sha1_csum_1MiB", [] { mr_sha1_csum(big.data(), kMiB, digest); },
        [] { EVP_Digest(big.data(), kMiB, digest, nullptr, EVP_sha1(), nullptr); }, kMiB);
    add(
        "aes_cbc_encrypt_1MiB",
        [] { aes_enc(kKey.data(), kIv.data(), big.data(), kMiB, big_out.data()); },
        [] { openssl_cbc(true, big.data(), kMiB, big_out.data()); }, kMiB);
    // Throughput counts the 1 MiB of plaintext, not the extra padding block, so it compares
    // directly with the encrypt row.
    add(
        "aes_cbc_decrypt_1MiB",
        [] { aes_dec(kKey.data(), kIv.data(), big_ct.data(), kMiB + 16, big_out.data()); },
        [] { openssl_cbc(false, big_ct.data(), kMiB + 16, big_out.data()); }, kMiB);
    add(
        "dhGen_P256",
        [] {
            static uint8_t pub[256];
            const Bytes& b = group2048().block;
            dhGen(b.data(), static_cast<int32_t>(b.size()), pub);
        },
        [] {
            const Group2048& g = group2048();
            // A new key pair per iteration puts key generation as well as the derivation into the
            // measured time.
            EVP_PKEY* mine = g.generate();
            EVP_PKEY_CTX* dctx = EVP_PKEY_CTX_new_from_pkey(nullptr, mine, nullptr);
            uint8_t secret[256];
            // Passed in as the buffer's capacity and set by the derive call to the secret's
            // length; 256 bytes hold any value of a 2048-bit group.
            size_t len = sizeof secret;
            EVP_PKEY_derive_init(dctx);
            EVP_PKEY_derive_set_peer(dctx, g.server);
            EVP_PKEY_derive(dctx, secret, &len);
            EVP_PKEY_CTX_free(dctx);
            EVP_PKEY_free(mine);
        });

    // Takes the library's own flags, such as the filter, out of argv; it must come before the
    // registered benchmarks are run.
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
