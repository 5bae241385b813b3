// What the program tells: a command's text lines on stdout, or with --json one JSON object on
// stdout ("ok", the command's fields, and "error" with the last message on failure); messages
// on stderr in both forms; and the audit lines, on stderr or in the --audit-log file. Nothing
// else in the server writes to a stream or a log (see protocol/log.h).
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

namespace otpd {

class Output {
  public:
    static Output& get();

    void set_json(bool json) { json_ = json; }
    bool json() const { return json_; }

    // Text form only.
    void line(const std::string& text);
    // JSON form only.
    void field(const std::string& key, nlohmann::json value);
    // "kestro-otpd: message" on stderr; the JSON form reports the last one as "error".
    void error(const std::string& message);
    // A line of the text form that tells of a refusal, which the JSON form reports as "error".
    void refusal(const std::string& text);
    // "kestro-otpd: message" on stderr in both forms, never reported as "error": what a running
    // service meets, and news that is no failure. `priority` is syslog's, 3 (error) to 6
    // (info): when stderr is the journal ($JOURNAL_STREAM names it), the line starts "<N>" so
    // that journald files it by its priority. Safe from any thread.
    void note(const std::string& message, int priority);
    // A line on stdout at once in both forms, for whoever waits for a service to be ready.
    void status(const std::string& text);

    // Prints the JSON object, once; returns `exit_code`.
    int finish(int exit_code);

    // Audit lines go to `path` (created 0600, appended to) instead of stderr. False, with
    // `error`, when it cannot be opened.
    bool audit_to_file(const std::string& path, std::string& error);
    // Whole audit lines, in one write on the O_APPEND descriptor, so that the lines of
    // concurrent writers never mix; a write the disk cut short is taken back, so that no line
    // is ever left torn. False when the lines were not written. One message when writing starts
    // failing (a full disk named as such) and one when it works again. Safe from any thread.
    bool audit(const std::string& lines);
    // Whether the audit log can take lines: true unless the last write failed and there is
    // still no room for more (or the fault is not one of room). Safe from any thread.
    bool audit_writable();

  private:
    bool json_ = false;
    bool finished_ = false;
    nlohmann::json fields_ = nlohmann::json::object();
    std::string error_;
    std::mutex audit_mutex_;
    int audit_fd_ = 2; // stderr until --audit-log
    std::string audit_name_ = "on stderr";
    bool audit_failing_ = false;
    int audit_errno_ = 0;
    std::uint64_t audit_refused_ = 0; // writes refused since it began failing
};

// Output::get().error(message).
void say(const std::string& message);

} // namespace otpd
