// Stored values of any length and content (another program of the same user can write the
// store) feeding SetPIN, ChangePIN, FetchPasscode, GetEnvInfo and MatchPIN, called through
// IOTPLib's function table with BSTRs that hold anything: NULs, lone surrogates, nothing at all.
// Every refusal must leave the store exactly as it was, FetchPasscode always gives 6 to 8
// digits, and the methods that only read never write.
//
// Input: the key, PIN and new PIN (each null or up to 40 UTF-16 units), then for SharedKey,
// EnvInfo and VMData a mode byte and its bytes, then up to four calls.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "kestro/agent/identifiers.h"
#include "kestro/agent/method_frame.h"
#include "kestro/agent/otplib.h"
#include "kestro/agent/records.h"
#include "kestro/agent/seed_record.h"
#include "kestro/agent/token_store.h"
#include "kestro/platform/clock.h"
#include "kestro/platform/protect.h"
#include "kestro/platform/registry.h"
#include "support/byte_reader.h"
#include "support/fuzz_check.h"

namespace agent = kestro::agent;
namespace platform = kestro::platform;
using Bytes = std::vector<unsigned char>;

namespace {

constexpr const char* kNames[] = {agent::kSharedKeyName, agent::kEnvInfoName, agent::kVmDataName};

// A value as it is stored, whatever its size; nullopt-like: present=false when absent.
struct Value {
    bool present = false;
    Bytes bytes;
    bool operator==(const Value&) const = default;
};

Value ReadValue(const char* name) {
    Value v;
    platform::RegistryKey key = nullptr;
    if (platform::RegistryOpen(platform::RegistryRootKey(platform::RegistryRoot::CurrentUser),
                               agent::kStorePath, &key) != platform::kErrorSuccess)
        return v;
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    if (platform::RegistryQueryValue(key, name, &type, nullptr, &size) == platform::kErrorSuccess) {
        v.bytes.resize(size);
        FUZZ_CHECK(platform::RegistryQueryValue(key, name, &type, v.bytes.data(), &size) ==
                   platform::kErrorSuccess);
        v.bytes.resize(size);
        v.present = true;
    }
    platform::RegistryClose(key);
    return v;
}

struct Store {
    Value values[3];
    bool operator==(const Store&) const = default;
};

Store ReadStore() {
    Store s;
    for (int i = 0; i < 3; ++i)
        s.values[i] = ReadValue(kNames[i]);
    return s;
}

void WriteValue(const char* name, const Value& v) {
    if (v.present)
        FUZZ_CHECK(agent::WriteRegistryBinary(platform::RegistryRoot::CurrentUser,
                                              agent::kStorePath, name, v.bytes.data(),
                                              v.bytes.size()) == platform::kErrorSuccess);
    else
        FUZZ_CHECK(agent::DeleteRegistryValue(platform::RegistryRoot::CurrentUser,
                                              agent::kStorePath, name) == platform::kErrorSuccess);
}

// Owns a BSTR made from any code units; null when asked for.
struct Bstr {
    BSTR p = nullptr;
    Bstr(bool null, const std::u16string& units) {
        if (!null)
            p = SysAllocStringLen(units.data(), static_cast<UINT>(units.size()));
    }
    ~Bstr() { SysFreeString(p); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
};

// The clock FetchPasscode reads, set by each input.
std::int64_t g_now = 0;
std::int64_t FixedUnixTime() {
    return g_now;
}
const platform::ClockSource kClock{&FixedUnixTime, nullptr, nullptr};

// The passcode worked out independently: HMAC-SHA1 (OpenSSL) over the 4-byte counter, dynamic
// truncation, and the length and step read from EnvInfo.
std::u16string ExpectedPasscode(const Bytes& seed, const Bytes& env, std::int64_t now) {
    // Two characters as a decimal number: leading white space, a sign, digits.
    const char a = static_cast<char>(env[14]);
    const char b = static_cast<char>(env[15]);
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    int length = 0;
    if (digit(a))
        length = digit(b) ? (a - '0') * 10 + (b - '0') : a - '0';
    else if ((space(a) || a == '+') && digit(b))
        length = b - '0';
    if (length < 6 || length > 8)
        length = 6;
    const int step = env[12] == '1' ? 30 : env[12] == '2' ? 15 : 60;
    const std::uint32_t counter =
        static_cast<std::uint32_t>(static_cast<std::int32_t>(now - 946652400) / step);
    const unsigned char message[4] = {
        static_cast<unsigned char>(counter >> 24), static_cast<unsigned char>(counter >> 16),
        static_cast<unsigned char>(counter >> 8), static_cast<unsigned char>(counter)};
    unsigned char digest[20];
    unsigned int digestLength = 0;
    HMAC(EVP_sha1(), seed.data(), 20, message, sizeof message, digest, &digestLength);
    const unsigned offset = digest[19] & 0x0F;
    std::uint32_t value = (std::uint32_t{digest[offset]} & 0x7F) << 24 |
                          std::uint32_t{digest[offset + 1]} << 16 |
                          std::uint32_t{digest[offset + 2]} << 8 | digest[offset + 3];
    std::u16string code(static_cast<std::size_t>(length), u'0');
    for (int i = length - 1; i >= 0; --i) {
        code[static_cast<std::size_t>(i)] = static_cast<char16_t>(u'0' + value % 10);
        value /= 10;
    }
    return code;
}

IOTPLib* Token() {
    static IOTPLib* lib = [] {
        kestro::fuzz::UseFreshStore();
        platform::SetClockSource(&kClock);
        FUZZ_CHECK(agent::CreateRegistryPath(platform::RegistryRoot::CurrentUser,
                                             agent::kStorePath) == platform::kErrorSuccess);
        void* out = nullptr;
        FUZZ_CHECK(agent::CreateOTPLib(nullptr, agent::kIidIOTPLib, &out) == S_OK);
        return static_cast<IOTPLib*>(out);
    }();
    return lib;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096)
        return 0;
    IOTPLib* lib = Token();
    kestro::fuzz::ByteReader in(data, size);

    const uint8_t nulls = in.Byte();
    const Bstr key(nulls & 1, in.Units(40));
    const Bstr pin(nulls & 2, in.Units(40));
    const Bstr newPin(nulls & 4, in.Units(40));

    // The values: absent, any bytes, or (to reach the deeper paths) well-formed ones.
    Value values[3];
    // A record sealed under this key and PIN: its seed and the EnvInfo its digest is of.
    bool sealedHere = false;
    Bytes sealedSeed;
    Bytes sealedEnv;
    for (int i = 0; i < 3; ++i) {
        const uint8_t mode = in.Byte() % 4;
        Value& v = values[i];
        v.present = mode != 0;
        if (mode == 1) {
            v.bytes = in.Bytes(in.Word() % 700);
        } else if (mode >= 2 && i == 0) {
            // SharedKey: the seed as it stands, or a protected form of any bytes.
            if (mode == 2) {
                v.bytes = in.Bytes(agent::kSeedSize);
            } else {
                const Bytes plain = in.Bytes(in.Byte() % 64);
                FUZZ_CHECK(platform::ProtectData(plain.data(), plain.size(), v.bytes));
            }
        } else if (mode >= 2 && i == 1) {
            v.bytes = in.Bytes(agent::kEnvInfoSize);
        } else if (mode >= 2 && i == 2) {
            // VMData sealed under this key and PIN (mode 2) or the new PIN (mode 3), over the
            // stored EnvInfo or other bytes.
            const agent::AnsiArgument keyAnsi(key.p);
            const agent::AnsiArgument pinAnsi(mode == 2 ? pin.p : newPin.p);
            Bytes seed = in.Bytes(agent::kSeedSize);
            seed.resize(agent::kSeedSize);
            Bytes env = values[1].bytes;
            if ((in.Byte() & 1) || env.size() != agent::kEnvInfoSize)
                env = in.Bytes(agent::kEnvInfoSize);
            env.resize(agent::kEnvInfoSize, ' ');
            agent::PinKey pinKey;
            agent::DerivePinKey(pinAnsi.view(), keyAnsi.view(), pinKey);
            v.bytes.resize(agent::kVmDataSize);
            FUZZ_CHECK(
                agent::SealRecord(pinKey, pinAnsi.view(), seed.data(), env.data(), v.bytes.data()));
            if (mode == 2) {
                sealedHere = true;
                sealedSeed = seed;
                sealedEnv = env;
            }
        }
        WriteValue(kNames[i], v);
    }

    // Any time, as a signed 32-bit distance from the passcode epoch.
    const std::uint32_t distance = in.Word() | std::uint32_t{in.Word()} << 16;
    g_now = std::int64_t{946652400} + static_cast<std::int32_t>(distance);

    const unsigned calls = in.Byte() % 4 + 1;
    // Each call's store afterwards is the next call's store before: one read per call.
    Store before = ReadStore();
    for (unsigned c = 0; c < calls; ++c) {
        int ret = 99;
        Store after;
        switch (in.Byte() % 5) {
        case 0: {
            FUZZ_CHECK(lib->SetPIN(key.p, pin.p, &ret) == S_OK);
            FUZZ_CHECK(ret == 0 || ret == -1 || ret == -2 || ret == -4);
            after = ReadStore();
            if (ret < 0) {
                FUZZ_CHECK(after == before);
            } else {
                FUZZ_CHECK(!after.values[0].present);
                FUZZ_CHECK(after.values[1] == before.values[1]);
                // Written in the protected form, which opens to the 48-byte record.
                unsigned char opened[agent::kVmDataSize];
                FUZZ_CHECK(after.values[2].present && agent::ReadVmData(opened));
            }
            break;
        }
        case 1: {
            FUZZ_CHECK(lib->ChangePIN(key.p, newPin.p, &ret) == S_OK);
            FUZZ_CHECK(ret >= -4 && ret <= 0);
            after = ReadStore();
            if (ret < 0) {
                FUZZ_CHECK(after == before);
            } else {
                FUZZ_CHECK(after.values[0] == before.values[0]);
                FUZZ_CHECK(after.values[1] == before.values[1]);
                // Written in the protected form, which opens to the 48-byte record.
                unsigned char opened[agent::kVmDataSize];
                FUZZ_CHECK(after.values[2].present && agent::ReadVmData(opened));
            }
            break;
        }
        case 2: {
            BSTR passcode = nullptr;
            FUZZ_CHECK(lib->FetchPasscode(key.p, pin.p, &passcode) == S_OK);
            FUZZ_CHECK(passcode);
            const UINT n = SysStringLen(passcode);
            FUZZ_CHECK(n >= 6 && n <= 8);
            for (UINT i = 0; i < n; ++i)
                FUZZ_CHECK(passcode[i] >= u'0' && passcode[i] <= u'9');
            // Before any other call the store is as written above, so the passcode is known.
            if (c == 0 && sealedHere) {
                const bool valid = values[1].present && values[1].bytes == sealedEnv;
                const std::u16string expected =
                    valid ? ExpectedPasscode(sealedSeed, sealedEnv, g_now) : u"000000";
                FUZZ_CHECK(std::u16string(passcode, n) == expected);
            }
            SysFreeString(passcode);
            after = ReadStore();
            FUZZ_CHECK(after == before);
            break;
        }
        case 3: {
            BSTR info = nullptr;
            FUZZ_CHECK(lib->GetEnvInfo(&info) == S_OK);
            FUZZ_CHECK(info);
            // Every unit is readable: the length prefix is honest.
            std::u16string copy(info, SysStringLen(info));
            SysFreeString(info);
            after = ReadStore();
            FUZZ_CHECK(after == before);
            break;
        }
        case 4:
            FUZZ_CHECK(lib->MatchPIN(pin.p, &ret) == S_OK);
            FUZZ_CHECK(ret == -1);
            after = ReadStore();
            FUZZ_CHECK(after == before);
            break;
        }
        before = after;
    }
    return 0;
}
