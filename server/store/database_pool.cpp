/*
 * Lends out databases, last returned first; a lease's destructor puts back what it still holds, so
 * the pool must outlive its leases.
 */
#include "store/database_pool.h"

namespace otpd {

DatabasePool::Lease::~Lease() {
    if (pool_ != nullptr && db_) {
        pool_->give_back(std::move(db_));
    }
}

DatabasePool::Lease DatabasePool::acquire(std::string& error) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!idle_.empty()) {
            auto db = std::move(idle_.back());
            idle_.pop_back();
            return Lease(this, std::move(db));
        }
    }
    // Opened after the lock is released, so a slow open holds up no other lease or return.
    return Lease(this, Database::open(options_, false, log_, error));
}

void DatabasePool::give_back(std::unique_ptr<Database> db) {
    std::lock_guard<std::mutex> lock(mutex_);
    idle_.push_back(std::move(db));
}

} // namespace otpd
