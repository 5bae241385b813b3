/*
 * Gives the registration tests their surroundings and reads back the results. Token wraps the
 * COM-style interface, turning strings into BSTRs for each call and copying the answers out. The
 * clock and configuration fixtures change process-wide state or a file beside the executable, and
 * undo that in their destructors. RunOtpd and OtpdServer start the server program as a child with
 * its stdout on a pipe: the first collects all output until the end, the second reads only far
 * enough to learn the port.
 */
#include "test_support.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "kestro/agent/identifiers.h"
#include "kestro/agent/otplib.h"
#include "kestro/agent/records.h"
#include "kestro/agent/token_store.h"

namespace registration_test {
namespace {

// Owns a BSTR.
class Bstr {
  public:
    Bstr() = default;
    // The length is passed explicitly, so embedded null characters survive and an empty text gives
    // a non-null, zero-length BSTR.
    explicit Bstr(const std::u16string& text)
        : p_(SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()),
                               static_cast<UINT>(text.size()))) {}
    ~Bstr() { SysFreeString(p_); }
    // Copying is disabled because two owners would free the same string twice.
    Bstr(const Bstr&) = delete;
    Bstr& operator=(const Bstr&) = delete;
    BSTR get() const { return p_; }
    // Lets a callee store a string that this object then frees. Use it only while p_ is null, as
    // an earlier string would not be freed.
    BSTR* out() { return &p_; }
    bool null() const { return p_ == nullptr; }
    // Null and empty both give an empty result; null() tells them apart.
    std::u16string text() const {
        return p_ ? std::u16string(reinterpret_cast<const char16_t*>(p_), SysStringLen(p_))
                  : std::u16string();
    }

  private:
    BSTR p_ = nullptr;
};

// The clock hook is a plain function pointer and can carry no state, so the instant is reached
// through this global. A FixedLocalClock must set it before FixedLocal runs.
const kestro::platform::CalendarTime* g_local = nullptr;
kestro::platform::CalendarTime FixedLocal() {
    return *g_local;
}
const kestro::platform::ClockSource kLocalSource{nullptr, &FixedLocal, nullptr};

std::filesystem::path ExecutableDir() {
    // The link names the running binary, so the result does not depend on the working directory.
    return std::filesystem::read_symlink("/proc/self/exe").parent_path();
}

} // namespace

std::filesystem::path ConfigurationFile::Path() {
    return ExecutableDir() / "KestroConfiguration.ini";
}

void ConfigurationFile::Write(const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is in the file when
    // Write returns.
    std::ofstream(Path(), std::ios::binary | std::ios::trunc) << text;
}

ConfigurationFile::~ConfigurationFile() {
    std::error_code ignored;
    // The error_code overload keeps a missing file from throwing out of the destructor.
    std::filesystem::remove(Path(), ignored);
}

std::string ConfigurationFile::ForServer(const std::string& host, unsigned long port) {
    return "[OTPServer]\nIP=" + host + "\nPort=" + std::to_string(port) + "\n";
}

FixedLocalClock::FixedLocalClock(kestro::platform::CalendarTime local) {
    // Static, so g_local stays valid after the constructor returns. There is one instant for the
    // whole process: a second clock replaces the first one's time.
    static kestro::platform::CalendarTime held;
    held = local;
    g_local = &held;
    kestro::platform::SetClockSource(&kLocalSource);
}

FixedLocalClock::~FixedLocalClock() {
    kestro::platform::SetClockSource(nullptr);
}

Token::Token() {
    void* p = nullptr;
    // EXPECT_EQ records a failure but carries on, so lib_ can be null and the destructor checks
    // for it.
    EXPECT_EQ(kestro::agent::CreateOTPLib(nullptr, kestro::agent::kIidIOTPLib, &p), S_OK);
    lib_ = static_cast<IOTPLib*>(p);
}

Token::~Token() {
    if (lib_)
        lib_->Release();
}

static Outcome CallRegister(IOTPLib* lib, BSTR id, BSTR authCode) {
    Bstr code, description;
    Outcome outcome;
    EXPECT_EQ(lib->RegisterOTP(id, authCode, code.out(), description.out(), &outcome.number), S_OK);
    // The null flags are kept separately because the copied texts are empty in both cases. The
    // copies outlive the BSTRs, which are freed on return.
    outcome.codeNull = code.null();
    outcome.descriptionNull = description.null();
    outcome.code = code.text();
    outcome.description = description.text();
    return outcome;
}

Outcome Token::Register(const std::u16string& id, const std::u16string& authCode) {
    Bstr i(id), a(authCode);
    return CallRegister(lib_, i.get(), a.get());
}

Outcome Token::RegisterNull() {
    // Passes real null pointers, which Register cannot do, since even an empty string becomes a
    // non-null BSTR.
    return CallRegister(lib_, nullptr, nullptr);
}

int Token::SetPin(const std::u16string& key, const std::u16string& pin) {
    Bstr k(key), p(pin);
    int rc = 12345;
    EXPECT_EQ(lib_->SetPIN(k.get(), p.get(), &rc), S_OK);
    return rc;
}

std::string Token::Fetch(const std::u16string& key, const std::u16string& pin) {
    Bstr k(key), p(pin), code;
    EXPECT_EQ(lib_->FetchPasscode(k.get(), p.get(), code.out()), S_OK);
    std::string out;
    // Keeps only the low byte of each unit, which is exact for ASCII.
    for (char16_t c : code.text())
        out += static_cast<char>(c);
    return out;
}

Bytes StoreValue(const char* name) {
    unsigned char buffer[kestro::agent::kReadScratchSize];
    const std::size_t n =
        kestro::agent::ReadRegistryValue(kestro::platform::RegistryRoot::CurrentUser,
                                         kestro::agent::kStorePath, name, buffer, sizeof buffer);
    return Bytes(buffer, buffer + n);
}

Bytes StoredSeed() {
    unsigned char seed[kestro::agent::kSeedSize];
    // A non-empty result therefore has exactly kSeedSize bytes.
    if (!kestro::agent::ReadSeed(seed))
        return {};
    return Bytes(seed, seed + sizeof seed);
}

std::u16string Wide(const std::string& ascii) {
    // Widens one byte to one unit without decoding UTF-8, so it is right only for ASCII.
    return std::u16string(ascii.begin(), ascii.end());
}

std::u16string ReplyFailedText() {
    return u"OTP 인증 서버로부터 수신한 정보 오류";
}

CommandResult RunOtpd(const std::vector<std::string>& args) {
    CommandResult result;
    int out[2];
    // O_CLOEXEC closes both pipe ends in the child at exec; the dup2 copy on descriptor 1 does not
    // inherit the flag and stays open.
    if (pipe2(out, O_CLOEXEC) != 0)
        return result;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 2);
        std::vector<char*> argv;
        std::string program = KESTRO_OTPD_PATH;
        argv.push_back(program.data());
        // execv wants pointers to writable characters, so they point into this copy, which is
        // complete before the first pointer is taken.
        std::vector<std::string> copy = args;
        for (std::string& a : copy)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and buffered output inherited
        // from the test program.
        _exit(127);
    }
    // While the parent held this write end, read would never report the end of the output.
    close(out[1]);
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(out[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        result.out.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    int status = 0;
    // Waiting comes after the reading, since a child blocked on a full pipe could not exit. A
    // child ended by a signal leaves exitCode at -1.
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        result.exitCode = WEXITSTATUS(status);
    return result;
}

OtpdServer::OtpdServer(const std::string& db, const std::vector<std::string>& extra) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return;
    std::vector<std::string> args = {KESTRO_OTPD_PATH, "serve", "--db", db, "--port", "0"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = fork();
    if (pid_ == 0) {
        dup2(out[1], 1);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 2);
        std::vector<char*> argv;
        for (std::string& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    // Reads the "listening on 127.0.0.1:PORT" line, giving up after 30 seconds.
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        // Waits in 200 ms slices so that the deadline is checked even when the child prints
        // nothing.
        if (poll(&p, 1, 200) <= 0)
            continue;
        char c[256];
        const ssize_t n = read(out[0], c, sizeof c);
        if (n <= 0)
            break;
        line.append(c, static_cast<std::size_t>(n));
    }
    // The read end stays open: a later line on stdout must not meet a closed pipe.
    stdout_ = out[0];
    // Finds the last colon up to the first newline, so later output is ignored. For "listening on
    // HOST:4321" the colon is at 17 and the digits are read from 18.
    const std::size_t colon = line.rfind(':', line.find('\n'));
    if (line.rfind("listening on ", 0) == 0 && colon != std::string::npos)
        port_ = static_cast<std::uint16_t>(std::atoi(line.c_str() + colon + 1));
}

OtpdServer::~OtpdServer() {
    // The check matters because kill with -1 would signal every process the user may signal. The
    // wait reaps the child, and only then is its stdout pipe closed.
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        int status = 0;
        waitpid(pid_, &status, 0);
    }
    if (stdout_ >= 0)
        close(stdout_);
}

} // namespace registration_test
