// Open databases kept for the server's workers. Opening one reads and checks the server key and,
// for a shared database, makes a connection: far too slow to do for each request, and a
// connection must never be used by two threads at once. A lease takes an idle one (or opens
// one) and gives it back when it ends, so there are never more open than requests in flight.
#pragma once

#include "store/store_access.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace otpd {

class DatabasePool {
  public:
    // `log` hears what opening a database has to tell (see Database::open).
    DatabasePool(DatabaseOptions options, Log log)
        : options_(std::move(options)), log_(std::move(log)) {}

    class Lease {
      public:
        Lease() = default;
        Lease(DatabasePool* pool, std::unique_ptr<Database> db) : pool_(pool), db_(std::move(db)) {}
        Lease(Lease&&) noexcept = default;
        Lease& operator=(Lease&&) noexcept = default;
        ~Lease();

        explicit operator bool() const { return db_ != nullptr; }
        Database* operator->() const { return db_.get(); }
        Database& operator*() const { return *db_; }

        // The database failed in a way that may have broken it: opened afresh next time.
        void discard() { db_.reset(); }

      private:
        DatabasePool* pool_ = nullptr;
        std::unique_ptr<Database> db_;
    };

    // An empty lease, with `error`, when the database cannot be opened.
    Lease acquire(std::string& error);

    // What the pool's databases find of the store's answers (see StoreHealth); may be null.
    const std::shared_ptr<StoreHealth>& health() const { return options_.health; }

  private:
    void give_back(std::unique_ptr<Database> db);

    DatabaseOptions options_;
    Log log_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<Database>> idle_;
};

} // namespace otpd
