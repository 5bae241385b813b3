// Reading an audit line back into the record the audit table keeps. Lines of this server's own
// shape are read without the JSON library; whatever the path, the record must be the one the
// library's reading gives (its time, event, outcome, user and peer taken out, and the other
// fields printed back as one compact object), and for the first line what is written here.
#include "verify/audit.h"
#include "verify/audit_read.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace otpd {
namespace {

void expect_as_the_library_reads(const std::string& line) {
    SCOPED_TRACE(line);
    const auto expected = audit_record_by_library(line);
    const auto got = audit_record(line);
    ASSERT_EQ(got.has_value(), expected.has_value());
    if (!expected) {
        return;
    }
    EXPECT_EQ(got->time, expected->time);
    EXPECT_EQ(got->event, expected->event);
    EXPECT_EQ(got->outcome, expected->outcome);
    EXPECT_EQ(got->user, expected->user);
    EXPECT_EQ(got->peer, expected->peer);
    EXPECT_EQ(got->detail, expected->detail);
}

TEST(AuditRecord, TheServersOwnLinesReadAsTheLibraryReadsThem) {
    std::vector<AuditEvent> events = {
        {.event = AuditKind::verify,
         .user = "alice",
         .outcome = Outcome::ok,
         .peer = "127.0.0.1:4711",
         .drift = 1,
         .failures = 0},
        {.event = AuditKind::verify,
         .user = "bob",
         .outcome = Outcome::locked,
         .peer = "[::1]:5000",
         .failures = 3,
         .locked_until = 1767225600},
        {.event = AuditKind::verify,
         .user = "carol",
         .outcome = Outcome::wrong,
         .client = "vpn-1",
         .nas = "gw1",
         .drift = -2},
        {.event = AuditKind::verify,
         .user = "dave",
         .outcome = Outcome::ok,
         .service = "sshd",
         .rhost = "10.0.0.9"},
        {.event = AuditKind::enroll, .user = "erin", .outcome = Outcome::ok},
        // What the library must print itself: a name beyond ASCII, a quote, a backslash and a
        // control character.
        {.event = AuditKind::verify,
         .user = "\xea\xb9\x80\xec\xb2\xa0\xec\x88\x98",
         .outcome = Outcome::ok},
        {.event = AuditKind::verify, .user = "mallory\"", .outcome = Outcome::unknown_user},
        {.event = AuditKind::registration,
         .user = "frank",
         .outcome = Outcome::server_error,
         .detail = "the reply could not be delivered: \"reset\"\\\n"},
        {.event = AuditKind::verify, .user = "", .outcome = Outcome::wrong},
    };
    std::string lines;
    AuditSink sink = [&lines](const std::string& text) {
        lines += text;
        return true;
    };
    ASSERT_TRUE(audit(sink, events));
    std::vector<std::string> each;
    for (std::size_t at = 0; at < lines.size();) {
        const std::size_t end = lines.find('\n', at);
        each.push_back(lines.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(each.size(), events.size());
    for (const std::string& line : each) {
        expect_as_the_library_reads(line);
    }
    const auto first = audit_record(each[0]);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->user, "alice");
    EXPECT_EQ(first->peer, "127.0.0.1:4711");
    EXPECT_EQ(first->detail, R"({"drift":1,"failures":0})");
    EXPECT_EQ(audit_records(lines).size(), events.size());
}

// Lines of any other shape, and lines that are no audit line at all.
TEST(AuditRecord, OtherShapesReadAsTheLibraryReadsThemOrNotAtAll) {
    const std::string when = R"("time":"2026-05-01T10:00:00.000Z")";
    const std::vector<std::string> lines = {
        // Fields out of their order, repeated, spaced, or of other kinds.
        R"({"user":"a","outcome":"ok","event":"verify",)" + when + "}",
        R"({"event":"verify","outcome":"ok","outcome":"wrong",)" + when + "}",
        R"({"b":1,"a":2,"event":"verify","outcome":"ok",)" + when + "}",
        R"({"a":1,"a":2,"event":"verify","outcome":"ok",)" + when + "}",
        R"({ "event" : "verify", "outcome":"ok", )" + when + " }",
        R"({"a":true,"b":null,"c":1.5,"d":[1],"e":{"f":1},"event":"verify","outcome":"ok",)" +
            when + "}",
        R"({"a":-0,"b":007,"event":"verify","outcome":"ok",)" + when + "}",
        R"({"a":12345678901234567890,"event":"verify","outcome":"ok",)" + when + "}",
        R"({"a":-42,"event":"verify","outcome":"ok","peer":7,)" + when + R"(,"user":9})",
        R"({"a":"\u00e9","event":"verify","outcome":"ok",)" + when + "}",
        // Not audit lines: fields missing or not strings, a time of no form, no object.
        R"({"event":"verify",)" + when + "}",
        R"({"event":"verify","outcome":1,)" + when + "}",
        R"({"event":"verify","outcome":"ok","time":""})",
        R"({"event":"verify","outcome":"ok","time":"yesterday"})",
        R"({"event":"verify","outcome":"ok",)" + when + ",}",
        R"({"event":"verify","outcome":"ok",)" + when + "}}",
        R"({"event":"verify","outcome":"ok",)" + when,
        R"({"event":"verify","outcome":"ok","time":"2026-05-01T10:00:00.000Z})",
        std::string("{}"),
        std::string("[]"),
        std::string("{"),
        std::string(""),
        std::string("not json at all"),
    };
    for (const std::string& line : lines) {
        expect_as_the_library_reads(line);
    }
}

} // namespace
} // namespace otpd
