/*
 * Turns the parsed options that commands share into settings, and writes a decision's audit
 * record. Rules and time are read first and the database options last, because reading those may
 * open the audit log file. Before that, a root process is stopped if it would work in files of
 * another user. Errors travel up as text in `error`, and the outermost function here says them
 * once. An audit record goes to the log first and to the database's table only once the log has
 * it.
 */
#include "commands/common_options.h"

#include "cli/output.h"
#include "service/serve_config.h"
#include "service/server.h"
#include "verify/audit_read.h"

#include <ctime>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

namespace otpd {

namespace {

// "users.db" gives ".", "/users.db" gives "/" and "/var/lib/users.db" gives "/var/lib". The root
// case is apart because cutting at slash 0 would leave an empty path.
std::string folder_of(const std::string& path) {
    std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

// Follows symbolic links, so a dangling link does not exist here. Any other stat failure also
// reads as absent.
bool exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Root opens any file, so a command run as root in another user's folder works; but what it
// makes there (a new database, its -wal and -shm, a new key) is root's, and the service that owns
// the folder then fails on "unable to open database file". Said before anything is opened, so
// that nothing is left behind.
std::string root_in_another_users_files(const DatabaseOptions& options) {
    // Only the effective user counts, and a PostgreSQL URL names no file whose owner could be
    // looked up.
    if (::geteuid() != 0 || options.path.empty() || is_postgres_url(options.path)) {
        return "";
    }
    // The folder is tested as well as the file, since -wal and -shm files are created in it even
    // when the database already exists.
    std::vector<std::string> paths = {options.path, folder_of(options.path)};
    KeyLocation key = key_location(options.path, options.key_file);
    // The key's folder matters only when a key would have to be made there. A systemd credential
    // or an existing key file creates nothing.
    if (!key.credential && !exists(key.path)) {
        paths.push_back(folder_of(key.path));
    }
    for (const auto& path : paths) {
        // A database yet to be created has no owner; its folder, next in the list, decides.
        if (!exists(path)) {
            continue;
        }
        if (std::string fault = owner_fault(path, 0); !fault.empty()) {
            return "refusing to work as root in another user's files, which that user could not "
                   "open afterwards: " +
                   fault;
        }
    }
    return "";
}

} // namespace

const char* const kDatabaseUsage =
    "  --db FILE            user database\n"
    "  --key-file FILE      the server key sealing the seeds (default: the systemd credential\n"
    "                       kestro-otpd.key when $CREDENTIALS_DIRECTORY has it, else FILE.key\n"
    "                       beside the database)\n"
    "  --db-timeout S       each database call answers within S seconds or fails saying so\n"
    "                       (1 to 300, default 5)\n"
    "  --audit-log FILE     append the audit log to FILE instead of stderr\n"
    "  --json               print one JSON object on stdout\n";

const char* const kRulesUsage =
    "  --window N           steps accepted either side of the expected one (0 to 100,\n"
    "                       default 1)\n"
    "  --max-drift N        steps a verify may follow the token's clock away from ours; a\n"
    "                       passcode further out is refused as out of range, and only\n"
    "                       resync goes beyond (0 to 100, default 10: five minutes of\n"
    "                       30-second steps)\n"
    "  --max-failures N     failures in a row that lock the user (1 to 1000, default 5)\n"
    "  --lock-seconds S     the first lock; it doubles with each further failure\n"
    "                       (1 to 86400, default 30)\n"
    "  --max-lock-seconds S the longest lock (1 to 604800, default 3600)\n"
    "  --retry-seconds S    how long a used authorization code may register again, until a\n"
    "                       passcode is verified (0 to 86400, default 600)\n";

// The names must match those looked up in read_database_options and in the kRules table of
// read_rules. A new rule needs an entry in both places and a line in kRulesUsage.
std::vector<OptionSpec> command_options(std::initializer_list<OptionSpec> own, Rules rules) {
    std::vector<OptionSpec> out(own);
    out.insert(out.end(),
               {{"db", true}, {"key-file", true}, {"db-timeout", true}, {"audit-log", true}});
    if (rules == Rules::policy) {
        out.insert(out.end(), {{"window", true},
                               {"max-drift", true},
                               {"max-failures", true},
                               {"lock-seconds", true},
                               {"max-lock-seconds", true},
                               {"retry-seconds", true}});
    }
    return out;
}

bool read_database_options(const ParsedArgs& args, DatabaseOptions& out, std::string& error) {
    out.path = args.get("db");
    out.key_file = args.maybe("key-file");
    // Runs ahead of the audit log below, so a refused root run has not created that file either.
    if (error = root_in_another_users_files(out); !error.empty()) {
        return false;
    }
    out.timeout = kDefaultDbTimeout;
    if (auto text = args.maybe("db-timeout")) {
        auto seconds = parse_number(*text, 1, 300);
        if (!seconds) {
            error = "--db-timeout must be 1 to 300 seconds";
            return false;
        }
        out.timeout = std::chrono::seconds(*seconds);
    }
    // Opening the log is the last step because it touches the disk: a bad --db-timeout returns
    // before the file is opened.
    if (auto log = args.maybe("audit-log")) {
        return Output::get().audit_to_file(*log, error);
    }
    return true;
}

// Bad options and a failed open both leave `db` null with the reason in the same string, so one
// message covers both.
std::unique_ptr<Database> open_database(const ParsedArgs& args, bool create) {
    DatabaseOptions options;
    std::string error;
    std::unique_ptr<Database> db;
    if (read_database_options(args, options, error)) {
        db = Database::open(options, create, output_log(), error);
    }
    if (!db) {
        say(error);
    }
    return db;
}

// `out` is read as well as written: what it holds on entry is the default for each option not
// given. A value out of range leaves it untouched, but the final check on the two lock times fails
// after it has been filled.
bool read_rules(const ParsedArgs& args, policy::Settings& out, std::string& error) {
    struct Rule {
        const char* name;
        long long min;
        long long max;
        const char* message;
    };
    // Row i belongs to values[i] here and in the assignments after the loop. The static_assert
    // catches a missing row but not two swapped ones, so all three lists must be kept in the same
    // order.
    static constexpr Rule kRules[] = {
        {"window", 0, 100, "--window must be 0 to 100"},
        {"max-drift", 0, 100, "--max-drift must be 0 to 100"},
        {"max-failures", 1, 1000, "--max-failures must be 1 to 1000"},
        {"lock-seconds", 1, 86400, "--lock-seconds must be 1 to 86400"},
        {"max-lock-seconds", 1, 604800, "--max-lock-seconds must be 1 to 604800"},
        {"retry-seconds", 0, 86400, "--retry-seconds must be 0 to 86400"},
    };
    long long values[] = {out.window,           out.max_drift,
                          out.max_failures,     out.lock_base_seconds,
                          out.lock_max_seconds, out.retry_seconds};
    static_assert(std::size(values) == std::size(kRules));
    for (std::size_t i = 0; i < std::size(kRules); ++i) {
        if (auto text = args.maybe(kRules[i].name)) {
            auto value = parse_number(*text, kRules[i].min, kRules[i].max);
            if (!value) {
                error = kRules[i].message;
                return false;
            }
            values[i] = *value;
        }
    }
    // The casts to int lose nothing: these values are either the ints that came in or parsed
    // numbers of at most 1000.
    out.window = static_cast<int>(values[0]);
    out.max_drift = static_cast<int>(values[1]);
    out.max_failures = static_cast<int>(values[2]);
    out.lock_base_seconds = values[3];
    out.lock_max_seconds = values[4];
    out.retry_seconds = values[5];
    // Compared after defaults and options are merged, so one option alone can fail. With the
    // default longest lock of 3600, --lock-seconds 7200 is rejected unless --max-lock-seconds is
    // raised too.
    if (out.lock_max_seconds < out.lock_base_seconds) {
        error = "--max-lock-seconds must not be below --lock-seconds";
        return false;
    }
    return true;
}

bool read_time(const ParsedArgs& args, std::int64_t& now, std::string& error) {
    now = static_cast<std::int64_t>(std::time(nullptr));
    if (auto text = args.maybe("time")) {
        // The upper bound is the largest unsigned 32-bit number, 4294967295, and negative times
        // are refused.
        auto at = parse_number(*text, 0, 0xFFFFFFFFLL);
        if (!at) {
            error = "--time must be a number of seconds since 1970";
            return false;
        }
        now = *at;
    }
    return true;
}

std::optional<int> read_user_command(const ParsedArgs& args, const char* usage, UserCommand& out) {
    std::string error;
    // These checks open nothing, so a usage error is reported before any file is touched.
    if (!read_rules(args, out.rules, error) || !read_time(args, out.now, error)) {
        return usage_error(usage, error);
    }
    if (!read_database_options(args, out.database, error)) {
        say(error);
        return Output::get().finish(kExitRefused);
    }
    return std::nullopt;
}

bool write_audit(const AuditEvent& event, Database& db) {
    std::string written;
    // Keeps the exact text the log accepted, so the table's records are built from the same lines.
    // `written` stays empty if the output fails.
    AuditSink sink = [&written](const std::string& lines) {
        if (!output_audit()(lines)) {
            return false;
        }
        written = lines;
        return true;
    };
    // Returning here keeps the table from holding a record that the log lacks.
    if (!audit(sink, event)) {
        return false;
    }
    std::string error;
    // The log already has the record, so a store failure becomes a warning and the function still
    // reports success.
    if (!db.store().append_audit(audit_records(written), error)) {
        Output::get().note("warning: the audit record is in the audit log but not in the "
                           "database's table: " +
                               database_error(error),
                           syslog_priority(Severity::warning));
    }
    return true;
}

// On false the caller must print no outcome, as the message here has told the user that none is
// given.
bool audit(const AuditEvent& event, Database& db) {
    if (write_audit(event, db)) {
        return true;
    }
    say("the outcome is not given: its audit record cannot be written");
    return false;
}

} // namespace otpd
