#include "api/api_answers.h"

#include <charconv>

namespace otpd {

namespace {

void append_int(std::string& out, std::int64_t value) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

// The words are fixed lower-case ones: nothing in them needs escaping.
void append_reason(std::string& out, Outcome reason) {
    out += "\"reason\":\"";
    out += name_of(reason);
    out += '"';
}

const char* boolean(bool value) {
    return value ? "true" : "false";
}

} // namespace

std::string verify_answer_body(bool accepted, Outcome reason, int drift,
                               std::int64_t locked_until) {
    std::string out;
    out.reserve(80);
    out += "{\"accepted\":";
    out += boolean(accepted);
    out += ",\"drift\":";
    append_int(out, drift);
    out += ',';
    if (locked_until > 0) {
        out += "\"lockedUntil\":";
        append_int(out, locked_until);
        out += ',';
    }
    append_reason(out, reason);
    out += "}\n";
    return out;
}

std::string resync_answer_body(bool resynced, Outcome reason, int drift) {
    std::string out;
    out.reserve(64);
    out += "{\"drift\":";
    append_int(out, drift);
    out += ',';
    append_reason(out, reason);
    out += ",\"resynced\":";
    out += boolean(resynced);
    out += "}\n";
    return out;
}

std::string unlock_answer_body(bool unlocked) {
    if (unlocked) {
        return "{\"unlocked\":true}\n";
    }
    std::string out = "{";
    append_reason(out, Outcome::unknown_user);
    out += ",\"unlocked\":false}\n";
    return out;
}

std::string answer_body(const VerifyJob& job) {
    return verify_answer_body(job.accepted(), job.outcome(), job.drift(), job.locked_until());
}

std::string answer_body(const ResyncJob& job) {
    return resync_answer_body(job.resynced(), job.outcome(), job.drift());
}

std::string answer_body(const UnlockJob& job) {
    return unlock_answer_body(job.unlocked());
}

} // namespace otpd
