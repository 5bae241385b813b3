// Seeds at rest: sealed under the server key outside the database, so that the database file
// alone gives no seed; older databases with clear seeds are sealed when first opened.
#include "otpd_fixture.h"
#include "store/server_key.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace otpd_test {
namespace {

// Calls the sealing functions directly in one test; the others run the built command and server as
// separate processes and judge them by what they leave behind: exit statuses, messages, file
// modes, logs and the raw bytes of the database. Steps within a test build on each other: a user
// is enrolled, then registered, and only then is the seed read back to compute a passcode or to
// search a file for it. The search covers the whole file and bypasses SQLite, so it also sees
// bytes that no query would return. Refusal of weak groups and the content of the audit log are
// checked here too.
bool file_holds(const std::string& path, const Bytes& needle) {
    Bytes data = read_bytes(path);
    return std::search(data.begin(), data.end(), needle.begin(), needle.end()) != data.end();
}

const std::string kCode = "A1b2C3d4E5";

// A thread opens seeds on one cipher context that it keys once: it must notice every change of
// key, and a seed that fails to open must not spoil the next one.
TEST(SealedSeed, OneThreadOpensEachSeedUnderItsOwnKeyOnly) {
    otpd::ServerKey first;
    otpd::ServerKey second;
    std::fill(first.bytes.begin(), first.bytes.end(), std::uint8_t{0x11});
    std::fill(second.bytes.begin(), second.bytes.end(), std::uint8_t{0x22});
    otpd::Seed seed_a{};
    otpd::Seed seed_b{};
    std::fill(seed_a.begin(), seed_a.end(), std::uint8_t{0xa5});
    std::fill(seed_b.begin(), seed_b.end(), std::uint8_t{0x5a});
    auto sealed_a = otpd::seal_seed(first, "alice", seed_a);
    auto sealed_b = otpd::seal_seed(second, "bob", seed_b);
    ASSERT_TRUE(sealed_a && sealed_b);
    // A copy, so that the intact sealed_a can still be opened after the damaged one has failed.
    // Flipping one bit in the middle must be enough to make opening fail.
    Bytes tampered = *sealed_a;
    tampered[tampered.size() / 2] ^= 1;

    // The order matters, because all the steps run on one thread and so share its cipher context.
    // Failures sit between successes: step 2 tries bob's seed under the wrong key and step 3 must
    // still open alice's. Step 6 has the right key but the name "bobby", so the seed must be bound
    // to its user as well as to the key.
    const struct Case {
        const otpd::ServerKey& key;
        const char* user;
        const Bytes& sealed;
        const otpd::Seed* opens_to; // null: must not open
    } cases[] = {
        {first, "alice", *sealed_a, &seed_a},  {second, "bob", *sealed_b, &seed_b},
        {first, "bob", *sealed_b, nullptr},    {first, "alice", *sealed_a, &seed_a},
        {second, "alice", *sealed_a, nullptr}, {second, "bob", *sealed_b, &seed_b},
        {second, "bobby", *sealed_b, nullptr}, {first, "alice", tampered, nullptr},
        {first, "alice", *sealed_a, &seed_a},
    };
    int step = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("step " + std::to_string(step++));
        otpd::Seed out{};
        ASSERT_EQ(otpd::unseal_seed(c.key, c.user, c.sealed, out), c.opens_to != nullptr);
        if (c.opens_to != nullptr) {
            EXPECT_EQ(out, *c.opens_to);
        }
    }
    // The same object given other bytes is another key.
    first.bytes = second.bytes;
    otpd::Seed out{};
    // The object keeps its address while its bytes change, so a context that recognised its key by
    // address alone would still open alice's seed here.
    EXPECT_FALSE(otpd::unseal_seed(first, "alice", *sealed_a, out));
    EXPECT_TRUE(otpd::unseal_seed(first, "bob", *sealed_b, out));
}

TEST_F(OtpdTest, ACopiedDatabaseWithoutItsKeyGivesNoSeed) {
    enroll("alice", kCode);
    enroll("bob", kCode);
    auto server = serve();
    ASSERT_EQ(register_token(server->port(), "alice", kCode)->result(), "PB0000");
    // Let go of the server before the file is searched and copied by path: a plain file copy takes
    // no SQLite lock.
    server.reset();
    // read_user gives the seed opened, not as stored, so these are the clear bytes that must not
    // appear in the file.
    Bytes alice = read_user(db, "alice")->seed;
    Bytes bob = read_user(db, "bob")->seed;
    std::string alice_hex = hex_upper(alice);
    for (const Bytes& seed : {alice, bob}) {
        EXPECT_FALSE(file_holds(db, seed));
        EXPECT_FALSE(file_holds(db, Bytes(alice_hex.begin(), alice_hex.end())));
    }

    std::string copy = dir.file("copy.db");
    std::filesystem::copy_file(db, copy);
    struct Case {
        std::vector<std::string> args;
    } cases[] = {
        {{"verify", "--db", copy, "alice", "123456"}},
        {{"show", "--db", copy, "alice"}},
        {{"resync", "--db", copy, "alice", "123456", "654321"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        CommandResult r = run_otpd(c.args);
        EXPECT_EQ(r.exit_code, 1);
        // A wrong passcode also makes verify exit with 1, so only the message shows that the
        // missing key was the cause.
        EXPECT_NE(r.err.find("cannot read the key file " + copy + ".key"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("the database alone gives none"), std::string::npos) << r.err;
    }
    ServerProcess refused({"--db", copy}, dir.file("refused.log"));
    EXPECT_FALSE(refused.started());
    // No command made a new key for the copy, which would only hide the loss.
    struct stat st {};
    EXPECT_NE(stat((copy + ".key").c_str(), &st), 0);

    // Another database's key is not this one's, and a key others may read is refused.
    std::string other = dir.file("other.db");
    // Enrolling into a new database makes its key beside it, other.db.key, which gives the next
    // command a well-formed key that belongs elsewhere. The error must then differ from the one
    // for an unreadable key file.
    ASSERT_EQ(run_otpd({"enroll", "--db", other, "carol", kCode}).exit_code, 0);
    CommandResult wrong = run_otpd({"show", "--db", copy, "alice", "--key-file", other + ".key"});
    EXPECT_EQ(wrong.exit_code, 1);
    EXPECT_NE(wrong.err.find("is not the key of " + copy), std::string::npos) << wrong.err;
    // With its own key beside it the copy opens, which shows that the refusals above came from the
    // key and not from a damaged copy. copy_file fails if the target exists, so this also relies
    // on no command having made a key there.
    std::filesystem::copy_file(db + ".key", copy + ".key");
    EXPECT_EQ(run_otpd({"show", "--db", copy, "alice"}).exit_code, 0);
    // The key bytes stay the same and only the mode changes, so the refusal that follows can come
    // only from the read permission given to group and others.
    chmod((copy + ".key").c_str(), 0644);
    CommandResult loose = run_otpd({"show", "--db", copy, "alice"});
    EXPECT_EQ(loose.exit_code, 1);
    EXPECT_NE(loose.err.find("chmod 600"), std::string::npos) << loose.err;
}

TEST_F(OtpdTest, TheKeyMayComeFromAKeyFileOrASystemdCredential) {
    std::string key = dir.file("server.key");
    ASSERT_EQ(run_otpd({"enroll", "--db", db, "alice", kCode, "--key-file", key}).exit_code, 0);
    struct stat st {};
    ASSERT_EQ(stat(key.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving the permissions to
    // compare.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(stat((db + ".key").c_str(), &st), 0);
    // The key given by --key-file is not remembered in the database: without the option the
    // command looks beside the database, where the check above found no key.
    EXPECT_EQ(run_otpd({"show", "--db", db, "alice"}).exit_code, 1);
    EXPECT_EQ(run_otpd({"show", "--db", db, "alice", "--key-file", key}).exit_code, 0);

    // The service manager hands the key over as 64 hex digits in its credentials directory.
    Bytes raw = read_bytes(key);
    std::string credentials = dir.file("credentials");
    std::filesystem::create_directory(credentials);
    std::ofstream(credentials + "/kestro-otpd.key") << hex_upper(raw) << "\n";
    chmod((credentials + "/kestro-otpd.key").c_str(), 0400);
    // Goes through the shell so that the variable is set for this one command only. Neither
    // --key-file nor a key beside the database is there to help, so status 0 means that the
    // credential was used.
    std::string command = "CREDENTIALS_DIRECTORY='" + credentials +
                          "' '" KESTRO_OTPD_PATH "' show --db '" + db + "' alice >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
}

// A database as the server wrote it before seeds were sealed.
void write_clear_database(const std::string& path, const Bytes& seed) {
    sqlite3* conn = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &conn), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(conn,
                           "CREATE TABLE users (user TEXT PRIMARY KEY NOT NULL,"
                           " code_salt BLOB NOT NULL, code_hash BLOB NOT NULL,"
                           " code_iterations INTEGER NOT NULL, seed BLOB NOT NULL,"
                           " env_info BLOB NOT NULL, enrolled_at INTEGER NOT NULL,"
                           " registered_at INTEGER)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* stmt = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(conn,
                                 "INSERT INTO users VALUES ('old', zeroblob(16), zeroblob(32),"
                                 " 1, ?, 'Old         10060020240101', 1700000000, 1700000100)",
                                 -1, &stmt, nullptr),
              SQLITE_OK);
    // SQLite numbers parameters from 1, and the seed is the statement's only one. SQLITE_TRANSIENT
    // makes SQLite take its own copy of the bytes.
    sqlite3_bind_blob(stmt, 1, seed.data(), static_cast<int>(seed.size()), SQLITE_TRANSIENT);
    EXPECT_EQ(sqlite3_step(stmt), SQLITE_DONE);
    sqlite3_finalize(stmt);
    sqlite3_close(conn);
}

TEST_F(OtpdTest, AClearDatabaseIsSealedOnFirstOpen) {
    const Bytes seed = {0x3A, 0x91, 0x5C, 0x07, 0xE2, 0x44, 0xB8, 0x1F, 0x6D, 0xA0,
                        0x29, 0xC3, 0x75, 0x0E, 0xF1, 0x58, 0x8B, 0x12, 0xD6, 0x6F};
    write_clear_database(db, seed);
    // An ASSERT that fails in the helper ends only the helper, so this check also stops the test
    // if the row was not written. It proves too that the search can find a clear seed; without
    // that, not finding it later would mean nothing.
    ASSERT_TRUE(file_holds(db, seed));

    CommandResult shown = run_otpd({"show", "--db", db, "old"});
    EXPECT_EQ(shown.exit_code, 0) << shown.err;
    EXPECT_NE(shown.err.find("sealed the seeds of " + db), std::string::npos) << shown.err;
    EXPECT_NE(shown.out.find("registered"), std::string::npos);
    // SQLite can leave replaced content in unused parts of its file, so rewriting the row is not
    // enough: the old bytes must be gone from the whole file.
    EXPECT_FALSE(file_holds(db, seed));
    auto row = read_user(db, "old");
    ASSERT_TRUE(row);
    EXPECT_EQ(row->seed, seed);

    // The migrated token keeps working: its passcode verifies, once.
    std::string passcode = token_passcode(seed, 25111586, 6);
    // A fixed --time keeps the result independent of the clock. Each run is a new process, so the
    // second can answer 3, a replay, only if the first stored the passcode's use in the database.
    EXPECT_EQ(run_otpd({"verify", "--db", db, "old", passcode, "--time", "1700000000"}).exit_code,
              0);
    EXPECT_EQ(run_otpd({"verify", "--db", db, "old", passcode, "--time", "1700000000"}).exit_code,
              3);
    // A second open has nothing left to seal.
    EXPECT_EQ(run_otpd({"show", "--db", db, "old"}).err.find("sealed"), std::string::npos);
}

TEST_F(OtpdTest, WeakGroupsAreRefusedUnlessAllowed) {
    enroll("alice", kCode);
    for (const char* group : {"modp512", "modp768"}) {
        SCOPED_TRACE(group);
        std::string log = dir.file(std::string(group) + ".log");
        ServerProcess refused({"--db", db, "--group", group}, log);
        EXPECT_FALSE(refused.started());
        // The status 1 is the server's own exit on refusing the group; a server that is serving
        // ends with 0 on SIGTERM.
        EXPECT_EQ(refused.stop(SIGTERM), 1);
        EXPECT_NE(read_file(log).find("--allow-weak-group"), std::string::npos);
    }
    // A 1024-bit prime that is not a safe prime: p = 2q + 1 fails for q composite.
    std::string pem = dir.file("unsafe.pem");
    ASSERT_EQ(
        std::system(("openssl dhparam -dsaparam -out '" + pem + "' 1024 2>/dev/null").c_str()), 0);
    std::string log = dir.file("unsafe.log");
    ServerProcess unsafe({"--db", db, "--dh-params", pem}, log);
    EXPECT_FALSE(unsafe.started());
    EXPECT_NE(read_file(log).find("not a safe prime"), std::string::npos) << read_file(log);
    // The same file is accepted with the flag, so it was the unsafe prime that stopped the server
    // before, not a file it could not read.
    ServerProcess allowed({"--db", db, "--dh-params", pem, "--allow-weak-group"},
                          dir.file("allowed.log"));
    EXPECT_TRUE(allowed.started());
}

TEST_F(OtpdTest, TheAuditLogNamesEventsAndNoSecret) {
    std::string audit = dir.file("audit.log");
    CommandResult made = run_otpd({"--json", "enroll", "--db", db, "alice", "--audit-log", audit});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    // The made code is printed this once, in the JSON object too.
    auto at = made.out.find("\"authorizationCode\":\"");
    ASSERT_NE(at, std::string::npos) << made.out;
    // 21 is the length of the text searched for, from its first quote to the one that opens the
    // value, and the code is the 10 characters after it.
    std::string code = made.out.substr(at + 21, 10);
    auto server = serve({"--group", "modp512", "--allow-weak-group", "--audit-log", audit});
    ASSERT_EQ(register_token(server->port(), "alice", code)->result(), "PB0000");
    server->stop(SIGTERM);
    Bytes seed = read_user(db, "alice")->seed;
    std::string passcode = token_passcode(seed, 25111586, 6);
    auto verify = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {
            "verify", "--db", db, "alice", passcode, "--time", "1700000000", "--audit-log", audit};
        args.insert(args.end(), extra.begin(), extra.end());
        return run_otpd(args);
    };
    CommandResult accepted = verify({"--json"});
    EXPECT_EQ(accepted.exit_code, 0);
    EXPECT_NE(accepted.out.find("\"outcome\":\"ok\""), std::string::npos) << accepted.out;
    EXPECT_EQ(verify({}).exit_code, 3);
    // The exit status is not checked here; the unlock event looked for in the log below stands for
    // it.
    run_otpd({"unlock", "--db", db, "alice", "--audit-log", audit});

    std::string log = read_file(audit);
    for (const char* line :
         {"\"event\":\"enroll\"", "\"event\":\"register\"", "\"outcome\":\"registered\"",
          "\"peer\":\"127.0.0.1:", "\"outcome\":\"ok\"", "\"drift\":0", "\"outcome\":\"replayed\"",
          "\"event\":\"unlock\"", "\"time\":\"20"}) {
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    }
    // One line each for enroll, register, the accepted verify, the replayed verify and unlock. The
    // count also shows that the command and the server append to the same file instead of
    // replacing it.
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 5) << log;
    EXPECT_EQ(log.find(code), std::string::npos);
    EXPECT_EQ(log.find(passcode), std::string::npos);
    EXPECT_EQ(log.find(hex_upper(seed)), std::string::npos);
    struct stat st {};
    ASSERT_EQ(stat(audit.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// A verify's line names the lock only while it is in force, from the command as from the API:
// a passcode replayed after a lock ran out tells of no lock.
TEST_F(OtpdTest, AVerifysAuditLineNamesOnlyALockInForce) {
    enroll("alice", kCode);
    auto server = serve();
    ASSERT_EQ(register_token(server->port(), "alice", kCode)->result(), "PB0000");
    const std::string audit = dir.file("audit.log");
    const std::string passcode = token_passcode(read_user(db, "alice")->seed, 25111586, 6);
    // Returns the exit status with the last audit line, cut from the last '{' on, which works
    // while each line is a flat JSON object. If the log held no '{', substr would throw.
    auto verify = [&](const std::string& code, std::int64_t at) {
        std::vector<std::string> args = {
            "verify",           "--db",           db,  "alice",       code, "--time",
            std::to_string(at), "--max-failures", "1", "--audit-log", audit};
        int exit_code = run_otpd(args).exit_code;
        std::string log = read_file(audit);
        return std::make_pair(exit_code, log.substr(log.rfind('{')));
    };
    EXPECT_EQ(verify(passcode, 1700000000).first, 0);
    std::string wrong = passcode;
    // Changes only the last digit, so the code keeps its length and stays numeric: 123456 becomes
    // 123457, and 123459 becomes 123450.
    wrong.back() = wrong.back() == '9' ? '0' : static_cast<char>(wrong.back() + 1);
    // The one failure allowed locks for 30 s.
    auto [locking, locked_line] = verify(wrong, 1700000001);
    EXPECT_EQ(locking, 1);
    EXPECT_NE(locked_line.find("\"lockedUntil\":1700000031"), std::string::npos) << locked_line;
    // Over by 35 s, and the accepted passcode still inside the window.
    auto [replayed, replayed_line] = verify(passcode, 1700000035);
    EXPECT_EQ(replayed, 3);
    // The failure count outlives the lock: the lock set at 1700000001 ended at 1700000031, four
    // seconds before this call, yet the one failure is still reported. The replay itself adds
    // none.
    EXPECT_NE(replayed_line.find("\"failures\":1"), std::string::npos) << replayed_line;
    EXPECT_EQ(replayed_line.find("lockedUntil"), std::string::npos) << replayed_line;
}

} // namespace
} // namespace otpd_test
