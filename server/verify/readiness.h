// Whether the service can do its work now, for a balancer's readiness check: the user database
// answers within a short deadline, and the audit log can take records. Found by a thread of its
// own on a connection of its own, so that the answer is never held up by the requests it is
// about, and a stall is told within a second of its start and of its end.
#pragma once

#include "store/database_pool.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace otpd {

class ReadinessProbe {
  public:
    // True when the audit log can take records (see Output::audit_writable).
    using AuditCheck = std::function<bool()>;

    // Asks every `every`; a database that does not answer its ping within `within` is not ready.
    // The values `serve` runs with are kReadinessDefaults (service/serve_config.h).
    struct Settings {
        std::chrono::milliseconds every{0};
        std::chrono::milliseconds within{0};
    };

    ReadinessProbe(std::shared_ptr<DatabasePool> databases, AuditCheck audit, Settings settings);
    ~ReadinessProbe();
    ReadinessProbe(const ReadinessProbe&) = delete;
    ReadinessProbe& operator=(const ReadinessProbe&) = delete;

    // True when ready; otherwise `why` says what is not. Safe from any thread.
    bool ready(std::string& why) const;

  private:
    void run();
    // One look: "" when ready, else what is not.
    std::string look(DatabasePool::Lease& db);

    std::shared_ptr<DatabasePool> databases_;
    AuditCheck audit_;
    Settings settings_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::string unready_;
    DatabasePool::Lease db_; // the probe's own connection, on its thread once it runs
    std::thread thread_;
};

} // namespace otpd
