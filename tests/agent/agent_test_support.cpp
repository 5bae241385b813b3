/*
 * Gives the agent tests a controlled environment and a second way to compute passcodes.
 * AgentTest::SetUp points KESTRO_HOME at a temporary folder and installs a clock that reads one
 * global time; the store helpers and Token then work against that folder. Token drives the library
 * through its COM interfaces and checks each HRESULT, while ReferencePasscode computes the
 * expected code with OpenSSL, so a test can compare the two.
 */
#include "agent_test_support.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "kestro/agent/identifiers.h"
#include "kestro/agent/token_store.h"
#include "kestro/platform/clock.h"
#include "kestro/platform/registry.h"
#include "reference_hmac.h"

namespace kestro::agent::test {

namespace {
// Global because the clock source is a plain function pointer that cannot carry a fixture, and
// atomic because tests read the clock from several threads.
std::atomic<std::int64_t> g_now{0};
std::int64_t FixedNow() {
    return g_now.load();
}
const platform::ClockSource kFixedClock = {&FixedNow, nullptr, nullptr};
} // namespace

std::string Bstr::ascii() const {
    std::string out;
    // Keeps only the low byte of each unit, so U+0141 would come out as 'A'.
    for (char16_t c : text())
        out += static_cast<char>(c);
    return out;
}

Token::Token() {
    void* p = nullptr;
    HRESULT hr = CreateOTPLib(nullptr, kIidIOTPLib, &p);
    // A constructor cannot use ASSERT_EQ, which returns from the function, so a failure is
    // recorded and the test runs on.
    EXPECT_EQ(hr, S_OK);
    lib_ = static_cast<IOTPLib*>(p);
}

Token::~Token() {
    if (lib_)
        lib_->Release();
}

int Token::SetPin(std::u16string_view key, std::u16string_view pin) {
    Bstr k(key), p(pin);
    // Preset so that a call which returns S_OK without writing its result shows up as 12345
    // instead of passing for a real code.
    int rc = 12345;
    EXPECT_EQ(lib_->SetPIN(k.get(), p.get(), &rc), S_OK);
    return rc;
}

int Token::ChangePin(std::u16string_view key, std::u16string_view pin) {
    Bstr k(key), p(pin);
    int rc = 12345;
    EXPECT_EQ(lib_->ChangePIN(k.get(), p.get(), &rc), S_OK);
    return rc;
}

int Token::ReplacePin(std::u16string_view key, std::u16string_view oldPin,
                      std::u16string_view newPin) {
    // Through IOTPLib2's function table, as an early-bound host reaches it.
    void* p = nullptr;
    EXPECT_EQ(lib_->QueryInterface(kIidIOTPLib2, &p), S_OK);
    if (!p)
        return 12345;
    auto* lib2 = static_cast<IOTPLib2*>(static_cast<IDispatch*>(p));
    // Both interfaces must belong to the same object, so viewed as IDispatch they have to be the
    // same pointer.
    EXPECT_EQ(static_cast<IDispatch*>(lib2), static_cast<IDispatch*>(lib_));
    Bstr k(key), o(oldPin), n(newPin);
    int rc = 12345;
    EXPECT_EQ(lib2->ReplacePIN(k.get(), o.get(), n.get(), &rc), S_OK);
    // Gives back the reference QueryInterface added; `lib_` keeps its own.
    lib2->Release();
    return rc;
}

// A refused PIN is no COM error: the call still has to return S_OK and a string, which other tests
// compare with "000000".
std::string Token::Fetch(std::u16string_view key, std::u16string_view pin) {
    Bstr k(key), p(pin), code;
    EXPECT_EQ(lib_->FetchPasscode(k.get(), p.get(), code.out()), S_OK);
    EXPECT_NE(code.get(), nullptr);
    return code.ascii();
}

std::u16string Token::EnvInfo() {
    Bstr info;
    EXPECT_EQ(lib_->GetEnvInfo(info.out()), S_OK);
    EXPECT_NE(info.get(), nullptr);
    return info.text();
}

std::vector<unsigned char> MakeEnvInfo(std::string_view label, char stepCode, char byte13,
                                       std::string_view length, std::string_view second,
                                       std::string_view date) {
    std::vector<unsigned char> env(26, ' ');
    // A longer label is cut at 12 bytes and a shorter one keeps the spaces: "KESTRO" leaves six.
    // The other fields are copied unchecked, so `length` and `second` need at least 2 characters
    // and `date` at least 8.
    std::memcpy(env.data(), label.data(), std::min<std::size_t>(label.size(), 12));
    env[12] = static_cast<unsigned char>(stepCode);
    env[13] = static_cast<unsigned char>(byte13);
    std::memcpy(env.data() + 14, length.data(), 2);
    std::memcpy(env.data() + 16, second.data(), 2);
    std::memcpy(env.data() + 18, date.data(), 8);
    return env;
}

std::vector<unsigned char> DefaultEnvInfo() {
    return MakeEnvInfo("KESTRO", '1', '0', "06", "00", "20130416");
}

// Index 0 starts at 0x31 and index 1 at 0x66. As 53 is odd, seeds repeat only after 256 indexes.
std::vector<unsigned char> TestSeed(int index) {
    std::vector<unsigned char> seed(20);
    for (int i = 0; i < 20; ++i)
        seed[i] = static_cast<unsigned char>(0x31 + i * 7 + index * 53);
    return seed;
}

std::string ReferencePasscode(const std::vector<unsigned char>& seed, std::uint32_t counter,
                              int digits) {
    unsigned char message[4] = {
        static_cast<unsigned char>(counter >> 24), static_cast<unsigned char>(counter >> 16),
        static_cast<unsigned char>(counter >> 8), static_cast<unsigned char>(counter)};
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int macLen = 0;
    HMAC(EVP_sha1(), seed.data(), static_cast<int>(seed.size()), message, sizeof message, mac,
         &macLen);
    // The low four bits give 0 to 15, so the four bytes read end at index 18 at most, inside the
    // 20-byte MAC. Masking the first byte with 0x7f keeps the value below 2^31.
    int offset = mac[19] & 0x0f;
    std::uint32_t value = (static_cast<std::uint32_t>(mac[offset] & 0x7f) << 24) |
                          (static_cast<std::uint32_t>(mac[offset + 1]) << 16) |
                          (static_cast<std::uint32_t>(mac[offset + 2]) << 8) | mac[offset + 3];
    if (digits < 6 || digits > 8)
        digits = 6;
    std::uint32_t divisor = 1;
    for (int i = 0; i < digits; ++i)
        divisor *= 10;
    std::string code = std::to_string(value % divisor);
    // Restores zeros lost in the conversion: a remainder of 4567 with 6 digits becomes "004567".
    return std::string(digits - code.size(), '0') + code;
}

std::vector<unsigned char> ReadValue(const char* name) {
    std::vector<unsigned char> buf(512);
    std::size_t n = ReadRegistryValue(platform::RegistryRoot::CurrentUser, kStorePath, name,
                                      buf.data(), buf.size());
    buf.resize(n);
    return buf;
}

std::vector<unsigned char> OpenedVmData() {
    std::vector<unsigned char> record(kVmDataSize);
    // Cleared on failure so that a record that did not open is not mistaken for 48 zero bytes.
    if (!ReadVmData(record.data()))
        record.clear();
    return record;
}

void WriteValue(const char* name, const std::vector<unsigned char>& data) {
    // The path is created first because a new test folder has no store yet. A failed ASSERT leaves
    // only this helper; the calling test goes on.
    ASSERT_EQ(CreateRegistryPath(platform::RegistryRoot::CurrentUser, kStorePath), 0);
    ASSERT_EQ(WriteRegistryBinary(platform::RegistryRoot::CurrentUser, kStorePath, name,
                                  data.data(), data.size()),
              0);
}

void DeleteValue(const char* name) {
    DeleteRegistryValue(platform::RegistryRoot::CurrentUser, kStorePath, name);
}

bool StoreKeyExists() {
    platform::RegistryKey key = nullptr;
    long rc = platform::RegistryOpen(platform::RegistryRootKey(platform::RegistryRoot::CurrentUser),
                                     kStorePath, &key);
    if (rc == 0)
        platform::RegistryClose(key);
    return rc == 0;
}

// Only bare pointers are passed on, so the vectors must hold a whole seed and a whole 26-byte
// EnvInfo.
void Register(const std::vector<unsigned char>& seed, const std::vector<unsigned char>& envInfo) {
    ASSERT_TRUE(StoreRegistration(seed.data(), envInfo.data()));
}

void AgentTest::SetUp() {
    // emplace destroys any folder left from an earlier SetUp before making the new one.
    homeFolder_.emplace("kestro-agent-test");
    ASSERT_FALSE(homeFolder_->Path().empty());
    home_ = homeFolder_->Path().string();
    setenv("KESTRO_HOME", home_.c_str(), 1);
#if !defined(_WIN32)
    // The keyring cases bring a keyring of their own; nothing else may reach the developer's.
    if (!std::getenv("KESTRO_KEYRING_SESSION")) {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        unsetenv("XDG_RUNTIME_DIR");
    }
#endif
    // Set before the source is installed, so no reader sees the previous test's time.
    SetClock(kPasscodeTestDefaultTime);
    platform::SetClockSource(&kFixedClock);
}

void AgentTest::TearDown() {
    platform::SetClockSource(nullptr);
    homeFolder_.reset();
}

void AgentTest::SetClock(std::int64_t unixTime) {
    // Takes effect at the next clock read, since FixedNow loads the value on every call.
    g_now.store(unixTime);
}

} // namespace kestro::agent::test
