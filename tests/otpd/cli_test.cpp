// The command line: help, usage errors, the database file, what `show` reveals, what a failing
// command says and what the process list shows.
#include "otpd_fixture.h"
#include "store/store_access.h"

#include <nlohmann/json.hpp>
#include <pwd.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace otpd_test {
namespace {

// `show --help` names no user, which without `--help` is a usage error, so help has to be acted on
// before the other arguments are checked. Checking them first would give exit code 2 here.
TEST_F(OtpdTest, EveryCommandHasHelp) {
    for (std::vector<std::string> args :
         std::vector<std::vector<std::string>>{{"--help"},
                                               {"enroll", "--help"},
                                               {"serve", "--help"},
                                               {"verify", "--help"},
                                               {"show", "--help"},
                                               {"unlock", "--help"},
                                               {"resync", "--help"},
                                               {"--version", "--help"}}) {
        SCOPED_TRACE(args[0]);
        CommandResult r = run_otpd(args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_NE(r.out.find("usage: kestro-otpd"), std::string::npos);
    }
    // The serve help documents every result code the server can send.
    std::string serve_help = run_otpd({"serve", "--help"}).out;
    // A code missing from the text fails its own check and the loop goes on, so one run names
    // every code the help has lost.
    for (const char* code : {"PB0000", "PB0101", "PB0102", "PB0103", "PB0199"}) {
        EXPECT_NE(serve_help.find(code), std::string::npos) << code;
    }
}

// "help COMMAND" is the command's own help; "help" alone, and only that, the program's.
TEST_F(OtpdTest, HelpNamesACommand) {
    for (const char* command : {"enroll", "serve", "verify", "show", "unlock", "resync"}) {
        SCOPED_TRACE(command);
        CommandResult r = run_otpd({"help", command});
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_EQ(r.out, run_otpd({command, "--help"}).out);
        EXPECT_EQ(r.out.rfind(std::string("usage: kestro-otpd ") + command + " ", 0), 0u);
    }
    CommandResult top = run_otpd({"help"});
    EXPECT_EQ(top.exit_code, 0);
    EXPECT_EQ(top.out, run_otpd({"--help"}).out);
    for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
             {"help", "frobnicate"}, {"help", "verify", "show"}}) {
        CommandResult r = run_otpd(args);
        EXPECT_EQ(r.exit_code, 2) << args[1];
        EXPECT_TRUE(r.out.empty()) << args[1];
    }
}

TEST_F(OtpdTest, MalformedCommandLinesAreUsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {},
        {"frobnicate"},
        {"enroll", "alice", "code-1234"},
        {"enroll", "--db", db, "alice", "short"},
        {"enroll", "--db", db, "alice", "code-1234", "extra"},
        {"enroll", "--db", db, std::string(33, 'u'), "code-1234"},
        {"enroll", "--db", db, "alice", "12345678901"},
        {"enroll", "--db", db, "alice ", "code-1234"},
        {"enroll", "--db", db, "al\tce", "code-1234"},
        {"enroll", "--db", db, "alice", "code-1234", "--step", "45"},
        {"enroll", "--db", db, "alice", "code-1234", "--digits", "9"},
        {"enroll", "--db", db, "alice", "code-1234", "--second", "100"},
        {"enroll", "--db", db, "alice", "code-1234", "--date", "20241301"},
        {"enroll", "--db", db, "alice", "code-1234", "--date", "2024011"},
        {"enroll", "--db", db, "alice", "code-1234", "--label", "thirteen byte"},
        {"enroll", "--db", db, "alice", "code-1234", "--colour", "red"},
        {"serve", "--db", db, "--port", "65536"},
        {"serve", "--db", db, "--group", "modp4096"},
        {"serve", "--db", db, "--timeout", "0"},
        {"serve", "--db", db, "--group", "modp512", "--dh-params", "x.pem"},
        {"show", "--db", db},
        {"unlock", "--db", db},
        {"resync", "--db", db, "alice", "123456"},
        {"verify", "--db", db, "alice", "123456", "--max-failures", "0"},
        {"--version", "extra"},
    };
    for (const auto& args : cases) {
        std::string line;
        for (const auto& a : args) {
            line += a + " ";
        }
        SCOPED_TRACE(line);
        CommandResult r = run_otpd(args);
        EXPECT_EQ(r.exit_code, 2);
        // One line that says what is wrong, and where the command's options are told.
        const std::string command = args.empty() || args[0] == "frobnicate" ? "" : args[0] + " ";
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
        EXPECT_EQ(r.err.rfind("kestro-otpd: ", 0), 0u) << r.err;
        EXPECT_TRUE(r.err.ends_with("\nsee 'kestro-otpd " + command + "--help'\n")) << r.err;
    }
    // Nothing was enrolled by any of them.
    EXPECT_FALSE(read_user(db, "alice"));
}

// "--" ends the options: a user whose name starts with a dash can still be named.
TEST_F(OtpdTest, WordsAfterADoubleDashArePositionals) {
    EXPECT_EQ(run_otpd({"enroll", "--db", db, "--", "-dash", "code-1234"}).exit_code, 0);
    EXPECT_EQ(run_otpd({"show", "--db", db, "--", "-dash"}).exit_code, 0);
    EXPECT_EQ(run_otpd({"show", "--db", db, "-dash"}).exit_code, 2);
}

TEST_F(OtpdTest, DatabaseIsPrivateAndShowRevealsNoSecret) {
    // The `-` stands for the code, which then comes from stdin. The registration further down uses
    // it without the newline, so the line end must not become part of the stored code.
    CommandResult r = run_otpd({"enroll", "--db", db, "alice", "-", "--label", "Desk", "--step",
                                "60", "--digits", "7", "--second", "5", "--date", "20261224"},
                               "S3cret!!x\n");
    ASSERT_EQ(r.exit_code, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(db.c_str(), &st), 0);
    // `st_mode` also carries the file type, so the mask keeps the permission bits alone: read and
    // write for the owner, nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat((db + ".key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    auto row = read_user(db, "alice");
    ASSERT_TRUE(row);
    // The label is padded with spaces to 12 characters and the date fills the last 8, which makes
    // 26 in all. The fields have no separators, so a change of one width would shift everything
    // after it.
    EXPECT_EQ(std::string(row->env_info.begin(), row->env_info.end()),
              "Desk        30070520261224");

    CommandResult shown = run_otpd({"show", "--db", db, "alice"});
    EXPECT_EQ(shown.exit_code, 0);
    for (const char* fact : {"Desk", "60 s", "7", "20261224", "waiting for registration"}) {
        EXPECT_NE(shown.out.find(fact), std::string::npos) << fact;
    }
    // The seed is looked for as upper-case hex and the code as it was typed.
    EXPECT_EQ(shown.out.find(hex_upper(row->seed)), std::string::npos);
    EXPECT_EQ(shown.out.find("S3cret!!x"), std::string::npos);
    EXPECT_EQ(run_otpd({"show", "--db", db, "nobody"}).exit_code, 1);

    // The code read from stdin is the one that registers.
    auto server = serve();
    auto reg = register_token(server->port(), "alice", "S3cret!!x");
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->result(), "PB0000");
    // The server is still running here, so the registration must reach the database before
    // shutdown. The search cannot be met by the earlier state, as "waiting for registration" does
    // not contain "registered".
    EXPECT_NE(run_otpd({"show", "--db", db, "alice"}).out.find("registered"), std::string::npos);
}

// A database file or key that another user made (root enrolling into the service's folder) is
// named with its owner and the fix, whichever side runs the command.
TEST_F(OtpdTest, FilesOfAnotherUserAreNamedWithTheFix) {
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) {
        GTEST_SKIP() << "needs root and the user nobody to give a file away";
    }
    const unsigned nobody_uid = nobody->pw_uid;
    std::string theirs = dir.file("theirs.db");
    std::ofstream(theirs) << "";
    ASSERT_EQ(::chown(theirs.c_str(), nobody_uid, static_cast<gid_t>(-1)), 0);
    std::string mine = dir.file("mine.db");
    std::ofstream(mine) << "";
    struct Case {
        std::string path;
        unsigned runner;
        std::string said; // "" for no fault
    };
    const std::vector<Case> cases = {
        // Root in the service's files: work as their owner, do not take them over.
        {theirs, 0,
         theirs + " belongs to nobody, not to root who runs this command: run it as "
                  "the owner (runuser -u nobody -- kestro-otpd ...)"},
        // The service in root's files: they are to be given to it.
        {mine, nobody_uid,
         mine +
             " belongs to root, not to nobody who runs this command: give "
             "it to nobody (chown nobody: " +
             mine + "), or run the command as root"},
        // A file not made yet is the folder's to hold.
        {dir.file("new.db"), nobody_uid, "belongs to root, not to nobody"},
        {theirs, nobody_uid, ""},
        {mine, 0, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " as " + std::to_string(c.runner));
        std::string fault = otpd::owner_fault(c.path, c.runner);
        if (c.said.empty()) {
            EXPECT_EQ(fault, "");
        } else {
            EXPECT_NE(fault.find(c.said), std::string::npos) << fault;
        }
    }
    EXPECT_EQ(otpd::owner_fault(dir.file("new.db"), nobody_uid).rfind(dir.path() + " ", 0), 0u);
}

// Root running a command in the service account's folder would leave files of root's there (a
// new database, its -wal and -shm, a new key) that the service cannot open: every command that
// opens a database refuses before it opens or makes anything, and says how to run it instead.
TEST_F(OtpdTest, RootIsRefusedInAnotherUsersFilesBeforeAnythingIsWritten) {
    const passwd* nobody = ::getpwnam("nobody");
    if (::geteuid() != 0 || nobody == nullptr) {
        GTEST_SKIP() << "needs root and the user nobody to give a folder away";
    }
    // The service's folder, as the package leaves it: the database and its key made by their
    // owner.
    const std::string service = dir.file("service");
    ASSERT_EQ(::mkdir(service.c_str(), 0700), 0);
    const std::string theirs = service + "/users.db";
    ASSERT_EQ(run_otpd({"enroll", "--db", theirs, "alice", "code-1234"}).exit_code, 0);
    for (const auto& entry : std::filesystem::directory_iterator(service)) {
        ASSERT_EQ(::chown(entry.path().c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    }
    ASSERT_EQ(::chown(service.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
    const auto listing = [&] {
        std::string files;
        for (const auto& entry : std::filesystem::directory_iterator(service)) {
            struct stat st {};
            ::stat(entry.path().c_str(), &st);
            files += entry.path().filename().string() + " " + std::to_string(st.st_uid) + " " +
                     std::to_string(st.st_size) + "\n";
        }
        return files;
    };
    const std::string before = listing();
    const std::string runuser = " belongs to nobody, not to root who runs this command: run it as "
                                "the owner (runuser -u nobody -- kestro-otpd ...)";
    const struct {
        std::vector<std::string> args;
        std::string named; // the file or folder the message starts its fault with
    } cases[] = {
        {{"enroll", "--db", theirs, "bob", "code-1234"}, theirs},
        {{"enroll", "--db", theirs, "alice", "code-1234", "--replace"}, theirs},
        {{"show", "--db", theirs, "alice"}, theirs},
        {{"verify", "--db", theirs, "alice", "123456"}, theirs},
        {{"unlock", "--db", theirs, "alice"}, theirs},
        {{"resync", "--db", theirs, "alice", "123456", "654321"}, theirs},
        {{"serve", "--db", theirs, "--port", "0"}, theirs},
        // A database not made yet would be made in their folder; so would a new key.
        {{"enroll", "--db", service + "/new.db", "bob", "code-1234"}, service},
        {{"enroll", "--db", db, "bob", "code-1234", "--key-file", service + "/new.key"}, service},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        CommandResult r = run_otpd(c.args);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        EXPECT_NE(r.err.find("refusing to work as root in another user's files"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find(c.named + runuser), std::string::npos) << r.err;
        EXPECT_EQ(listing(), before);
    }
    EXPECT_FALSE(read_user(db, "bob")) << "nothing is enrolled in root's own database either";
    // In its own files root is not held back.
    EXPECT_EQ(run_otpd({"enroll", "--db", db, "bob", "code-1234"}).exit_code, 0);
}

TEST_F(OtpdTest, CommandsOnAMissingDatabaseFail) {
    std::string missing = dir.file("missing.db");
    EXPECT_EQ(run_otpd({"show", "--db", missing, "alice"}).exit_code, 1);
    EXPECT_EQ(run_otpd({"verify", "--db", missing, "alice", "123456"}).exit_code, 1);
    EXPECT_EQ(run_otpd({"serve", "--db", missing, "--port", "0"}).exit_code, 1);
    struct stat st {};
    // `stat` has to fail: a mistyped path must not leave an empty database behind for the next
    // command to find.
    EXPECT_NE(stat(missing.c_str(), &st), 0);
}

// A command that fails with --json says why in "error", in the words it says on stderr: the
// database, the key, the user and the passcode each fail a command in their own way.
TEST_F(OtpdTest, EveryJsonFailureSaysWhy) {
    const std::string code = "code-1234";
    enroll("alice", code);
    enroll("bob", code);
    {
        auto server = serve();
        ASSERT_EQ(register_token(server->port(), "alice", code)->result(), "PB0000");
    }
    std::string wrong = token_passcode(read_user(db, "alice")->seed, 25111586, 6);
    wrong[0] = wrong[0] == '9' ? '0' : static_cast<char>(wrong[0] + 1);
    const std::string other = dir.file("other.db");
    ASSERT_EQ(run_otpd({"enroll", "--db", other, "carol", code}).exit_code, 0);
    const std::string other_key = other + ".key";
    const std::string missing = dir.file("missing.db");
    const std::string not_key = "the key file " + other_key + " is not the key of " + db;
    const std::string no_database = "cannot open database " + missing;

    const struct Case {
        std::vector<std::string> args; // --json goes after the command
        std::string says;
        bool on_stderr = true; // a refused passcode is an answer, not a message
    } cases[] = {
        {{"verify", "--db", db, "--key-file", other_key, "alice", "123456"}, not_key},
        {{"show", "--db", db, "--key-file", other_key, "alice"}, not_key},
        {{"unlock", "--db", db, "--key-file", other_key, "alice"}, not_key},
        {{"resync", "--db", db, "--key-file", other_key, "alice", "123456", "654321"}, not_key},
        {{"enroll", "--db", db, "--key-file", other_key, "dave", code}, not_key},
        {{"serve", "--db", db, "--key-file", other_key, "--port", "0"}, not_key},
        {{"verify", "--db", missing, "alice", "123456"}, no_database},
        {{"show", "--db", missing, "alice"}, no_database},
        {{"unlock", "--db", missing, "alice"}, no_database},
        {{"resync", "--db", missing, "alice", "123456", "654321"}, no_database},
        {{"serve", "--db", missing, "--port", "0"}, no_database},
        {{"verify", "--db", db, "nobody", "123456"}, "no user nobody"},
        {{"show", "--db", db, "nobody"}, "no user nobody"},
        {{"unlock", "--db", db, "nobody"}, "no user nobody"},
        {{"list", "--db", db, "--key-file", other_key}, not_key},
        {{"disable", "--db", db, "--key-file", other_key, "alice"}, not_key},
        {{"list", "--db", missing}, no_database},
        {{"audit", "--db", missing}, no_database},
        {{"audit", "--db", db, "--key-file", other_key}, not_key},
        {{"delete", "--db", missing, "alice"}, no_database},
        {{"delete", "--db", db, "nobody"}, "no user nobody"},
        {{"disable", "--db", db, "nobody"}, "no user nobody"},
        {{"enable", "--db", db, "nobody"}, "no user nobody"},
        {{"verify", "--db", db, "bob", "123456"}, "user bob has not registered a token yet"},
        {{"verify", "--db", db, "alice", wrong, "--time", "1700000000"}, "passcode refused", false},
        {{"verify", "--db", db, "--db-timeout", "0", "alice", "123456"},
         "--db-timeout must be 1 to 300 seconds"},
        // A disk that is always full: the decision is made, but given only with its record.
        {{"verify", "--db", db, "--audit-log", "/dev/full", "alice", wrong},
         "the outcome is not given: its audit record cannot be written"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = c.args;
        args.insert(args.begin() + 1, "--json");
        std::string line;
        for (const auto& a : args) {
            line += a + " ";
        }
        SCOPED_TRACE(line);
        CommandResult r = run_otpd(args);
        EXPECT_EQ(r.exit_code, 1) << r.err;
        auto out = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_TRUE(out.is_object()) << r.out;
        EXPECT_EQ(out.value("ok", true), false) << r.out;
        EXPECT_EQ(out.value("exitCode", 0), 1) << r.out;
        ASSERT_TRUE(out.contains("error") && out["error"].is_string()) << r.out;
        std::string error = out["error"];
        EXPECT_NE(error.find(c.says), std::string::npos) << r.out;
        if (c.on_stderr) {
            EXPECT_NE(r.err.find("kestro-otpd: " + error + "\n"), std::string::npos) << r.err;
        }
    }
}

// /proc/PID/cmdline: the words of argv, each ended by a NUL.
std::string command_line_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Each command waits on an audit log that is a FIFO nobody reads, so its argv can be read
// while it runs: the secrets it took are blanked there, the password of a database URL too, and
// everything else is as it was.
TEST_F(OtpdTest, SecretsOnTheCommandLineLeaveTheProcessList) {
    const std::string fifo = dir.file("audit.fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const struct Case {
        std::vector<std::string> args;
        std::vector<std::string> secrets;
    } cases[] = {
        {{"verify", "--db", db, "--audit-log", fifo, "alice", "480348"}, {"480348"}},
        {{"--json", "verify", "alice", "1234567", "--audit-log", fifo, "--db", db}, {"1234567"}},
        {{"resync", "--db", db, "--audit-log", fifo, "alice", "123456", "654321"},
         {"123456", "654321"}},
        {{"enroll", "--db", db, "--audit-log", fifo, "alice", "S3cretCode"}, {"S3cretCode"}},
        {{"unlock", "--audit-log", fifo,
          "--db=postgresql://otpd:Pg5ecret@127.0.0.1:1/otpd?sslmode=disable&password=Qz7secret",
          "alice"},
         {"Pg5ecret", "Qz7secret"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::string expected = std::string(KESTRO_OTPD_PATH) + '\0';
        for (std::string word : c.args) {
            for (const auto& secret : c.secrets) {
                for (auto at = word.find(secret); at != std::string::npos; at = word.find(secret)) {
                    word.replace(at, secret.size(), secret.size(), 'x');
                }
            }
            expected += word + '\0';
        }
        std::vector<std::string> words = c.args;
        std::vector<char*> argv = {const_cast<char*>(KESTRO_OTPD_PATH)};
        for (auto& word : words) {
            argv.push_back(word.data());
        }
        argv.push_back(nullptr);
        int pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            int null = open("/dev/null", O_RDWR);
            dup2(null, 0);
            dup2(null, 1);
            dup2(null, 2);
            execv(KESTRO_OTPD_PATH, argv.data());
            _exit(127);
        }
        // Blanked once the command has read its arguments; it then waits on the FIFO for good.
        std::string seen;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while ((seen = command_line_of(pid)) != expected &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(seen, expected);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

} // namespace
} // namespace otpd_test
