// The kestro program as its users meet it: exit codes, messages that say what to do next, --json,
// secrets only from the terminal, standard input or an owner-only file, and the version block.
// Each test runs a private copy of kestro (the configuration is read beside the program) with
// its own per-user store.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "staged_kestro.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int exit = -1;
    std::string out;
    std::string err;
};

class KestroCliTest : public ::testing::Test {
  protected:
    void SetUp() override {
        folder_.emplace("kestro-cli");
        ASSERT_FALSE(folder_->Path().empty());
        dir_ = folder_->Path();
        fs::create_directories(dir_ / "bin");
        kestro_ = dir_ / "bin" / "kestro";
        fs::copy_file(KESTRO_PROGRAM, kestro_);
        env_ = "HOME='" + dir_.string() + "' XDG_CONFIG_HOME= KESTRO_CONFIG=";
    }
    void TearDown() override { folder_.reset(); }

    // Runs kestro with args (already shell-quoted where needed) and input on standard input.
    Outcome Run(const std::string& args, const std::string& input = "") {
        std::ofstream(dir_ / "stdin") << input;
        // No session bus: never the developer's own desktop keyring.
        std::string command = "cd '" + dir_.string() +
                              "' && DBUS_SESSION_BUS_ADDRESS= XDG_RUNTIME_DIR= " + env_ +
                              " KESTRO_HOME='" + (dir_ / "home").string() + "' '" +
                              kestro_.string() + "' " + args + " <stdin >stdout 2>stderr";
        int status = std::system(command.c_str());
        Outcome outcome;
        outcome.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.out = Slurp(dir_ / "stdout");
        outcome.err = Slurp(dir_ / "stderr");
        return outcome;
    }
    // Runs kestro as Run does, but with a pseudo-terminal as its controlling terminal, and types
    // each answer at it once the next prompt has appeared (kestro flushes what was typed before
    // it turns echo off). Stops typing when kestro hangs up.
    Outcome RunOnTerminal(const std::string& args, const std::vector<std::string>& answers) {
        std::ofstream(dir_ / "stdin") << "";
        const std::string command =
            "cd '" + dir_.string() +
            "' && exec env DBUS_SESSION_BUS_ADDRESS= XDG_RUNTIME_DIR= " + env_ + " KESTRO_HOME='" +
            (dir_ / "home").string() + "' '" + kestro_.string() + "' " + args +
            " <stdin >stdout 2>stderr";
        Outcome outcome;
        const int master = posix_openpt(O_RDWR | O_NOCTTY);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0)
            return outcome;
        const std::string terminal = ptsname(master);
        const pid_t child = fork();
        if (child < 0)
            return outcome;
        if (child == 0) {
            setsid();
            // The first terminal a session leader opens becomes its controlling terminal.
            const int slave = open(terminal.c_str(), O_RDWR);
            if (slave < 0)
                _exit(127);
            close(master);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        std::string shown;
        std::size_t seen = 0;
        const auto nextPrompt = [&] {
            for (;;) {
                const std::size_t at = shown.find(": ", seen);
                if (at != std::string::npos) {
                    seen = at + 2;
                    return true;
                }
                pollfd wait{master, POLLIN, 0};
                if (poll(&wait, 1, 10000) <= 0)
                    return false;
                char buffer[256];
                const ssize_t n = read(master, buffer, sizeof buffer);
                if (n <= 0)
                    return false; // kestro has closed the terminal
                shown.append(buffer, static_cast<std::size_t>(n));
            }
        };
        for (const std::string& answer : answers) {
            if (!nextPrompt())
                break;
            const std::string line = answer + "\n";
            if (write(master, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                break;
        }
        int status = 0;
        waitpid(child, &status, 0);
        close(master);
        outcome.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        outcome.out = Slurp(dir_ / "stdout");
        outcome.err = Slurp(dir_ / "stderr");
        return outcome;
    }
    static std::string Slurp(const fs::path& path) {
        std::ifstream file(path);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    Outcome Register() { return Run(std::string("regsvr ") + KESTRO_AGENT_LIBRARY); }

    std::optional<kestro::testing::TempDir> folder_;
    fs::path dir_;
    fs::path kestro_;
    // Extra environment for kestro ("NAME='value' ..."); by default no configuration of this
    // machine's user can reach the test (~/.config/kestro is under the test's own directory).
    std::string env_;
};

TEST_F(KestroCliTest, UsageErrorsExitWith2) {
    struct Case {
        const char* args;
        const char* message;
    };
    const Case cases[] = {
        {"", "usage: kestro"},
        {"frobnicate", "kestro: unknown command 'frobnicate'"},
        {"info --frob", "kestro info: unknown option --frob"},
        {"info --frob=1", "kestro info: unknown option --frob"},
        {"register --id", "kestro register: --id needs a value"},
        {"register --auth-code -", "register needs --id ID"},
        {"passcode --key-file", "kestro passcode: --key-file needs a value"},
        {"regsvr a b", "kestro regsvr: unexpected argument 'b'"},
        {"info extra", "kestro info: unexpected argument 'extra'"},
        {"info -- --json", "kestro info: unexpected argument '--json'"},
        {"doctor --no-network=1", "kestro doctor: --no-network takes no value"},
    };
    for (const auto& c : cases) {
        Outcome o = Run(c.args);
        EXPECT_EQ(o.exit, 2) << c.args;
        EXPECT_NE(o.err.find("usage: kestro"), std::string::npos) << c.args << ": " << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << ": " << o.err;
        EXPECT_EQ(o.out, "") << c.args;
    }
}

TEST_F(KestroCliTest, UsageErrorsUnderJsonAnswerInJson) {
    for (const char* args :
         {"info --frob --json", "--json info --frob", "--json frobnicate", "register --json --id",
          "doctor --json --no-network=1", "regsvr --json a b"}) {
        Outcome o = Run(args);
        EXPECT_EQ(o.exit, 2) << args;
        auto json = nlohmann::json::parse(o.out, nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << args << ": " << o.out;
        EXPECT_EQ(json["ok"], false) << args;
        EXPECT_FALSE(json.value("error", "").empty()) << args;
        EXPECT_EQ(json.value("hint", "").rfind("usage: kestro", 0), 0u) << args << ": " << o.out;
        EXPECT_NE(o.err.find("usage: kestro"), std::string::npos) << args;
    }
}

TEST_F(KestroCliTest, OptionsTakeTheirValueEitherWay) {
    ASSERT_EQ(Register().exit, 0);
    // "--name=value" and "--name value" alike, and "--" before a path that looks like an option.
    for (const char* args :
         {"register --id=alice --auth-code=-", "register --auth-code - --id alice"}) {
        Outcome o = Run(args, "CODE1\n");
        EXPECT_EQ(o.exit, 1) << args << ": " << o.err; // parsed; no server is configured
        EXPECT_NE(o.err.find("registration failed"), std::string::npos) << args << ": " << o.err;
    }
    Outcome dashed = Run("regsvr --unregister -- --not-a-library.so");
    EXPECT_EQ(dashed.exit, 2);
    EXPECT_NE(dashed.err.find("cannot find the agent library --not-a-library.so"),
              std::string::npos)
        << dashed.err;
}

TEST_F(KestroCliTest, DoctorNamesTheFilesItReadsAndTheirBadLines) {
    const fs::path config = dir_ / "xdg" / "kestro" / "KestroConfiguration.ini";
    fs::create_directories(config.parent_path());
    std::ofstream(config) << "; the token's server\n[OTPServer]\nIP=127.0.0.1\nPort=71OO\n"
                             "stray words\n[Environment]\nNTPServer=\n";
    env_ += " XDG_CONFIG_HOME='" + (dir_ / "xdg").string() + "'";
    Outcome text = Run("doctor --no-network");
    EXPECT_EQ(text.exit, 1) << "bad lines are problems: " << text.err;
    EXPECT_NE(text.out.find("RegisterOTP reads " + config.string() + " (from XDG_CONFIG_HOME)"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find(config.string() + ":4: Port=71OO is not a port number"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find(config.string() + ":5: not a key=value line"), std::string::npos)
        << text.out;

    // The [Environment] file comes from the current directory first.
    std::ofstream(dir_ / "KestroConfiguration.ini") << "[Environment]\nNTPServer=127.0.0.1\n";
    auto json = nlohmann::json::parse(Run("doctor --no-network --json").out);
    EXPECT_EQ(json["registrationConfig"], config.string());
    EXPECT_EQ(json["registrationConfigFrom"], "XDG_CONFIG_HOME");
    ASSERT_EQ(json["registrationConfigProblems"].size(), 2u) << json.dump();
    EXPECT_EQ(json["registrationConfigProblems"][0]["line"], 4);
    EXPECT_EQ(json["timeConfig"], (dir_ / "KestroConfiguration.ini").string());
    EXPECT_EQ(json["timeConfigFrom"], "current directory");
    EXPECT_EQ(json["timeServer"], "127.0.0.1");
    EXPECT_TRUE(json["timeConfigProblems"].empty()) << json.dump();

    // Without it, the time methods read the same chain; a file without the section says so.
    fs::remove(dir_ / "KestroConfiguration.ini");
    const fs::path named = dir_ / "named.ini";
    std::ofstream(named) << "[Other]\nIP=1.2.3.4\n";
    env_ += " KESTRO_CONFIG='" + named.string() + "'";
    json = nlohmann::json::parse(Run("doctor --no-network --json").out);
    EXPECT_EQ(json["timeConfig"], named.string());
    EXPECT_EQ(json["timeConfigFrom"], "KESTRO_CONFIG");
    ASSERT_EQ(json["registrationConfigProblems"].size(), 1u) << json.dump();
    EXPECT_EQ(json["registrationConfigProblems"][0]["line"], 0);
    EXPECT_NE(json["registrationConfigProblems"][0]["problem"].get<std::string>().find(
                  "no [OTPServer] section"),
              std::string::npos);
}

// Each fault of the configuration is a problem: doctor exits 1 (ok false in --json) and its line
// says what to do. A fresh token without any file is not one: it is told where the file goes,
// the first place the token reads.
TEST_F(KestroCliTest, DoctorExitsOneOnEachConfigurationFault) {
    const fs::path xdg = dir_ / "xdg";
    const fs::path config = xdg / "kestro" / "KestroConfiguration.ini";
    const std::string at = config.string() + ":";
    struct Case {
        const char* name;
        const char* file; // nullptr: no file
        std::string env;
        bool registered;
        std::string args;
        int exit;
        std::string line;
    };
    const std::string fine = "[OTPServer]\nIP=127.0.0.1\nPort=7100\n";
    const Case cases[] = {
        {"a good file", "[OTPServer]\nIP=127.0.0.1\nPort=7100\nTimeout=5\n", "", true,
         "--no-network", 0, "RegisterOTP reads " + config.string()},
        {"a port with a letter O", "[OTPServer]\nIP=127.0.0.1\nPort=71OO\n", "", true,
         "--no-network", 1,
         "problem: " + at +
             "3: Port=71OO is not a port number (1 to 65535); the token reads it as 71: write "
             "the server's port in digits"},
        {"a misspelt key", "[OTPServer]\nIP=127.0.0.1\nProt=7100\n", "", true, "--no-network", 1,
         "problem: " + at +
             "3: the token reads no key Prot in [OTPServer] and ignores the line: correct the "
             "key's name (IP, Port, Timeout, MinPrimeBits) or remove the line"},
        {"KESTRO_CONFIG names no file", fine.c_str(),
         " KESTRO_CONFIG='" + (dir_ / "gone.ini").string() + "'", true, "--no-network", 1,
         "problem: KESTRO_CONFIG names " + (dir_ / "gone.ini").string() +
             ", which is not a file: create it, or unset KESTRO_CONFIG"},
        {"a letter among the address's digits", "[OTPServer]\nIP=127.0.0.l\nPort=7100\n", "", true,
         "--no-network", 1,
         "problem: IP=127.0.0.l is not a numeric address: the token would ask DNS for it as a "
         "host name: write the server's address in digits (like 127.0.0.1)"},
        {"the same, looked up in the hosts file",
         "[OTPServer]\nIP=127.0.0.l\nPort=7100\n[Environment]\nNTPServer=127.0.0.1\n", "", true, "",
         1, "problem: IP=127.0.0.l is not a numeric address nor a name in /etc/hosts"},
        {"the agent not registered", fine.c_str(), "", false, "--no-network", 1,
         "class:            KestroAgent.OTPLib is not registered: run kestro regsvr"},
        {"no file at all", nullptr, "", true, "--no-network", 0,
         "next: to register, put [OTPServer] IP= and Port= into " + config.string()},
        {"no file, no XDG_CONFIG_HOME", nullptr, " XDG_CONFIG_HOME=", true, "--no-network", 0,
         "next: to register, put [OTPServer] IP= and Port= into " +
             (dir_ / ".config" / "kestro" / "KestroConfiguration.ini").string()},
    };
    const std::string base = env_ + " XDG_CONFIG_HOME='" + xdg.string() + "'";
    for (const auto& c : cases) {
        fs::remove_all(xdg);
        if (c.file) {
            fs::create_directories(config.parent_path());
            std::ofstream(config) << c.file;
        }
        ASSERT_EQ(Run(std::string("regsvr ") + (c.registered ? "" : "--unregister ") +
                      KESTRO_AGENT_LIBRARY)
                      .exit,
                  0)
            << c.name;
        env_ = base + c.env;
        Outcome text = Run("doctor " + c.args);
        EXPECT_EQ(text.exit, c.exit) << c.name << ": " << text.out << text.err;
        EXPECT_NE(text.out.find(c.line), std::string::npos) << c.name << ": " << text.out;
        if (c.exit != 0) {
            EXPECT_NE(text.err.find("problem"), std::string::npos) << c.name << ": " << text.err;
        }
        auto json = nlohmann::json::parse(Run("doctor --json " + c.args).out, nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << c.name;
        EXPECT_EQ(json["ok"], c.exit == 0) << c.name << ": " << json.dump();
    }
}

TEST_F(KestroCliTest, EveryCommandHasHelp) {
    for (const char* command :
         {"regsvr", "register", "set-pin", "change-pin", "rebind-pin", "match-pin", "passcode",
          "info", "ntp-time", "ntp-second", "doctor", "protection-key"}) {
        for (const std::string& args :
             {std::string(command) + " --help", std::string("help ") + command}) {
            Outcome o = Run(args);
            EXPECT_EQ(o.exit, 0) << args;
            EXPECT_EQ(o.out.rfind(std::string("usage: kestro ") + command, 0), 0u) << o.out;
        }
    }
    Outcome o = Run("--help");
    EXPECT_EQ(o.exit, 0);
    EXPECT_NE(o.out.find("doctor"), std::string::npos);
}

TEST_F(KestroCliTest, UnregisteredAgentIsAnActivationError) {
    Outcome o = Run("info");
    EXPECT_EQ(o.exit, 2);
    EXPECT_NE(o.err.find("REGDB_E_CLASSNOTREG"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("run kestro regsvr"), std::string::npos) << o.err;
}

TEST_F(KestroCliTest, MethodFailuresExitWith1AndSayWhatToDo) {
    ASSERT_EQ(Register().exit, 0);
    Outcome info = Run("info");
    EXPECT_EQ(info.exit, 1);
    EXPECT_NE(info.err.find("run kestro register"), std::string::npos) << info.err;

    Outcome passcode = Run("passcode --stdin", "01234567890123456789\n123456\n");
    EXPECT_EQ(passcode.exit, 1);
    EXPECT_NE(passcode.err.find("000000"), std::string::npos) << passcode.err;

    // No configuration beside the program: the server cannot be reached.
    Outcome reg = Run("register --id alice --auth-code -", "CODE1\n");
    EXPECT_EQ(reg.exit, 1);
    EXPECT_NE(reg.err.find("registration failed"), std::string::npos) << reg.err;

    Outcome match = Run("match-pin --stdin", "123456\n");
    EXPECT_EQ(match.exit, 1);
}

// A loopback socket bound to a port of its own: refusing connections, or with listen() taking
// them into its backlog without ever answering.
class LoopbackPort {
  public:
    explicit LoopbackPort(bool listening) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            (listening && listen(fd_, 4) != 0) ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            return;
        port_ = ntohs(address.sin_port);
    }
    ~LoopbackPort() {
        if (fd_ >= 0)
            close(fd_);
    }
    int port() const { return port_; }

  private:
    int fd_;
    int port_ = 0;
};

// Each way the server is not reached or not understood comes with what to check, and stores
// nothing. The names asked for are not sent to any resolver: an empty one, and one whose label
// is longer than DNS allows, fail before a query could be made.
TEST_F(KestroCliTest, RegisterFailuresSayWhatToCheck) {
    ASSERT_EQ(Register().exit, 0);
    const LoopbackPort closed(false), silent(true);
    ASSERT_NE(closed.port(), 0);
    ASSERT_NE(silent.port(), 0);
    const std::string cannotReach = "the OTP server cannot be reached: check [OTPServer] IP and "
                                    "Port in KestroConfiguration.ini";
    const std::string noName = "[OTPServer] IP does not resolve: give the server's address";
    const struct {
        const char* what;
        std::string file; // beside the program; empty: none
        const char* code;
        int number;
        std::string hint;
    } cases[] = {
        {"no configuration file", "", "CE1001", -101, cannotReach},
        {"no server in the file", "[OTPServer]\nPort=7100\n", "CE1001", -101, cannotReach},
        {"a port nobody listens on",
         "[OTPServer]\nIP=127.0.0.1\nPort=" + std::to_string(closed.port()) + "\n", "CE1001", -101,
         cannotReach},
        {"an empty address", "[OTPServer]\nIP=\nPort=7100\n", "QMT100", -100, noName},
        {"a name no resolver takes",
         "[OTPServer]\nIP=" + std::string(64, 'k') + ".invalid\nPort=7100\n", "QMT100", -100,
         noName},
        {"a server that never answers",
         "[OTPServer]\nIP=127.0.0.1\nPort=" + std::to_string(silent.port()) + "\nTimeout=1\n",
         "QMT102", -102, "the OTP server did not answer within [OTPServer] Timeout="},
    };
    const fs::path beside = dir_ / "bin" / "KestroConfiguration.ini";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(beside);
        if (!c.file.empty())
            std::ofstream(beside) << c.file;
        Outcome o = Run("register --id alice --auth-code - --json", "CODE123456\n");
        EXPECT_EQ(o.exit, 1) << o.err;
        EXPECT_NE(o.err.find(std::string("registration failed: ") + c.code + " (" +
                             std::to_string(c.number) + "): "),
                  std::string::npos)
            << o.err;
        auto json = nlohmann::json::parse(o.out, nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << o.out;
        EXPECT_EQ(json.value("errorCode", ""), c.code);
        EXPECT_EQ(json.value("pnReturn", 0), c.number);
        EXPECT_EQ(json.value("hint", "").rfind(c.hint, 0), 0u) << json.dump();
        auto doctor = nlohmann::json::parse(Run("doctor --no-network --json").out, nullptr, false);
        EXPECT_EQ(doctor.value("store", ""), "empty");
    }
}

TEST_F(KestroCliTest, JsonOnEveryOutcome) {
    struct Case {
        std::string args;
        bool ok;
    };
    ASSERT_EQ(Run("--json regsvr --unregister " + std::string(KESTRO_AGENT_LIBRARY)).exit, 0);
    const Case cases[] = {
        {"info --json", false},
        {std::string("regsvr --json ") + KESTRO_AGENT_LIBRARY, true},
        {"--json info", false},
        {"doctor --no-network --json", true},
        {std::string("--version --json --library ") + KESTRO_AGENT_LIBRARY, true},
    };
    for (const auto& c : cases) {
        Outcome o = Run(c.args);
        auto json = nlohmann::json::parse(o.out, nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << c.args << ": " << o.out;
        EXPECT_EQ(json["ok"], c.ok) << c.args;
        if (!c.ok) {
            EXPECT_TRUE(json.contains("error")) << c.args;
        }
    }
    auto doctor = nlohmann::json::parse(Run("doctor --no-network --json").out);
    EXPECT_EQ(doctor["store"], "empty");
    EXPECT_EQ(doctor["classRegistered"], true);
    EXPECT_EQ(doctor["otpServer"], "0.0.0.0:0");
}

TEST_F(KestroCliTest, SecretsComeOnlyFromSafePlaces) {
    ASSERT_EQ(Register().exit, 0);
    // No terminal and no --stdin: refused, not read from somewhere else.
    Outcome noTerminal = Run("passcode < /dev/null");
    EXPECT_EQ(noTerminal.exit, 2);
    EXPECT_NE(noTerminal.err.find("--stdin"), std::string::npos) << noTerminal.err;

    Outcome ended = Run("set-pin --stdin", "only-a-key\n");
    EXPECT_EQ(ended.exit, 2);
    EXPECT_NE(ended.err.find("no PIN"), std::string::npos) << ended.err;
    Outcome empty = Run("set-pin --stdin", "\n123456\n");
    EXPECT_EQ(empty.exit, 2);

    const fs::path keyFile = dir_ / "key";
    std::ofstream(keyFile) << "01234567890123456789\n";
    chmod(keyFile.c_str(), 0644);
    Outcome open = Run("passcode --stdin --key-file '" + keyFile.string() + "'", "123456\n");
    EXPECT_EQ(open.exit, 2);
    EXPECT_NE(open.err.find("chmod 600"), std::string::npos) << open.err;

    chmod(keyFile.c_str(), 0600);
    Outcome closed = Run("passcode --stdin --key-file '" + keyFile.string() + "'", "123456\n");
    EXPECT_EQ(closed.exit, 1) << closed.err; // read, and the unsealed token answers 000000

    fs::create_symlink(keyFile, dir_ / "link");
    Outcome link = Run("passcode --stdin --key-file '" + (dir_ / "link").string() + "'", "1\n");
    EXPECT_EQ(link.exit, 2);
    Outcome directory = Run("passcode --stdin --key-file '" + dir_.string() + "'", "1\n");
    EXPECT_EQ(directory.exit, 2);
}

TEST_F(KestroCliTest, NewPinsFollowTheRules) {
    ASSERT_EQ(Register().exit, 0);
    // Each PIN after the key; the store holds nothing to seal, so an accepted PIN reaches SetPIN
    // and fails there (exit 1), while a refused one never leaves kestro (exit 2).
    struct Case {
        const char* pin;
        const char* refusal; // null: accepted
    } cases[] = {
        {"1", "shorter than 6"},
        {"12345", "shorter than 6"},
        {"      ", "shorter than 6"},
        {"1234  ", "shorter than 6"},
        {"\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80"
         "\xF0\x9F\x98\x80",
         "code page cannot hold"},
        {"\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", "code page cannot hold"},
        {"??????", nullptr},
        {"abcdef", nullptr},
        {"135790", nullptr},
        {"12345678", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pin);
        Outcome o = Run("set-pin --stdin", std::string("KEY-0123456789ABCDEF\n") + c.pin + "\n");
        if (c.refusal) {
            EXPECT_EQ(o.exit, 2);
            EXPECT_NE(o.err.find("PIN refused"), std::string::npos) << o.err;
            EXPECT_NE(o.err.find(c.refusal), std::string::npos) << o.err;
        } else {
            EXPECT_EQ(o.exit, 1) << o.err;
            EXPECT_EQ(o.err.find("PIN refused"), std::string::npos) << o.err;
        }
        const bool warned = o.err.find("only the first 6 characters") != std::string::npos;
        EXPECT_EQ(warned, std::string(c.pin) == "12345678") << o.err;
    }
    Outcome longer = Run("set-pin --stdin", "KEY-0123456789ABCDEF\n12345678\n");
    EXPECT_NE(longer.err.find("warning: only the first 6 characters of the PIN count"),
              std::string::npos)
        << longer.err;
}

// A loopback socket that listens as the OTP server would and hangs up on whoever connects (the
// registration then fails at once), counting the connections.
class ListeningServer {
  public:
    ListeningServer() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        bind(fd_, reinterpret_cast<sockaddr*>(&address), size);
        listen(fd_, 4);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] {
            for (;;) {
                const int peer = accept(fd_, nullptr, nullptr);
                if (peer < 0)
                    return;
                ++connections_;
                close(peer);
            }
        });
    }
    ~ListeningServer() {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    int port() const { return port_; }
    int connections() const { return connections_.load(); }

  private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<int> connections_{0};
    std::thread thread_;
};

TEST_F(KestroCliTest, RegisterRefusesACodeOnTheCommandLineBeforeAnythingIsSent) {
    ASSERT_EQ(Register().exit, 0);
    ListeningServer server;
    std::ofstream(dir_ / "bin" / "KestroConfiguration.ini")
        << "[OTPServer]\nIP=127.0.0.1\nPort=" << server.port() << "\n";
    for (const char* args : {"register --id alice --auth-code S3CR3TCODE",
                             "register --id alice --auth-code=S3CR3TCODE",
                             "register --auth-code S3CR3TCODE --id alice --json"}) {
        SCOPED_TRACE(args);
        Outcome o = Run(args);
        EXPECT_EQ(o.exit, 2);
        EXPECT_NE((o.err + o.out).find("not taken from the command line"), std::string::npos)
            << o.err;
        EXPECT_NE((o.err + o.out).find("--auth-code -"), std::string::npos) << o.err;
        EXPECT_EQ((o.err + o.out).find("S3CR3TCODE"), std::string::npos);
        EXPECT_EQ(server.connections(), 0) << "nothing may reach the server";
    }
    // The same code from standard input, or from a file only its owner reads, is sent.
    Outcome piped = Run("register --id alice --auth-code -", "S3CR3TCODE\n");
    EXPECT_EQ(piped.exit, 1) << piped.err;
    EXPECT_EQ(server.connections(), 1) << piped.err;
    const fs::path codeFile = dir_ / "code";
    std::ofstream(codeFile) << "S3CR3TCODE\n";
    chmod(codeFile.c_str(), 0644);
    Outcome open = Run("register --id alice --auth-code-file '" + codeFile.string() + "'");
    EXPECT_EQ(open.exit, 2);
    EXPECT_NE(open.err.find("chmod 600"), std::string::npos) << open.err;
    EXPECT_EQ(server.connections(), 1);
    chmod(codeFile.c_str(), 0600);
    Outcome fromFile = Run("register --id alice --auth-code-file '" + codeFile.string() + "'");
    EXPECT_EQ(fromFile.exit, 1) << fromFile.err;
    EXPECT_EQ(server.connections(), 2);
}

// Seen from outside while kestro waits for a secret: a process that made itself non-dumpable has
// its /proc files owned by root instead of its own user. kestro runs as an unprivileged user
// here, since root's /proc files are root's either way.
TEST_F(KestroCliTest, NonDumpableWhileItReadsSecrets) {
    if (geteuid() != 0 || std::system("command -v setpriv >/dev/null") != 0)
        GTEST_SKIP() << "needs root and setpriv to run kestro as another user";
    constexpr uid_t kNobody = 65534;
    // The test's folder may lie where nobody cannot enter (under a checkout or a TMPDIR only
    // their owner enters): kestro, what it loads and what it reads run from a folder it can.
    kestro::testing::ReachableTempDir shared("kestro-cli-nobody", kNobody, kNobody);
    if (shared.Path().empty())
        GTEST_SKIP() << shared.Why();
    const kestro::testing::StagedKestro staged = kestro::testing::StageKestro(shared, "");
    ASSERT_FALSE(staged.program.empty()) << "cannot copy kestro into " << shared.Path();
    const fs::path own = shared.Path() / "nobody";
    ASSERT_TRUE(fs::create_directory(own));
    ASSERT_EQ(chown(own.c_str(), kNobody, kNobody), 0);
    chmod(own.c_str(), 0755);
    const fs::path fifo = own / "secrets";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(chown(fifo.c_str(), kNobody, kNobody), 0);
    const auto statusOwner = [](pid_t pid) {
        struct stat st {};
        return stat(("/proc/" + std::to_string(pid) + "/status").c_str(), &st) == 0 ? st.st_uid
                                                                                    : uid_t(-1);
    };
    // kestro exiting early must fail the test, not kill it through a write to a closed FIFO.
    signal(SIGPIPE, SIG_IGN);
    const std::string asNobody = "setpriv --reuid=65534 --regid=65534 --clear-groups env "
                                 "DBUS_SESSION_BUS_ADDRESS= XDG_RUNTIME_DIR= KESTRO_HOME='" +
                                 (own / "home").string() + "' '" + staged.program.string() + "' ";
    ASSERT_EQ(std::system((asNobody + "regsvr '" + staged.agent.string() + "' >/dev/null").c_str()),
              0);
    struct Case {
        const char* args;
        const char* input; // what the secrets it waits for are
    } cases[] = {
        {"register --id alice --auth-code -", "CODE123456\n"},
        {"set-pin --stdin", "KEY-0123456789ABCDEF\n135790\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const std::string command =
            "exec " + asNobody + c.args + " <'" + fifo.string() + "' >/dev/null 2>&1";
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        // Opening the FIFO for writing waits until kestro has it open for reading; it is then
        // blocked reading its first secret from it.
        const int writer = open(fifo.c_str(), O_WRONLY);
        ASSERT_GE(writer, 0);
        uid_t owner = uid_t(-1);
        for (int i = 0; i < 200 && owner != 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            owner = statusOwner(child);
        }
        EXPECT_EQ(owner, 0u) << "kestro is dumpable while it waits for a secret";
        ASSERT_EQ(write(writer, c.input, std::strlen(c.input)),
                  static_cast<ssize_t>(std::strlen(c.input)));
        close(writer);
        int status = 0;
        waitpid(child, &status, 0);
    }
    // The check itself tells the two apart: a process of that user that holds no secret.
    const pid_t sleeper = fork();
    ASSERT_GE(sleeper, 0);
    if (sleeper == 0) {
        execlp("setpriv", "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "sleep",
               "2", static_cast<char*>(nullptr));
        _exit(127);
    }
    uid_t owner = uid_t(-1);
    for (int i = 0; i < 200 && owner != kNobody; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        owner = statusOwner(sleeper);
    }
    EXPECT_EQ(owner, kNobody);
    kill(sleeper, SIGTERM);
    int status = 0;
    waitpid(sleeper, &status, 0);
}

TEST_F(KestroCliTest, VersionComesFromTheLibraryFile) {
    Outcome o = Run(std::string("--version --json --library ") + KESTRO_AGENT_LIBRARY);
    ASSERT_EQ(o.exit, 0) << o.err;
    auto version = nlohmann::json::parse(o.out);
    EXPECT_EQ(version["kestro"], "1.18.0.78");
    const auto& block = version["versionBlock"];
    EXPECT_EQ(block["FileVersion"], "1, 18, 0, 78");
    EXPECT_EQ(block["ProductVersion"], "1, 18, 0, 78");
    EXPECT_EQ(block["FileDescription"], "KestroAgent Module");
    EXPECT_EQ(block["InternalName"], "KestroAgent");
    EXPECT_EQ(block["OriginalFilename"], "KestroAgent.DLL");
    EXPECT_EQ(block["ProductName"], "Kestro");
    EXPECT_EQ(block["OLESelfRegister"], "");

    // Files that are not the library: an error, never a crash.
    std::ifstream library(KESTRO_AGENT_LIBRARY, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(library)), {});
    struct Case {
        const char* name;
        std::string content;
    };
    std::string noSections = bytes;
    noSections.replace(0x28, 8, std::string(8, '\xff')); // e_shoff far past the end
    const Case cases[] = {
        {"empty", ""},
        {"text", "not an ELF file\n"},
        {"truncated", bytes.substr(0, 100)},
        {"cut before the sections", bytes.substr(0, bytes.size() / 2)},
        {"section table out of the file", noSections},
    };
    for (const auto& c : cases) {
        std::ofstream(dir_ / "lib.so", std::ios::binary) << c.content;
        Outcome bad = Run("--version --library '" + (dir_ / "lib.so").string() + "'");
        EXPECT_EQ(bad.exit, 2) << c.name;
        EXPECT_NE(bad.err.find("kestro:"), std::string::npos) << c.name;
    }

    // Bytes that are not UTF-8 in the library's version block still give valid JSON.
    std::string foreign = bytes;
    const std::size_t at = foreign.find("KestroAgent Module");
    ASSERT_NE(at, std::string::npos);
    foreign[at + 12] = '\xff'; // the 'M'
    std::ofstream(dir_ / "lib.so", std::ios::binary) << foreign;
    Outcome odd = Run("--version --json --library '" + (dir_ / "lib.so").string() + "'");
    ASSERT_EQ(odd.exit, 0) << odd.err;
    auto json = nlohmann::json::parse(odd.out, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << odd.out;
    EXPECT_EQ(json["versionBlock"]["FileDescription"], "KestroAgent \uFFFDodule");
}

TEST_F(KestroCliTest, RegsvrDefaultsToTheInstalledLibrary) {
    Outcome o = Run("regsvr");
    EXPECT_EQ(o.exit, 2);
    EXPECT_NE(o.err.find((dir_ / "bin" / KESTRO_AGENT_DIR_FROM_BIN / "libKestroAgent.so")
                             .lexically_normal()
                             .string()),
              std::string::npos)
        << o.err;
}

#if defined(KESTRO_OTPD_PROGRAM)
// The token's life against kestro-otpd on loopback, with what kestro says at each step.
class KestroLifeTest : public KestroCliTest {
  protected:
    void SetUp() override {
        KestroCliTest::SetUp();
        db_ = (dir_ / "users.db").string();
        Enroll("");
        std::string command = std::string("'") + KESTRO_OTPD_PROGRAM + "' serve --db '" + db_ +
                              "' --port 0 >'" + (dir_ / "serve.out").string() +
                              "' 2>/dev/null & echo $! >'" + (dir_ / "serve.pid").string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
        pid_ = std::stoi(Slurp(dir_ / "serve.pid"));
        std::string port;
        for (int i = 0; i < 100 && port.empty(); ++i) {
            std::string out = Slurp(dir_ / "serve.out");
            auto colon = out.rfind(':');
            if (out.rfind("listening on 127.0.0.1:", 0) == 0 && colon != std::string::npos &&
                out.back() == '\n')
                port = out.substr(colon + 1, out.size() - colon - 2);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_FALSE(port.empty()) << "kestro-otpd did not start";
        std::ofstream(dir_ / "bin" / "KestroConfiguration.ini")
            << "[OTPServer]\nIP=127.0.0.1\nPort=" << port << "\n";
        ASSERT_EQ(Register().exit, 0);
    }
    void TearDown() override {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            // The server folds in and removes its database's log as it stops; removing the folder
            // before it has gone races with that and leaves the folder behind.
            for (int i = 0; i < 500 && StillRunning(pid_); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        KestroCliTest::TearDown();
    }
    // The server is not our child (the shell started it), so it is looked at, not waited for.
    static bool StillRunning(pid_t pid) {
        if (kill(pid, 0) != 0)
            return false;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        const auto close = line.rfind(')');
        return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
    }
    void Enroll(const std::string& extra) {
        std::ofstream(dir_ / "code") << "CODE123456\n";
        std::string command = std::string("'") + KESTRO_OTPD_PROGRAM + "' enroll --db '" + db_ +
                              "' alice - " + extra + " <'" + (dir_ / "code").string() +
                              "' >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    std::string Store() {
        return nlohmann::json::parse(Run("doctor --no-network --json").out)["store"];
    }

    std::string db_;
    int pid_ = -1;
};

TEST_F(KestroLifeTest, EachStepSaysWhatComesNext) {
    const std::string secrets = "KEY-0123456789ABCDEF\n135790\n";
    Outcome refused = Run("register --id alice --auth-code -", "WRONG00000\n");
    EXPECT_EQ(refused.exit, 1);
    EXPECT_NE(refused.err.find("registration failed"), std::string::npos) << refused.err;
    EXPECT_EQ(Store(), "empty");

    Outcome registered = Run("register --id alice --auth-code -", "CODE123456\n");
    ASSERT_EQ(registered.exit, 0) << registered.err;
    EXPECT_EQ(Store(), "registered");
    Outcome unsealed = Run("passcode --stdin", secrets);
    EXPECT_EQ(unsealed.exit, 1);
    EXPECT_NE(unsealed.err.find("registered but not sealed: run kestro set-pin"), std::string::npos)
        << unsealed.err;

    ASSERT_EQ(Run("set-pin --stdin", secrets).exit, 0);
    EXPECT_EQ(Store(), "protected");
    // No session bus here: the key file holds the protection key, and doctor says so.
    auto doctor = nlohmann::json::parse(Run("doctor --no-network --json").out);
    EXPECT_EQ(doctor["protectionKey"], "key-file");
    EXPECT_TRUE(fs::exists(dir_ / "home" / "protect.key"));
    Outcome where = Run("protection-key");
    EXPECT_EQ(where.exit, 0);
    EXPECT_NE(where.out.find("protect.key"), std::string::npos) << where.out;
    Outcome noKeyring = Run("protection-key --to-keyring");
    EXPECT_EQ(noKeyring.exit, 1);
    EXPECT_NE(noKeyring.err.find("no Secret Service"), std::string::npos) << noKeyring.err;
    Outcome passcode = Run("passcode --json --stdin", secrets);
    ASSERT_EQ(passcode.exit, 0) << passcode.err;
    std::string code = nlohmann::json::parse(passcode.out)["passcode"];
    std::string verify = std::string("'") + KESTRO_OTPD_PROGRAM + "' verify --db '" + db_ +
                         "' alice " + code + " >/dev/null";
    EXPECT_EQ(std::system(verify.c_str()), 0) << code;
    Outcome wrongPin = Run("passcode --stdin", "KEY-0123456789ABCDEF\n000001\n");
    EXPECT_EQ(wrongPin.exit, 1);
    EXPECT_NE(wrongPin.err.find("PIN or the key is wrong"), std::string::npos) << wrongPin.err;
    Outcome again = Run("set-pin --stdin", secrets);
    EXPECT_EQ(again.exit, 1);
    EXPECT_NE(again.err.find("already sealed"), std::string::npos) << again.err;

    // A new PIN: the current one, then the new one. A wrong current PIN changes nothing.
    Outcome wrongCurrent = Run("change-pin --stdin", "KEY-0123456789ABCDEF\n000001\n246802\n");
    EXPECT_EQ(wrongCurrent.exit, 1);
    EXPECT_NE(wrongCurrent.err.find("was not changed"), std::string::npos) << wrongCurrent.err;
    Outcome weak = Run("change-pin --stdin", "KEY-0123456789ABCDEF\n135790\n2468\n");
    EXPECT_EQ(weak.exit, 2);
    EXPECT_NE(weak.err.find("PIN refused"), std::string::npos) << weak.err;
    Outcome changed = Run("change-pin --stdin", "KEY-0123456789ABCDEF\n135790\n246802\n");
    ASSERT_EQ(changed.exit, 0) << changed.err;
    EXPECT_EQ(Store(), "protected");
    Outcome oldPin = Run("passcode --stdin", secrets);
    EXPECT_EQ(oldPin.exit, 1) << "the old PIN gives the failure passcode";
    EXPECT_NE(oldPin.err.find("000000"), std::string::npos) << oldPin.err;
    const std::string newSecrets = "KEY-0123456789ABCDEF\n246802\n";
    Outcome newPin = Run("passcode --json --stdin", newSecrets);
    ASSERT_EQ(newPin.exit, 0) << newPin.err;
    const std::string newCode = nlohmann::json::parse(newPin.out)["passcode"];
    std::string verifyNew = "'" + std::string(KESTRO_OTPD_PROGRAM) + "' verify --db '" + db_ +
                            "' alice " + newCode + " >/dev/null";
    // The server may refuse a code it has already taken in this time step; a new step's is new.
    if (newCode != code) {
        EXPECT_EQ(std::system(verifyNew.c_str()), 0) << newCode;
    }

    auto info = nlohmann::json::parse(Run("info --json").out);
    EXPECT_EQ(info["step"], 30);
    EXPECT_EQ(info["length"], 6);
    // The date as the token gives it, and beside it the same date as ISO 8601; the text output
    // keeps the token's own words.
    const std::string iso = info.value("dateIso", "");
    ASSERT_EQ(iso.size(), 10u) << info.dump();
    EXPECT_EQ(iso[4], '-');
    EXPECT_EQ(iso[7], '-');
    const std::string words = iso.substr(0, 4) + "\xEB\x85\x84 " + iso.substr(5, 2) +
                              "\xEC\x9B\x94 " + iso.substr(8, 2) + "\xEC\x9D\xBC";
    EXPECT_EQ(info["date"], words) << info.dump();
    Outcome text = Run("info");
    ASSERT_EQ(text.exit, 0) << text.err;
    EXPECT_EQ(text.out, info["info"].get<std::string>() + "\n");
    EXPECT_EQ(text.out.find(iso), std::string::npos) << text.out;

    // A new registration with new token information beside the sealed record: passcodes stop
    // until it is sealed again.
    Enroll("--replace --label Renewed");
    ASSERT_EQ(Run("register --id alice --auth-code -", "CODE123456\n").exit, 0);
    EXPECT_EQ(Store(), "re-registered");
    Outcome stale = Run("passcode --stdin", newSecrets);
    EXPECT_EQ(stale.exit, 1);
    EXPECT_NE(stale.err.find("registered again"), std::string::npos) << stale.err;
    // change-pin refuses the stale record as passcode does; so does rebind-pin, which would
    // keep the old seed. set-pin seals the new registration.
    Outcome staleChange = Run("change-pin --stdin", "KEY-0123456789ABCDEF\n246802\n135791\n");
    EXPECT_EQ(staleChange.exit, 1);
    Outcome rebound = Run("rebind-pin --stdin", newSecrets);
    EXPECT_EQ(rebound.exit, 1) << rebound.err;
    EXPECT_NE(rebound.err.find("run kestro set-pin"), std::string::npos) << rebound.err;
    ASSERT_EQ(Run("set-pin --stdin", newSecrets).exit, 0);
    EXPECT_EQ(Run("passcode --stdin", newSecrets).exit, 0);
}

// kestro register on a sealed token stores the new seed beside the old sealed record, and the
// agent keeps answering FetchPasscode from that record. With the same token information it even
// opens, and its passcodes look right while the server, which holds the new seed, refuses them.
// kestro refuses to give them and points at set-pin, which seals the new registration.
TEST_F(KestroLifeTest, RegisteringASealedTokenAgainWaitsForSetPin) {
    const std::string secrets = "KEY-0123456789ABCDEF\n135790\n";
    const auto accepted = [this](const std::string& code) {
        return std::system(("'" + std::string(KESTRO_OTPD_PROGRAM) + "' verify --db '" + db_ +
                            "' alice " + code + " >/dev/null 2>&1")
                               .c_str()) == 0;
    };
    const auto passcode = [&]() -> std::string {
        Outcome o = Run("passcode --json --stdin", secrets);
        EXPECT_EQ(o.exit, 0) << o.err;
        return nlohmann::json::parse(o.out, nullptr, false).value("passcode", "");
    };
    struct Case {
        const char* what;
        const char* enroll; // how the operator enrolls alice again
    } cases[] = {
        {"same token information", "--replace"},
        {"new token information", "--replace --label Renewed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Enroll("--replace");
        ASSERT_EQ(Run("register --id alice --auth-code -", "CODE123456\n").exit, 0);
        ASSERT_EQ(Run("set-pin --stdin", secrets).exit, 0);
        // On a sealed token whose seed the server holds, rebind-pin keeps it working.
        Outcome rebound = Run("rebind-pin --stdin", secrets);
        ASSERT_EQ(rebound.exit, 0) << rebound.err;
        EXPECT_NE(rebound.out.find("under the same PIN"), std::string::npos) << rebound.out;
        EXPECT_TRUE(accepted(passcode()));

        Enroll(c.enroll);
        ASSERT_EQ(Run("register --id alice --auth-code -", "CODE123456\n").exit, 0);
        EXPECT_EQ(Store(), "re-registered");
        for (const char* args : {"passcode --stdin", "passcode --json --stdin"}) {
            Outcome stale = Run(args, secrets);
            EXPECT_EQ(stale.exit, 1) << args;
            const std::string said = stale.err + stale.out;
            EXPECT_NE(said.find("run kestro set-pin to seal the new registration"),
                      std::string::npos)
                << said;
            EXPECT_EQ(said.find("passcode\": \""), std::string::npos) << said;
        }
        Outcome doctor = Run("doctor --no-network");
        EXPECT_NE(doctor.out.find("token store:      re-registered: a new seed waits to be "
                                  "sealed; the sealed record is the old registration's, whose "
                                  "passcodes the server refuses"),
                  std::string::npos)
            << doctor.out;
        EXPECT_NE(doctor.out.find("run kestro set-pin to seal the new registration"),
                  std::string::npos)
            << doctor.out;
        EXPECT_EQ(doctor.out.find("passcodes wait"), std::string::npos) << doctor.out;
        // Neither moves the old seed: with the same token information both would succeed.
        for (const auto& [args, input] :
             {std::pair<const char*, std::string>{"rebind-pin --stdin", secrets},
              {"change-pin --stdin", secrets + "246802\n"}}) {
            Outcome kept = Run(args, input);
            EXPECT_EQ(kept.exit, 1) << args << ": " << kept.err;
            EXPECT_NE(kept.err.find("nothing was changed"), std::string::npos) << kept.err;
            EXPECT_NE(kept.err.find("run kestro set-pin"), std::string::npos) << kept.err;
            EXPECT_EQ(Store(), "re-registered");
        }

        Outcome sealed = Run("set-pin --stdin", secrets);
        ASSERT_EQ(sealed.exit, 0) << sealed.err;
        EXPECT_EQ(Store(), "protected");
        EXPECT_TRUE(accepted(passcode())) << "the server takes the new registration's passcode";
    }
}

// Sealing uses the seed up, so a key or PIN mistyped at set-pin would leave a token nobody can
// open: at the terminal both are typed twice, and a mismatch seals nothing.
TEST_F(KestroLifeTest, SetPinAtTheTerminalTakesTheKeyAndThePinTwice) {
    ASSERT_EQ(Run("register --id alice --auth-code -", "CODE123456\n").exit, 0);
    const std::string key = "KEY-0123456789ABCDEF";
    struct Case {
        const char* what;
        std::vector<std::string> answers;
        const char* refusal;
    } refused[] = {
        {"keys differ", {key, "KEY-0123456789ABCDEG", "135790", "135790"}, "the two keys differ"},
        {"second key empty", {key, "", "135790", "135790"}, "the two keys differ"},
        {"PINs differ", {key, key, "135790", "135791"}, "the two PINs differ"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        Outcome o = RunOnTerminal("set-pin", c.answers);
        EXPECT_EQ(o.exit, 2) << o.err;
        EXPECT_NE(o.err.find(c.refusal), std::string::npos) << o.err;
        EXPECT_EQ(Store(), "registered") << "nothing may be sealed";
    }
    Outcome sealed = RunOnTerminal("set-pin", {key, key, "135790", "135790"});
    ASSERT_EQ(sealed.exit, 0) << sealed.err;
    EXPECT_EQ(Store(), "protected");
    Outcome passcode = Run("passcode --json --stdin", key + "\n135790\n");
    ASSERT_EQ(passcode.exit, 0) << passcode.err;
    const std::string code = nlohmann::json::parse(passcode.out)["passcode"];
    EXPECT_EQ(std::system(("'" + std::string(KESTRO_OTPD_PROGRAM) + "' verify --db '" + db_ +
                           "' alice " + code + " >/dev/null")
                              .c_str()),
              0)
        << code;
}

// An installed kestro is pointed at its server from the user's configuration directory; and
// the token information the server sends in code page 949 comes out of --json as UTF-8.
TEST_F(KestroLifeTest, RegistersFromTheUserConfigurationAndReportsAnyBytesAsJson) {
    const fs::path beside = dir_ / "bin" / "KestroConfiguration.ini";
    const fs::path user = dir_ / ".config" / "kestro" / "KestroConfiguration.ini";
    fs::create_directories(user.parent_path());
    fs::rename(beside, user);
    // The label travels in code page 949: bytes that are not UTF-8 until kestro converts them.
    Enroll("--replace --label 'L한글x'");
    Outcome registered = Run("register --id alice --auth-code -", "CODE123456\n");
    ASSERT_EQ(registered.exit, 0) << registered.err;
    auto doctor = nlohmann::json::parse(Run("doctor --no-network --json").out);
    EXPECT_EQ(doctor["registrationConfig"], user.string());
    EXPECT_EQ(doctor["registrationConfigFrom"], "~/.config/kestro");

    Outcome info = Run("info --json");
    ASSERT_EQ(info.exit, 0) << info.err;
    auto json = nlohmann::json::parse(info.out, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << info.out;
    const std::string label = json["label"];
    EXPECT_EQ(label.front(), 'L');
    EXPECT_EQ(label.back(), 'x');
    EXPECT_NE(label.find("한글"), std::string::npos) << label;
}

// Each refusal the server answers with its own code comes with what to do about it.
TEST_F(KestroLifeTest, ServerRefusalsSayWhatToDo) {
    const std::string secrets = "KEY-0123456789ABCDEF\n135790\n";
    Outcome wrong = Run("register --id alice --auth-code -", "WRONG00000\n");
    EXPECT_EQ(wrong.exit, 1);
    EXPECT_NE(wrong.err.find("PB0101"), std::string::npos) << wrong.err;
    EXPECT_NE(wrong.err.find("check the identifier and the authorization code"), std::string::npos)
        << wrong.err;

    // A verified passcode ends the code's retry time: the same code is then used up.
    ASSERT_EQ(Run("register --id alice --auth-code -", "CODE123456\n").exit, 0);
    ASSERT_EQ(Run("set-pin --stdin", secrets).exit, 0);
    Outcome passcode = Run("passcode --json --stdin", secrets);
    ASSERT_EQ(passcode.exit, 0) << passcode.err;
    std::string code = nlohmann::json::parse(passcode.out)["passcode"];
    ASSERT_EQ(std::system((std::string("'") + KESTRO_OTPD_PROGRAM + "' verify --db '" + db_ +
                           "' alice " + code + " >/dev/null")
                              .c_str()),
              0);
    Outcome used = Run("register --id alice --auth-code - --json", "CODE123456\n");
    EXPECT_EQ(used.exit, 1);
    auto json = nlohmann::json::parse(used.out, nullptr, false);
    ASSERT_FALSE(json.is_discarded()) << used.out;
    EXPECT_EQ(json.value("errorCode", ""), "PB0102");
    EXPECT_NE(json.value("hint", "").find("ask the operator for a new one"), std::string::npos)
        << used.out;
}
#endif

} // namespace
