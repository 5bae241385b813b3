// The audit records kept in the store as well as in the log, where the operator's API can query
// them. The log stays the record that loses nothing: a line goes there first, as ever, and only
// a line written there is queued here. A thread of the table's own writes the queue in batches,
// one transaction each, so that no verify, registration or change ever waits on the table; a
// record it could not write (the database down) waits for the next batch, and the oldest are
// given up beyond a bound, which the log says. The retention bound is applied when asked (the
// service's housekeeping timer asks) and once at the start.
#pragma once

#include "protocol/log.h"
#include "store/database_pool.h"
#include "verify/audit.h"
#include "verify/audit_read.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace otpd {

class AuditTable {
  public:
    // The values `serve` runs with are kAuditTableDefaults (service/serve_config.h).
    struct Settings {
        std::chrono::seconds keep{0}; // records older are pruned; 0 keeps every age
        std::int64_t max_rows = 0;    // and those beyond the newest this many; 0 keeps all
        std::chrono::milliseconds flush_every{0};
        std::size_t max_queued = 0; // waiting for the database; the oldest go beyond it
    };

    // Writes to `databases`; tells `log` when records cannot be written or are given up.
    AuditTable(std::shared_ptr<DatabasePool> databases, Settings settings, Log log);
    // Writes what is queued (one try) and stops.
    ~AuditTable();
    AuditTable(const AuditTable&) = delete;
    AuditTable& operator=(const AuditTable&) = delete;

    // A sink that hands the lines to `log_sink` and, once they are written there, queues them
    // here; it answers what `log_sink` answers. Valid while the table is.
    AuditSink beside(AuditSink log_sink);
    // Queues lines written to the log; never waits on the database.
    void add(const std::string& lines);
    // Applies the retention bound with the next batch.
    void prune();

  private:
    void run();
    void write(std::deque<AuditRecord>& pending, bool prune_now);

    std::shared_ptr<DatabasePool> databases_;
    Settings settings_;
    Log log_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::string> queued_; // the lines of each write
    std::size_t queued_bytes_ = 0;
    std::size_t dropped_writes_ = 0; // lines given up since the last batch, for the log
    bool prune_ = true;
    bool stopping_ = false;
    bool failing_ = false; // on the thread only: the last batch could not be written
    std::thread thread_;
};

} // namespace otpd
