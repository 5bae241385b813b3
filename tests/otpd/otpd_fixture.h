// A fresh database directory per test, with helpers to enroll users, start the server and read
// the database behind the server's back.
#pragma once

#include "otpd_process.h"
#include "token_client.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace otpd_test {

struct UserRow {
    Bytes seed;
    Bytes env_info;
    bool registered = false;
};

// The row of `user`, its seed unsealed here with OpenSSL under the key file beside the database
// (or, for a PostgreSQL URL, the credential in $CREDENTIALS_DIRECTORY).
std::optional<UserRow> read_user(const std::string& db, const std::string& user);

std::optional<Bytes> unseal_seed(const Bytes& key, const std::string& user, const Bytes& sealed);
Bytes read_bytes(const std::string& path);

class OtpdTest : public ::testing::Test {
  protected:
    void enroll(const std::string& user, const std::string& code,
                const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"enroll", "--db", db, user, code};
        args.insert(args.end(), extra.begin(), extra.end());
        CommandResult r = run_otpd(args);
        ASSERT_EQ(r.exit_code, 0) << r.err;
    }

    // Small groups keep the tests quick; the group tests cover the others.
    std::unique_ptr<ServerProcess> serve(std::vector<std::string> extra = {"--group", "modp512",
                                                                           "--allow-weak-group"}) {
        std::vector<std::string> args = {"--db", db};
        args.insert(args.end(), extra.begin(), extra.end());
        auto server = std::make_unique<ServerProcess>(args, log_path);
        EXPECT_TRUE(server->started()) << read_file(log_path);
        return server;
    }

    // The server with its HTTP API on a free port as well, answering the bearer token in
    // `token_file`.
    std::unique_ptr<ServerProcess> serve_api(const std::string& token_file,
                                             const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = {"--group",     "modp512", "--allow-weak-group",
                                         "--http-port", "0",       "--api-token-file",
                                         token_file};
        args.insert(args.end(), extra.begin(), extra.end());
        auto server = serve(args);
        EXPECT_NE(server->http_port(), 0) << server_log();
        return server;
    }

    // `text` in a file only its owner may read, as the server asks of its secret files.
    static void write_secret(const std::string& path, const std::string& text) {
        std::ofstream(path) << text;
        chmod(path.c_str(), 0600);
    }

    std::string server_log() const { return read_file(log_path); }

    TempDir dir;
    std::string db = dir.file("users.db");
    std::string log_path = dir.file("server.log");
};

// Points `db` at a fresh database on the test process's PostgreSQL server, with the server key
// in `dir` handed to every command as the systemd credential would be (CREDENTIALS_DIRECTORY,
// to be unset after). False, with `why`, when PostgreSQL cannot be started here.
bool use_postgresql(const TempDir& dir, std::string& db, std::string& why);

// Unsets CREDENTIALS_DIRECTORY when the test that set it through use_postgresql ends, however
// it ends, so that no later test of the process finds that test's key.
struct PostgresCredentialsReset {
    ~PostgresCredentialsReset() { unsetenv("CREDENTIALS_DIRECTORY"); }
};

enum class Backend { sqlite, postgresql };

// For the test names: "SQLite", "PostgreSQL".
std::string backend_name(const ::testing::TestParamInfo<Backend>& info);

// The same test against each store. For PostgreSQL `db` is a fresh database on a real server
// started for the test process, and the server key is handed to every command as the systemd
// credential would be; without PostgreSQL binaries the test is skipped, saying why.
class BackendTest : public OtpdTest, public ::testing::WithParamInterface<Backend> {
  protected:
    void SetUp() override;
    void TearDown() override;
};

} // namespace otpd_test
