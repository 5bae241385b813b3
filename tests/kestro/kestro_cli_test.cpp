// The kestro program as its users meet it: exit codes, messages that say what to do next, --json,
// secrets only from the terminal, standard input or an owner-only file, and the version block.
// Each test runs a private copy of kestro (the configuration is read beside the program) with
// its own per-user store.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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
        std::string pattern = (fs::temp_directory_path() / "kestro-cli-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        dir_ = pattern;
        fs::create_directories(dir_ / "bin");
        kestro_ = dir_ / "bin" / "kestro";
        fs::copy_file(KESTRO_PROGRAM, kestro_);
        env_ = "HOME='" + dir_.string() + "' XDG_CONFIG_HOME= KESTRO_CONFIG=";
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }

    // Runs kestro with args (already shell-quoted where needed) and input on standard input.
    Outcome Run(const std::string& args, const std::string& input = "") {
        std::ofstream(dir_ / "stdin") << input;
        std::string command = "cd '" + dir_.string() + "' && " + env_ + " KESTRO_HOME='" +
                              (dir_ / "home").string() + "' '" + kestro_.string() + "' " + args +
                              " <stdin >stdout 2>stderr";
        int status = std::system(command.c_str());
        Outcome outcome;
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
        {"register --id alice", "register needs --id ID and --auth-code CODE"},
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
         {"register --id=alice --auth-code=CODE1", "register --auth-code CODE1 --id alice"}) {
        Outcome o = Run(args);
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
    EXPECT_EQ(text.exit, 0) << text.err;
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

TEST_F(KestroCliTest, EveryCommandHasHelp) {
    for (const char* command : {"regsvr", "register", "set-pin", "change-pin", "match-pin",
                                "passcode", "info", "ntp-time", "ntp-second", "doctor"}) {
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
    Outcome reg = Run("register --id alice --auth-code CODE1");
    EXPECT_EQ(reg.exit, 1);
    EXPECT_NE(reg.err.find("registration failed"), std::string::npos) << reg.err;

    Outcome match = Run("match-pin --stdin", "123456\n");
    EXPECT_EQ(match.exit, 1);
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
        if (pid_ > 0)
            kill(pid_, SIGTERM);
        KestroCliTest::TearDown();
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
    Outcome refused = Run("register --id alice --auth-code WRONG00000");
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

    auto info = nlohmann::json::parse(Run("info --json").out);
    EXPECT_EQ(info["step"], 30);
    EXPECT_EQ(info["length"], 6);

    // A new registration with new token information beside the sealed record: passcodes stop
    // until it is sealed again.
    Enroll("--replace --label Renewed");
    ASSERT_EQ(Run("register --id alice --auth-code -", "CODE123456\n").exit, 0);
    EXPECT_EQ(Store(), "re-registered");
    Outcome stale = Run("passcode --stdin", secrets);
    EXPECT_EQ(stale.exit, 1);
    EXPECT_NE(stale.err.find("registered again"), std::string::npos) << stale.err;
}

// An installed kestro is pointed at its server from the user's configuration directory; and
// whatever bytes the server sends in the token information, --json stays valid UTF-8 JSON.
TEST_F(KestroLifeTest, RegistersFromTheUserConfigurationAndReportsAnyBytesAsJson) {
    const fs::path beside = dir_ / "bin" / "KestroConfiguration.ini";
    const fs::path user = dir_ / ".config" / "kestro" / "KestroConfiguration.ini";
    fs::create_directories(user.parent_path());
    fs::rename(beside, user);
    Enroll("--replace --label \"$(printf 'L\\377\\376\\351x')\"");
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
}
#endif

} // namespace
