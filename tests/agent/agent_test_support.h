// Shared fixtures for the agent tests: a fresh per-user store, a settable clock, BSTR handling
// and an independent passcode computation over OpenSSL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "kestro/agent/otplib.h"
#include "kestro/platform/automation.h"
#include "temp_dir.h"

namespace kestro::agent::test {

// 2013-04-16 05:05:09 UTC, the clock every test starts with.
inline constexpr std::int64_t kPasscodeTestDefaultTime = 1366088709;

// Owns a BSTR; null stays null.
class Bstr {
  public:
    Bstr() = default;
    explicit Bstr(std::u16string_view text)
        : p_(SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()),
                               static_cast<UINT>(text.size()))) {}
    ~Bstr() { SysFreeString(p_); }
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return p_; }
    BSTR* out() {
        SysFreeString(p_);
        p_ = nullptr;
        return &p_;
    }
    std::u16string text() const {
        return p_ ? std::u16string(reinterpret_cast<const char16_t*>(p_), SysStringLen(p_))
                  : std::u16string();
    }
    std::string ascii() const; // the text, narrowed; only for ASCII results

  private:
    BSTR p_ = nullptr;
};

// Holds one OTPLib object through IOTPLib.
class Token {
  public:
    Token();
    ~Token();
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    IOTPLib* operator->() const { return lib_; }
    IOTPLib* get() const { return lib_; }

    int SetPin(std::u16string_view key, std::u16string_view pin);
    int ChangePin(std::u16string_view key, std::u16string_view pin);
    int ReplacePin(std::u16string_view key, std::u16string_view oldPin, std::u16string_view newPin);
    std::string Fetch(std::u16string_view key, std::u16string_view pin);
    std::u16string EnvInfo();

  private:
    IOTPLib* lib_ = nullptr;
};

// A 26-byte EnvInfo record from its fields (label space-filled to 12).
std::vector<unsigned char> MakeEnvInfo(std::string_view label, char stepCode, char byte13,
                                       std::string_view length, std::string_view second,
                                       std::string_view date);
std::vector<unsigned char> DefaultEnvInfo(); // "KESTRO", '1', '0', "06", "00", "20130416"

// A fixed seed, distinct per index.
std::vector<unsigned char> TestSeed(int index = 0);

// The passcode for counter under seed: HMAC-SHA1 (OpenSSL) of the 4-byte big-endian counter,
// dynamic truncation, digits as the remainder with leading zeros (6 for unsupported lengths).
std::string ReferencePasscode(const std::vector<unsigned char>& seed, std::uint32_t counter,
                              int digits);

// Raw store access.
std::vector<unsigned char> ReadValue(const char* name); // empty when absent
void WriteValue(const char* name, const std::vector<unsigned char>& data);
// VMData opened from whichever form it is stored in: the 48-byte sealed record, empty when absent
// or when it does not open.
std::vector<unsigned char> OpenedVmData();
void DeleteValue(const char* name);
bool StoreKeyExists();
// Puts seed and envInfo in the store the way registration does.
void Register(const std::vector<unsigned char>& seed, const std::vector<unsigned char>& envInfo);

// A fresh KESTRO_HOME for every test and a clock the test sets. A test that calls TearDown and
// SetUp again starts over in a new folder.
class AgentTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;
    static void SetClock(std::int64_t unixTime);
    std::string home_;

  private:
    std::optional<kestro::testing::TempDir> homeFolder_;
};

} // namespace kestro::agent::test
