/*
 * Queues computations per peer address and runs them on worker threads, with the queues, counters
 * and pool touched on the loop. A request enters through enqueue, and pump picks the next address
 * in turn and either answers from the pool or hands the work to launch. When a result returns to
 * the loop, pump runs again, so each finished computation starts the next. Budget left over with
 * nobody waiting refills the pool.
 */
#include "transport/key_work.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace otpd {

KeyWork::KeyWork(boost::asio::io_context& loop, boost::asio::thread_pool& workers,
                 const DhGroup& group, Limits limits, ServerStats& stats)
    : loop_(loop), workers_(workers), group_(group), limits_(limits), stats_(stats) {
    // With a budget of 0 pump could launch nothing, and requests would wait forever.
    if (limits_.budget == 0) {
        limits_.budget = 1;
    }
}

void KeyWork::key_for(const std::string& address, std::function<bool()> wanted,
                      std::function<void(bool, std::unique_ptr<KeyAgreement>)> done) {
    // Shared because std::function needs copyable captures and unique_ptr is not; the worker or
    // the pool fills it, and done empties it on the loop.
    auto key = std::make_shared<std::unique_ptr<KeyAgreement>>();
    Request request{.wanted = std::move(wanted),
                    .work = {},
                    .done = [key, done = std::move(done)](bool ran) { done(ran, std::move(*key)); },
                    .key = key};
    enqueue(address, std::move(request));
}

void KeyWork::run(const std::string& address, std::function<bool()> wanted,
                  std::function<void()> work, std::function<void(bool)> done) {
    enqueue(address, Request{.wanted = std::move(wanted),
                             .work = std::move(work),
                             .done = std::move(done),
                             .key = nullptr});
}

std::unique_ptr<KeyAgreement> KeyWork::make_key() {
    auto key = KeyAgreement::start(group_);
    if (key) {
        ++stats_.key_pairs;
    }
    return key;
}

void KeyWork::start() {
    started_ = true;
    pump();
}

void KeyWork::stop() {
    stopped_ = true;
}

void KeyWork::enqueue(const std::string& address, Request request) {
    auto [it, fresh] = queues_.try_emplace(address);
    // An address stands in turns_ once however many requests it has, or it would get extra turns.
    if (fresh || it->second.empty()) {
        turns_.push_back(address);
    }
    it->second.push_back(std::move(request));
    ++waiting_;
    pump();
}

bool KeyWork::refill_wanted() const {
    // Pairs still being made count too: with a pool of 4, 2 stored and 1 under way, one more is
    // started.
    return started_ && !stopped_ && !broken_ && waiting_ == 0 &&
           pool_.size() + refilling_ < limits_.pool;
}

void KeyWork::pump() {
    while (!turns_.empty()) {
        auto queue = queues_.find(turns_.front());
        // A key pair from the pool needs no computation: handed out even when the budget is
        // spent.
        const bool from_pool = queue->second.front().key && !pool_.empty();
        if (!from_pool && running_ >= limits_.budget) {
            break;
        }
        Request request = std::move(queue->second.front());
        queue->second.pop_front();
        std::string address = std::move(turns_.front());
        turns_.pop_front();
        if (queue->second.empty()) {
            queues_.erase(queue);
        } else {
            // Going to the back gives one request per turn: a1, a2, a3 from A and b1 from B are
            // taken as a1, b1, a2, a3.
            turns_.push_back(std::move(address));
        }
        --waiting_;
        if (!request.wanted()) {
            request.done(false);
            continue;
        }
        if (from_pool) {
            *request.key = std::move(pool_.back());
            pool_.pop_back();
            request.done(true);
            continue;
        }
        std::function<void()> work = std::move(request.work);
        if (request.key) {
            work = [key = request.key, this] { *key = make_key(); };
        }
        launch(std::move(work), [done = std::move(request.done)] { done(true); });
    }
    while (running_ < limits_.budget && refill_wanted()) {
        ++refilling_;
        auto key = std::make_shared<std::unique_ptr<KeyAgreement>>();
        launch([key, this] { *key = make_key(); },
               [key, this] {
                   --refilling_;
                   if (*key) {
                       pool_.push_back(std::move(*key));
                   } else {
                       // Ends refilling for good, but key requests still try make_key and report a
                       // null key.
                       broken_ = true;
                   }
               });
    }
}

// The work guard keeps the loop running until the result is back, even during shutdown.
void KeyWork::launch(std::function<void()> work, std::function<void()> done) {
    ++running_;
    boost::asio::post(workers_, [this, work = std::move(work), done = std::move(done),
                                 guard = boost::asio::make_work_guard(loop_)]() mutable {
        work();
        boost::asio::post(loop_, [this, done = std::move(done)] {
            // The slot is freed before done, and done runs before pump, so a key just added to the
            // pool is there for the next request.
            --running_;
            done();
            pump();
        });
    });
}

} // namespace otpd
