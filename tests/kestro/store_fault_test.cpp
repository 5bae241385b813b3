// What kestro says about a token store that cannot be used, each fault made for real on the files
// of a temporary store: the exit code and the words of passcode, info, set-pin and doctor, and
// that the store's bytes are as they were. As root the commands run as nobody, so that modes and
// owners mean what they mean to a user; nobody may not enter the checkout, so kestro and the
// libraries it loads run from a copy in the test's own folder.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>

#include "kestro/agent/pin_vault.h"
#include "kestro/agent/token_store.h"
#include "staged_kestro.h"

namespace {

namespace fs = std::filesystem;

// The same key and PIN that MakeStore seals with, one per line, so passcode --stdin succeeds on an
// undamaged sealed store and set-pin --stdin can seal one that is only registered.
constexpr char kSecrets[] = "KEY-0123456789ABCDEF\n135790\n";
// The tests check exit codes and words, never a computed passcode, so these bytes only have to be
// the right length.
constexpr unsigned char kSeed[20] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                     11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
// Exactly 26 characters with no terminating zero, the same size as scratch_, which ReadEnvInfo
// fills.
constexpr unsigned char kEnvInfo[26] = {'K', 'E', 'S', 'T', 'R', 'O', ' ', ' ', ' ',
                                        ' ', ' ', ' ', '1', '0', '0', '6', '0', '0',
                                        '2', '0', '1', '3', '0', '4', '1', '6'};

// What one run of the program left behind. An exit of -1 means it did not end by itself, for
// example because a signal killed it.
struct Outcome {
    int exit = -1;
    std::string out;
    std::string err;
};

// Reads in binary so that two results can be compared byte for byte. A file that cannot be opened
// gives an empty string, not an error.
std::string Slurp(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class StoreFaultTest : public ::testing::Test {
  public:
    void SetUp() override {
        if (geteuid() == 0) {
            passwd* nobody = getpwnam("nobody");
            ASSERT_NE(nobody, nullptr);
            user_ = nobody->pw_uid;
            group_ = nobody->pw_gid;
        } else {
            user_ = geteuid();
            group_ = getegid();
        }
        // Another user runs the commands when we are root: they pass through, nothing more.
        folder_.emplace("kestro-fault", user_, group_, 0711);
        if (folder_->Path().empty())
            GTEST_SKIP() << folder_->Why();
        base_ = folder_->Path();
        const kestro::testing::StagedKestro staged =
            kestro::testing::StageKestro(*folder_, "stage");
        ASSERT_FALSE(staged.program.empty()) << "cannot copy kestro into " << base_;
        kestro_ = staged.program;
        agent_ = staged.agent;
    }
    void TearDown() override {
        for (pid_t& child : {std::ref(holder_), std::ref(server_)}) {
            if (child > 0) {
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
                child = -1;
            }
        }
        if (mounted_)
            umount2(home_.parent_path().c_str(), MNT_DETACH);
        // The faults took rights away inside the folder; they come back before it goes.
        std::error_code ignored;
        for (auto& entry : fs::recursive_directory_iterator(base_, ignored))
            chmod(entry.path().c_str(), 0700);
        folder_.reset();
    }

    // A store at home holding a token, sealed or only registered, owned by the command's user.
    void MakeStore(const fs::path& home, bool sealed) {
        home_ = home;
        fs::create_directories(home_);
        chmod(home_.c_str(), 0700);
        setenv("KESTRO_HOME", home_.c_str(), 1);
        ASSERT_TRUE(kestro::agent::StoreRegistration(kSeed, kEnvInfo));
        if (sealed) {
            ASSERT_EQ(kestro::agent::SealSeed("KEY-0123456789ABCDEF", "135790"),
                      kestro::agent::kPinOk);
        }
        // Moving to another store lets go of this one, so the files are whole on their own.
        setenv("KESTRO_HOME", (base_ / "elsewhere").c_str(), 1);
        kestro::agent::ReadEnvInfo(scratch_);
        unsetenv("KESTRO_HOME");
        ChownAll();
        Outcome reg = Run("regsvr '" + agent_.string() + "'");
        ASSERT_EQ(reg.exit, 0) << reg.err;
    }
    void ChownAll() {
        if (chown(home_.c_str(), user_, group_) != 0)
            return;
        for (auto& entry : fs::directory_iterator(home_))
            lchown(entry.path().c_str(), user_, group_);
    }
    fs::path Db() const { return home_ / "registry.db"; }

    // Runs kestro as the command's user with input on standard input.
    Outcome Run(const std::string& args, const std::string& input = "") {
        const fs::path in = base_ / "stdin", out = base_ / "stdout", err = base_ / "stderr";
        std::ofstream(in) << input;
        for (const fs::path& p : {in, out, err}) {
            std::ofstream touch(p, std::ios::app);
            chown(p.c_str(), user_, group_);
        }
        const std::string command = "exec '" + kestro_.string() + "' " + args + " <'" +
                                    in.string() + "' >'" + out.string() + "' 2>'" + err.string() +
                                    "'";
        const pid_t child = fork();
        if (child == 0) {
            if (geteuid() == 0 &&
                (setgroups(0, nullptr) != 0 || setgid(group_) != 0 || setuid(user_) != 0))
                _exit(120);
            setenv("KESTRO_HOME", home_.c_str(), 1);
            setenv("HOME", base_.c_str(), 1);
            if (chdir(base_.c_str()) != 0)
                _exit(121);
            execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
            _exit(122);
        }
        int status = 0;
        waitpid(child, &status, 0);
        Outcome o;
        o.exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        o.out = Slurp(out);
        o.err = Slurp(err);
        std::ofstream(out, std::ios::trunc);
        std::ofstream(err, std::ios::trunc);
        return o;
    }

    // Holds an exclusive lock on the store from another process until the test ends.
    void HoldExclusiveLock() {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        holder_ = fork();
        if (holder_ == 0) {
            sqlite3* db = nullptr;
            if (sqlite3_open(Db().c_str(), &db) != SQLITE_OK ||
                sqlite3_exec(db, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE;", nullptr,
                             nullptr, nullptr) != SQLITE_OK) {
                std::fprintf(stderr, "lock holder: %s\n", sqlite3_errmsg(db));
                _exit(1);
            }
            if (write(ready[1], "x", 1) != 1)
                _exit(1);
            pause();
            _exit(0);
        }
        close(ready[1]);
        char c = 0;
        ASSERT_EQ(read(ready[0], &c, 1), 1);
        close(ready[0]);
    }

#if defined(KESTRO_OTPD_PROGRAM)
    // kestro-otpd on loopback with alice enrolled under code, in a folder of the test's own (the
    // server runs as the test does, not as the commands' user); the port, or 0.
    int ServeAlice(const std::string& code) {
        const fs::path folder = base_ / "server";
        fs::create_directories(folder);
        chmod(folder.c_str(), 0700);
        const std::string db = (folder / "users.db").string();
        std::ofstream(folder / "code") << code << "\n";
        const std::string enroll = std::string("'") + KESTRO_OTPD_PROGRAM + "' enroll --db '" + db +
                                   "' alice - <'" + (folder / "code").string() +
                                   "' >/dev/null 2>&1";
        if (std::system(enroll.c_str()) != 0)
            return 0;
        const fs::path out = folder / "serve.out";
        server_ = fork();
        if (server_ == 0) {
            const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            const int null = open("/dev/null", O_RDWR);
            if (fd < 0 || null < 0 || dup2(fd, 1) < 0 || dup2(null, 2) < 0 || dup2(null, 0) < 0)
                _exit(120);
            execl(KESTRO_OTPD_PROGRAM, KESTRO_OTPD_PROGRAM, "serve", "--db", db.c_str(), "--port",
                  "0", static_cast<char*>(nullptr));
            _exit(121);
        }
        const std::string prefix = "listening on 127.0.0.1:";
        for (int i = 0; i < 200; ++i) {
            const std::string said = Slurp(out);
            const std::size_t end = said.find('\n');
            if (said.rfind(prefix, 0) == 0 && end != std::string::npos)
                return std::atoi(said.c_str() + prefix.size());
            usleep(50 * 1000);
        }
        return 0;
    }
#endif

    std::optional<kestro::testing::ReachableTempDir> folder_;
    fs::path base_;
    fs::path kestro_; // the staged copies the commands run
    fs::path agent_;
    fs::path home_;
    uid_t user_ = 0;
    gid_t group_ = 0;
    pid_t holder_ = -1;
    pid_t server_ = -1;
    bool mounted_ = false;
    unsigned char scratch_[26] = {};
};

struct Expect {
    int exit;
    std::string words; // in stderr (empty: anything)
};

// One row of the table: make damages a fresh store, then each command is checked against its own
// expectation. doctorWords is looked for in doctor's plain output, not in its JSON.
struct Fault {
    const char* name;
    bool sealed;
    std::function<bool(StoreFaultTest&)> make; // false: cannot be made here (skipped)
    Expect passcode, info, setPin;
    std::string doctorWords;
};

TEST_F(StoreFaultTest, EachFaultIsNamedWithWhatToDoAndTheStoreIsLeftAsItWas) {
    const std::string damaged = "is damaged";
    const std::string kept = "a copy of it was kept at";
    const Fault faults[] = {
        {"truncated",
         true,
         [](StoreFaultTest& t) { return truncate(t.Db().c_str(), 5000) == 0; },
         {3, damaged},
         {3, kept},
         {3, "start over"},
         damaged},
        {"garbage",
         true,
         [](StoreFaultTest& t) {
             std::ofstream(t.Db(), std::ios::binary | std::ios::trunc)
                 << std::string(20000, '\x5a');
             fs::remove(t.Db().string() + "-wal");
             fs::remove(t.Db().string() + "-shm");
             return true;
         },
         {3, "file is not a database"},
         {3, kept},
         {3, damaged},
         damaged},
        {"mode 000",
         true,
         [](StoreFaultTest& t) { return chmod(t.Db().c_str(), 0) == 0; },
         {3, "mode 0000"},
         {3, "chmod 600"},
         {3, "mode 0000"},
         "mode 0000"},
        {"owned by another user",
         true,
         [](StoreFaultTest& t) { return geteuid() == 0 && chown(t.Db().c_str(), 0, 0) == 0; },
         {3, "belongs to root"},
         {3, "chown"},
         {3, "belongs to root"},
         "does not belong to you"},
        {"read-only folder",
         false,
         [](StoreFaultTest& t) {
             // Without its log files the store cannot be opened in a folder that takes no
             // new files.
             fs::remove(t.Db().string() + "-wal");
             fs::remove(t.Db().string() + "-shm");
             return chmod(t.home_.c_str(), 0500) == 0;
         },
         {3, "home is read-only"},
         {3, "chmod u+w"},
         {3, "read-only"},
         "not fully usable"},
        {"locked by another process",
         true,
         [](StoreFaultTest& t) {
             t.HoldExclusiveLock();
             return true;
         },
         {3, "locked by another process"},
         {3, "then run the command again"},
         {3, "locked by another process"},
         "locked by another process"},
    };
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        TearDown();
        SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        MakeStore(base_ / "home", fault.sealed);
        ASSERT_EQ(Run("passcode --stdin", kSecrets).exit, fault.sealed ? 0 : 1)
            << "before " << fault.name;
        if (!fault.make(*this)) {
            std::cout << "[ SKIPPED  ] " << fault.name << ": cannot be made here" << std::endl;
            continue;
        }
        const std::string before = Slurp(Db());
        const struct {
            const char* args;
            std::string input;
            Expect expect;
        } commands[] = {{"passcode --stdin", kSecrets, fault.passcode},
                        {"info", "", fault.info},
                        {"set-pin --stdin", kSecrets, fault.setPin}};
        for (const auto& command : commands) {
            Outcome o = Run(command.args, command.input);
            EXPECT_EQ(o.exit, command.expect.exit) << command.args << ": " << o.err;
            EXPECT_NE(o.err.find(command.expect.words), std::string::npos)
                << command.args << ": " << o.err;
            EXPECT_EQ(o.err.find("REGDB_E_CLASSNOTREG"), std::string::npos) << o.err;
            // One line with the cause, one with what to do.
            if (command.expect.exit == 3) {
                EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 2) << o.err;
            }
        }
        Outcome doctor = Run("doctor --no-network --json");
        EXPECT_EQ(doctor.exit, 1) << doctor.err;
        auto json = nlohmann::json::parse(doctor.out, nullptr, false);
        ASSERT_FALSE(json.is_discarded()) << doctor.out;
        EXPECT_EQ(json["ok"], false);
        Outcome text = Run("doctor --no-network");
        EXPECT_NE(text.out.find(fault.doctorWords), std::string::npos) << text.out;
        chmod(home_.c_str(), 0700);
        EXPECT_EQ(Slurp(Db()), before) << "the store's bytes changed";
    }
}

// A store file that opens but takes no write: each command that writes the sealed record anew
// names the file, says what to do and exits 3; the old record stands.
TEST_F(StoreFaultTest, ASealedRecordTheStoreCannotRewriteNamesTheFile) {
    MakeStore(base_ / "home", true);
    const struct {
        const char* args;
        std::string input;
    } commands[] = {
        {"change-pin --stdin", std::string(kSecrets) + "246802\n"},
        {"rebind-pin --stdin", kSecrets},
    };
    for (const auto& command : commands) {
        SCOPED_TRACE(command.args);
        const std::string before = Slurp(Db());
        chmod(Db().c_str(), 0400);
        Outcome o = Run(command.args, command.input);
        EXPECT_EQ(o.exit, 3) << o.err;
        EXPECT_EQ(o.err.rfind("kestro: the token store cannot be written: " + Db().string() +
                                  " is read-only",
                              0),
                  0u)
            << o.err;
        EXPECT_NE(o.err.find("chmod u+w '" + Db().string() + "'"), std::string::npos) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 2) << o.err;
        chmod(Db().c_str(), 0600);
        EXPECT_TRUE(Slurp(Db()) == before) << "the store's bytes changed";
        EXPECT_EQ(Run("passcode --stdin", kSecrets).exit, 0) << "the old PIN still opens it";
    }
}

#if defined(KESTRO_OTPD_PROGRAM)
// The server registers the token, and then the store does not take its seed: register names the
// file that cannot be written and what to do, exits 3 as every other command does on a store
// fault, and the same code registers once the store is writable again.
TEST_F(StoreFaultTest, ARegistrationTheStoreCannotKeepNamesTheFile) {
    MakeStore(base_ / "home", false);
    const int port = ServeAlice("CODE123456");
    ASSERT_NE(port, 0) << "kestro-otpd did not start";
    const fs::path config = base_ / "KestroConfiguration.ini";
    std::ofstream(config) << "[OTPServer]\nIP=127.0.0.1\nPort=" << port << "\n";
    chmod(config.c_str(), 0644);
    setenv("KESTRO_CONFIG", config.c_str(), 1);
    const struct {
        const char* what;
        std::function<fs::path(StoreFaultTest&)> make; // the path that must be named
    } faults[] = {
        {"read-only file",
         [](StoreFaultTest& t) {
             chmod(t.Db().c_str(), 0400);
             return t.Db();
         }},
        {"read-only folder",
         [](StoreFaultTest& t) {
             chmod(t.home_.c_str(), 0500);
             return t.home_;
         }},
    };
    for (const auto& fault : faults) {
        SCOPED_TRACE(fault.what);
        const std::string before = Slurp(Db());
        const fs::path named = fault.make(*this);
        Outcome o = Run("register --id alice --auth-code -", "CODE123456\n");
        EXPECT_EQ(o.exit, 3) << o.err;
        EXPECT_NE(o.err.find("registration failed: QMT130 (-130): the token store cannot be "
                             "written: " +
                             named.string() + " is read-only"),
                  std::string::npos)
            << o.err;
        EXPECT_NE(o.err.find("chmod u+w '" + named.string() + "'"), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("register again with the same code"), std::string::npos) << o.err;
        EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 2) << o.err;
        chmod(Db().c_str(), 0600);
        chmod(home_.c_str(), 0700);
        EXPECT_TRUE(Slurp(Db()) == before) << "the store's bytes changed";
    }
    Outcome json = Run("register --id alice --auth-code - --json", "CODE123456\n");
    ASSERT_EQ(json.exit, 0) << json.err;
    EXPECT_EQ(nlohmann::json::parse(json.out)["ok"], true) << json.out;
    unsetenv("KESTRO_CONFIG");
}
#endif

// A full disk: a registered token cannot be sealed, and says why; what only reads still works.
TEST_F(StoreFaultTest, AFullDiskIsNamedAndLeavesTheStoreAsItWas) {
    const fs::path small = base_ / "small";
    fs::create_directories(small);
    // Mounting needs privileges, so the test is skipped without them. One megabyte holds at most
    // 256 blocks of 4096 bytes, so it fills at once.
    if (::mount("tmpfs", small.c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0)
        GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    // Set only after the mount succeeded, since TearDown unmounts on the strength of it.
    mounted_ = true;
    // The store is built before the filler, while there is still room for it.
    MakeStore(small / "home", false);
    {
        // Fill what is left.
        std::ofstream filler(small / "filler", std::ios::binary);
        const std::string block(4096, '\0');
        // Ends at the first write that fails, which here means no space is left.
        while (filler.write(block.data(), block.size()))
            ;
    }
    const std::string before = Slurp(Db());
    Outcome seal = Run("set-pin --stdin", kSecrets);
    EXPECT_EQ(seal.exit, 3) << seal.err;
    EXPECT_NE(seal.err.find("is full"), std::string::npos) << seal.err;
    EXPECT_NE(seal.err.find("free some space"), std::string::npos) << seal.err;
    Outcome info = Run("info");
    EXPECT_EQ(info.exit, 0) << info.err;
    Outcome passcode = Run("passcode --stdin", kSecrets);
    EXPECT_EQ(passcode.exit, 1) << passcode.err; // registered, not sealed
    Outcome doctor = Run("doctor --no-network --json");
    EXPECT_EQ(doctor.exit, 1);
    EXPECT_EQ(nlohmann::json::parse(doctor.out)["ok"], false);
    EXPECT_EQ(Slurp(Db()), before);
    // The same command on the same store now succeeds, so the failed attempt left nothing behind
    // that blocks sealing.
    fs::remove(small / "filler");
    EXPECT_EQ(Run("set-pin --stdin", kSecrets).exit, 0) << "works again with room";
}

// Activation loads only a library nobody else can change; regsvr registers no other.
TEST_F(StoreFaultTest, ALibraryOthersCouldReplaceIsNeitherRegisteredNorLoaded) {
    MakeStore(base_ / "home", true);
    // Laid out as installed: the agent one folder below the crypto library it loads.
    const fs::path open = base_ / "open";
    fs::create_directories(open / "kestro");
    const fs::path copy = open / "kestro" / "libKestroAgent.so";
    const fs::path crypto = open / KESTRO_CRYPT_SONAME;
    fs::copy_file(KESTRO_AGENT_LIBRARY, copy);
    fs::copy_file(KESTRO_CRYPT_LIBRARY, crypto);
    // Everything starts at 0755 and owned by the command's user, so each step below loosens
    // exactly one thing.
    for (const fs::path& p : {open, open / "kestro", copy, crypto}) {
        chmod(p.c_str(), 0755);
        chown(p.c_str(), user_, group_);
    }
    ASSERT_EQ(Run("regsvr '" + copy.string() + "'").exit, 0);
    ASSERT_EQ(Run("info").exit, 0);

    // Only the agent file is loosened. Exit 2 sets this refusal apart from the 3 of a store fault.
    chmod(copy.c_str(), 0666);
    Outcome loose = Run("info");
    EXPECT_EQ(loose.exit, 2);
    EXPECT_NE(loose.err.find("writable by others"), std::string::npos) << loose.err;
    EXPECT_NE(loose.err.find(copy.string()), std::string::npos) << loose.err;
    Outcome refused = Run("regsvr '" + copy.string() + "'");
    EXPECT_EQ(refused.exit, 2);
    EXPECT_NE(refused.err.find("refusing"), std::string::npos) << refused.err;

    // The agent is put right before the crypto library is loosened, so the path in the message can
    // only come from the new cause.
    chmod(copy.c_str(), 0755);
    chmod(crypto.c_str(), 0666);
    Outcome looseCrypto = Run("info");
    EXPECT_EQ(looseCrypto.exit, 2);
    EXPECT_NE(looseCrypto.err.find(crypto.string()), std::string::npos) << looseCrypto.err;

    chmod(crypto.c_str(), 0755);
    // Both files are back at 0755, but whoever can write to the folder can swap a file in it, so
    // the folder counts as well.
    chmod(open.c_str(), 0777);
    Outcome folder = Run("info");
    EXPECT_EQ(folder.exit, 2);
    // The path and the words are searched as one string because the paths of the files below begin
    // with the same folder; this way the folder itself must be named.
    EXPECT_NE(folder.err.find(open.string() + " is writable by others"), std::string::npos)
        << folder.err;
    Outcome doctor = Run("doctor --no-network");
    EXPECT_EQ(doctor.exit, 1);
}

// KESTRO_HOME in a folder of the system: regsvr's advice names the store's own folder, and never
// hands a system folder to the user with chown.
TEST_F(StoreFaultTest, AStoreFolderInASystemFolderIsNamedWithoutAChown) {
    if (access("/var/lib", W_OK) == 0 && geteuid() != 0)
        GTEST_SKIP() << "/var/lib is writable by this user";
    const std::string user = getpwuid(user_) ? getpwuid(user_)->pw_name : "";
    const fs::path absent = "/var/lib/kestro-absent-" + std::to_string(getpid());
    struct Case {
        fs::path home;
        std::string words;
    };
    const Case cases[] = {
        {absent, "the folder KESTRO_HOME names, '" + absent.string() +
                     "', does not exist and cannot be made in '/var/lib': point KESTRO_HOME at a "
                     "folder of your own (or unset it for the default), or have an administrator "
                     "create it for you: install -d -m 700 -o " +
                     user + " '" + absent.string() + "'"},
        {"/usr", "'/usr' is not yours, and not kestro's to hand over: point KESTRO_HOME at a "
                 "folder of your own"},
    };
    for (const auto& c : cases) {
        home_ = c.home;
        Outcome o = Run(std::string("regsvr ") + KESTRO_AGENT_LIBRARY);
        EXPECT_EQ(o.exit, 3) << o.err;
        EXPECT_NE(o.err.find(c.words), std::string::npos) << o.err;
        EXPECT_EQ(o.err.find("chown"), std::string::npos) << o.err;
        EXPECT_FALSE(fs::exists(absent));
    }
}

// doctor tells of a store folder that the user cannot make or write before any command fails on
// it, with the same advice regsvr would give: never a chown of a folder that is not the user's.
TEST_F(StoreFaultTest, DoctorNamesAStoreFolderThatCannotBeMadeOrWritten) {
    const fs::path locked = base_ / "locked", open = base_ / "open", frozen = base_ / "frozen";
    for (const fs::path& folder : {locked, open, frozen}) {
        fs::create_directories(folder);
        ASSERT_EQ(chown(folder.c_str(), user_, group_), 0);
    }
    chmod(locked.c_str(), 0555);
    chmod(open.c_str(), 0700);
    chmod(frozen.c_str(), 0700);
    const std::string options =
        "size=1m,mode=0700,uid=" + std::to_string(user_) + ",gid=" + std::to_string(group_);
    const bool readOnlyMount =
        ::mount("tmpfs", frozen.c_str(), "tmpfs", MS_RDONLY, options.c_str()) == 0;
    const fs::path absent = "/var/lib/kestro-absent-" + std::to_string(getpid());
    const bool systemFolder = access("/var/lib", W_OK) != 0 || geteuid() == 0;
    const std::string user = getpwuid(user_) ? getpwuid(user_)->pw_name : "";
    struct Case {
        const char* what;
        bool canBeMade; // false: cannot be made on this machine (skipped)
        fs::path home;
        std::string cause; // in doctor's text; empty: no store problem at all
        std::string todo;
    };
    const Case cases[] = {
        {"in a system folder", systemFolder, absent / "kestro",
         "the token store cannot be used: /var/lib is not writable by you, so the store's folder " +
             (absent / "kestro").string() + " cannot be made in it",
         "the folder KESTRO_HOME names, '" + (absent / "kestro").string() +
             "', does not exist and cannot be made in '/var/lib': point KESTRO_HOME at a folder "
             "of your own (or unset it for the default), or have an administrator create it for "
             "you: install -d -m 700 -o " +
             user + " '" + (absent / "kestro").string() + "'"},
        {"in a read-only folder of one's own", true, locked / "kestro",
         "the token store cannot be written: " + locked.string() +
             " is read-only (the store's folder " + (locked / "kestro").string() +
             " cannot be made in it)",
         "make it writable (chmod u+w '" + locked.string() + "'"},
        {"on a read-only file system", readOnlyMount, frozen,
         "the token store cannot be written: " + frozen.string() +
             " is read-only (a read-only file system)",
         "remount its file system"},
        {"below a folder of one's own", true, open / "kestro", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!c.canBeMade) {
            std::cout << "[ SKIPPED  ] " << c.what << ": cannot be made here" << std::endl;
            continue;
        }
        home_ = c.home;
        const bool existed = fs::exists(c.home);
        Outcome doctor = Run("doctor --no-network");
        // The agent is not registered either (regsvr needs the folder): exit 1 in every case.
        EXPECT_EQ(doctor.exit, 1) << doctor.out << doctor.err;
        if (c.cause.empty()) {
            EXPECT_EQ(doctor.out.find("the token store cannot"), std::string::npos) << doctor.out;
        } else {
            EXPECT_NE(doctor.out.find("  problem:        " + c.cause), std::string::npos)
                << doctor.out;
            EXPECT_NE(doctor.err.find(c.todo), std::string::npos) << doctor.err;
            EXPECT_EQ(doctor.err.find("chown"), std::string::npos) << doctor.err;
        }
        EXPECT_EQ(fs::exists(c.home), existed) << "doctor makes nothing";
    }
    if (readOnlyMount)
        umount2(frozen.c_str(), MNT_DETACH);
}

} // namespace
