// Fixtures of the registration tests: a fresh per-user store, the configuration file beside the
// test program, a fixed local clock, an OTPLib object and the kestro-otpd program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestro/agent/iotplib.h"
#include "kestro/platform/clock.h"
#include "user_home.h"

namespace registration_test {

using Bytes = std::vector<unsigned char>;

// KestroConfiguration.ini in the test program's own directory (the host executable's), removed
// again by the destructor. Only one may exist at a time: the tests that use it share a lock.
class ConfigurationFile {
  public:
    ConfigurationFile() = default;
    explicit ConfigurationFile(const std::string& text) { Write(text); }
    ~ConfigurationFile();
    ConfigurationFile(const ConfigurationFile&) = delete;
    ConfigurationFile& operator=(const ConfigurationFile&) = delete;
    void Write(const std::string& text);
    static std::filesystem::path Path();
    static std::string ForServer(const std::string& host, unsigned long port);
};

// Holds the local clock at one instant.
class FixedLocalClock {
  public:
    explicit FixedLocalClock(kestro::platform::CalendarTime local);
    ~FixedLocalClock();
    FixedLocalClock(const FixedLocalClock&) = delete;
    FixedLocalClock& operator=(const FixedLocalClock&) = delete;
};

struct Outcome {
    std::u16string code;
    std::u16string description;
    bool codeNull = true;
    bool descriptionNull = true;
    int number = 12345;
};

// One OTPLib object, called through IOTPLib's function table.
class Token {
  public:
    Token();
    ~Token();
    Token(const Token&) = delete;
    Token& operator=(const Token&) = delete;
    Outcome Register(const std::u16string& id, const std::u16string& authCode);
    Outcome RegisterNull(); // null bstrID and bstrAuthCode
    int SetPin(const std::u16string& key, const std::u16string& pin);
    std::string Fetch(const std::u16string& key, const std::u16string& pin);

  private:
    IOTPLib* lib_ = nullptr;
};

// Raw store values (empty when absent).
Bytes StoreValue(const char* name);
// The seed as registration left it in SharedKey (opened), or empty.
Bytes StoredSeed();

std::u16string Wide(const std::string& ascii);
// The Korean description of a bad reply, as the caller receives it.
std::u16string ReplyFailedText();

// kestro-otpd as a child process.
struct CommandResult {
    int exitCode = -1;
    std::string out;
};
CommandResult RunOtpd(const std::vector<std::string>& args);

class OtpdServer {
  public:
    // `kestro-otpd serve --db DB --port 0 EXTRA...`; Port() is 0 when it did not start.
    OtpdServer(const std::string& db, const std::vector<std::string>& extra);
    ~OtpdServer();
    OtpdServer(const OtpdServer&) = delete;
    OtpdServer& operator=(const OtpdServer&) = delete;
    std::uint16_t Port() const { return port_; }

  private:
    int pid_ = -1;
    int stdout_ = -1;
    std::uint16_t port_ = 0;
};

} // namespace registration_test
