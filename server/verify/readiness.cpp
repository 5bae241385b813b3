#include "verify/readiness.h"

namespace otpd {

ReadinessProbe::ReadinessProbe(std::shared_ptr<DatabasePool> databases, AuditCheck audit,
                               Settings settings)
    : databases_(std::move(databases)), audit_(std::move(audit)), settings_(settings) {
    // The first look before the API can be asked, so that /readyz never answers a guess.
    unready_ = look(db_);
    thread_ = std::thread([this] { run(); });
}

ReadinessProbe::~ReadinessProbe() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

bool ReadinessProbe::ready(std::string& why) const {
    std::lock_guard<std::mutex> lock(mutex_);
    why = unready_;
    return unready_.empty();
}

std::string ReadinessProbe::look(DatabasePool::Lease& db) {
    std::string error;
    if (!db) {
        db = databases_->acquire(error);
    }
    if (!db || !db->store().ping(settings_.within, error)) {
        // Opened afresh next time: a connection given up on stays so.
        db.discard();
        return "the user database does not answer";
    }
    if (audit_ && !audit_()) {
        return "the audit log cannot be written";
    }
    return "";
}

void ReadinessProbe::run() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (wake_.wait_for(lock, settings_.every, [this] { return stopping_; })) {
                return;
            }
        }
        std::string unready = look(db_);
        std::lock_guard<std::mutex> lock(mutex_);
        unready_ = std::move(unready);
    }
}

} // namespace otpd
