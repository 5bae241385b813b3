#include "verify/audit_table.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <deque>
#include <iterator>
#include <utility>

namespace otpd {

namespace {

// A batch written at once without waiting for the timer.
constexpr std::size_t kBatchBytes = 256 * 1024;
// The rows of one transaction: a SQLite writer holds the file's one write lock for it, which the
// verifier's commits wait behind, so a long queue goes in as many short transactions.
constexpr std::size_t kRowsPerTransaction = 250;
// Lines waiting to be parsed beyond this are given up (the log has them), so that a table that
// cannot keep up never grows the server without bound: a few seconds of the busiest server.
constexpr std::size_t kMaxQueuedBytes = 64 * 1024 * 1024;

// "2024-01-31T12:00:00.123Z" as unix seconds; nothing for any other text.
std::optional<std::int64_t> line_time(const std::string& text) {
    std::tm tm{};
    const char* end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
    if (end == nullptr) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(timegm(&tm));
}

// A JSON string of printable ASCII other than the quote and the backslash, starting at `at`:
// its end past the closing quote, or npos for anything else.
std::size_t plain_string_end(std::string_view text, std::size_t at) {
    if (at >= text.size() || text[at] != '"') {
        return std::string_view::npos;
    }
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            return i + 1;
        }
        if (c < 0x20 || c > 0x7e || c == '\\') {
            return std::string_view::npos;
        }
    }
    return std::string_view::npos;
}

// A JSON integer the library prints back the same (no leading zero, no "-0", within 64 bits):
// its end, or npos.
std::size_t plain_integer_end(std::string_view text, std::size_t at) {
    std::size_t i = at < text.size() && text[at] == '-' ? at + 1 : at;
    const std::size_t digits = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        ++i;
    }
    const std::size_t count = i - digits;
    if (count == 0 || count > 18 || (text[digits] == '0' && (count > 1 || digits > at))) {
        return std::string_view::npos;
    }
    return i;
}

// The lines this server writes are flat objects of plain strings and integers, their fields in
// the order of their names and nothing between them (verify/audit.cpp). Such a line is read
// here in one pass, its other fields copied as they stand, which is byte for byte what the JSON
// library would print of them, at a fraction of the cost at a busy server's rate. Any other
// line (an escape, a byte beyond ASCII, a nested value, fields out of order) is left to the
// library: false then.
bool plain_record(std::string_view line, std::optional<AuditRecord>& out) {
    if (line.size() < 2 || line.front() != '{' || line.back() != '}') {
        return false;
    }
    AuditRecord record;
    std::string time;
    bool have_event = false;
    bool have_outcome = false;
    record.detail = "{";
    std::string_view previous;
    std::size_t at = 1;
    const std::size_t last = line.size() - 1;
    while (at < last) {
        const std::size_t name_end = plain_string_end(line, at);
        if (name_end == std::string_view::npos || name_end >= last || line[name_end] != ':') {
            return false;
        }
        const std::string_view name = line.substr(at + 1, name_end - at - 2);
        if (at > 1 && name <= previous) {
            return false;
        }
        previous = name;
        const std::size_t value_at = name_end + 1;
        const bool is_string = value_at < last && line[value_at] == '"';
        const std::size_t value_end =
            is_string ? plain_string_end(line, value_at) : plain_integer_end(line, value_at);
        if (value_end == std::string_view::npos || value_end > last ||
            (value_end < last && line[value_end] != ',') || value_end + 1 == last) {
            return false;
        }
        const std::string_view text = line.substr(value_at + 1, value_end - value_at - 2);
        if (is_string && name == "time") {
            time = text;
        } else if (is_string && name == "event") {
            record.event = text;
            have_event = true;
        } else if (is_string && name == "outcome") {
            record.outcome = text;
            have_outcome = true;
        } else if (is_string && name == "user") {
            record.user = text;
        } else if (is_string && name == "peer") {
            record.peer = text;
        } else {
            if (record.detail.size() > 1) {
                record.detail += ',';
            }
            record.detail += line.substr(at, value_end - at);
        }
        at = value_end + 1;
    }
    record.detail += '}';
    if (time.empty() || !have_event || !have_outcome) {
        out.reset();
        return true;
    }
    auto seconds = line_time(time);
    if (!seconds) {
        out.reset();
        return true;
    }
    record.time = *seconds;
    out = std::move(record);
    return true;
}

} // namespace

std::optional<AuditRecord> audit_record(std::string_view line) {
    if (std::optional<AuditRecord> record; plain_record(line, record)) {
        return record;
    }
    nlohmann::json fields = nlohmann::json::parse(line, nullptr, false);
    if (!fields.is_object()) {
        return std::nullopt;
    }
    AuditRecord record;
    auto take = [&](const char* name, std::string& out) {
        auto found = fields.find(name);
        if (found == fields.end() || !found->is_string()) {
            return false;
        }
        out = found->get<std::string>();
        fields.erase(found);
        return true;
    };
    std::string time;
    if (!take("time", time) || !take("event", record.event) || !take("outcome", record.outcome)) {
        return std::nullopt;
    }
    auto seconds = line_time(time);
    if (!seconds) {
        return std::nullopt;
    }
    record.time = *seconds;
    take("user", record.user);
    take("peer", record.peer);
    record.detail = fields.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return record;
}

std::vector<AuditRecord> audit_records(std::string_view lines) {
    std::vector<AuditRecord> out;
    while (!lines.empty()) {
        std::size_t end = lines.find('\n');
        std::string_view line = lines.substr(0, end);
        lines.remove_prefix(end == std::string_view::npos ? lines.size() : end + 1);
        if (auto record = audit_record(line)) {
            out.push_back(std::move(*record));
        }
    }
    return out;
}

AuditTable::AuditTable(std::shared_ptr<DatabasePool> databases, Settings settings, Log log)
    : databases_(std::move(databases)), settings_(settings), log_(std::move(log)) {
    thread_ = std::thread([this] { run(); });
}

AuditTable::~AuditTable() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

AuditSink AuditTable::beside(AuditSink log_sink) {
    return [this, log_sink = std::move(log_sink)](const std::string& lines) {
        if (!log_sink(lines)) {
            return false;
        }
        add(lines);
        return true;
    };
}

void AuditTable::add(const std::string& lines) {
    bool full = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (queued_bytes_ + lines.size() > kMaxQueuedBytes) {
            ++dropped_writes_;
            return;
        }
        // Each write's lines apart, so that queueing never copies what is queued already.
        queued_.push_back(lines);
        queued_bytes_ += lines.size();
        full = queued_bytes_ >= kBatchBytes;
    }
    if (full) {
        wake_.notify_one();
    }
}

void AuditTable::prune() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        prune_ = true;
    }
    wake_.notify_one();
}

void AuditTable::run() {
    std::deque<AuditRecord> pending;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        wake_.wait_for(lock, settings_.flush_every,
                       [this] { return stopping_ || queued_bytes_ >= kBatchBytes; });
        std::vector<std::string> writes;
        writes.swap(queued_);
        queued_bytes_ = 0;
        const bool prune_now = std::exchange(prune_, false);
        const bool last = stopping_;
        const std::size_t dropped = std::exchange(dropped_writes_, 0);
        lock.unlock();
        if (dropped > 0) {
            log_(Severity::warning, "the database's audit table fell behind: the records of " +
                                        std::to_string(dropped) +
                                        " writes to the audit log were not kept in it");
        }
        // Parsed here, off the threads that wrote the lines.
        for (const std::string& lines : writes) {
            for (AuditRecord& record : audit_records(lines)) {
                pending.push_back(std::move(record));
            }
        }
        writes.clear();
        write(pending, prune_now);
        lock.lock();
        if (last) {
            return;
        }
    }
}

void AuditTable::write(std::deque<AuditRecord>& pending, bool prune_now) {
    if (pending.empty() && !prune_now) {
        return;
    }
    std::string error;
    // While a call has run out of time, the records wait as the verifier's requests are refused:
    // until the readiness probe finds the database answering, rather than each batch opening a
    // connection to wait out the deadline again.
    DatabasePool::Lease db;
    if (const auto& health = databases_->health(); health && health->stalled()) {
        error = "it did not answer in time";
    } else {
        db = databases_->acquire(error);
    }
    while (db && !pending.empty()) {
        const std::size_t rows = std::min(pending.size(), kRowsPerTransaction);
        std::vector<AuditRecord> batch(
            std::make_move_iterator(pending.begin()),
            std::make_move_iterator(pending.begin() + static_cast<std::ptrdiff_t>(rows)));
        if (!db->store().append_audit(batch, error)) {
            std::move(batch.begin(), batch.end(), pending.begin());
            db.discard();
            break;
        }
        pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(rows));
        if (failing_) {
            failing_ = false;
            log_(Severity::notice, "audit records are written to the database again");
        }
    }
    if (!pending.empty()) {
        if (!failing_) {
            failing_ = true;
            log_(Severity::error, "cannot write audit records to the database (" +
                                      database_error(error) +
                                      "); they are kept in the audit log and tried again");
        }
        if (pending.size() > settings_.max_queued) {
            const std::size_t dropped = pending.size() - settings_.max_queued;
            pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(dropped));
            log_(Severity::warning, std::to_string(dropped) +
                                        " audit records given up for the database's table (the "
                                        "audit log has them)");
        }
        return;
    }
    if (prune_now && db && (settings_.keep.count() > 0 || settings_.max_rows > 0)) {
        const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
        const std::int64_t oldest = settings_.keep.count() > 0 ? now - settings_.keep.count() : 0;
        const std::int64_t keep_rows = settings_.max_rows > 0 ? settings_.max_rows : INT64_MAX;
        if (!db->store().prune_audit(oldest, keep_rows, error)) {
            db.discard();
            log_(Severity::warning, "cannot prune the audit records: " + database_error(error));
        }
    }
}

} // namespace otpd
