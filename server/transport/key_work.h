// The registration port's key-agreement work: the one thing a peer can make the server spend real
// CPU on before it has proved anything. At most `budget` computations run at once, whoever asks;
// the peers waiting for one are served an address at a time in turn, so one address with many
// connections waits behind its own and cannot starve the rest. The server speaks first, so with
// nobody waiting the free budget makes key pairs ahead into a small pool: an honest peer on a
// quiet server is greeted at once, and no key pair is ever made for a peer that is no longer
// there to take it.
#pragma once

#include "protocol/dh_group.h"
#include "protocol/key_agreement.h"
#include "transport/server_stats.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace otpd {

class KeyWork {
  public:
    struct Limits {
        // Computations under way at once.
        std::size_t budget = 1;
        // Key pairs made ahead and kept; each is handed out once.
        std::size_t pool = 0;
    };

    // Everything is called on `loop`; the computations run on `workers`. The group and the
    // stats must outlive this; each key pair made is counted in `stats`.
    KeyWork(boost::asio::io_context& loop, boost::asio::thread_pool& workers, const DhGroup& group,
            Limits limits, ServerStats& stats);
    KeyWork(const KeyWork&) = delete;
    KeyWork& operator=(const KeyWork&) = delete;

    // A fresh key pair for a peer counted under `address`, when its turn comes. `wanted` is
    // asked then, just before one is made or taken from the pool: false, and `done(false, {})`
    // follows with nothing made. `done(true, nothing)` when the group cannot be used.
    void key_for(const std::string& address, std::function<bool()> wanted,
                 std::function<void(bool, std::unique_ptr<KeyAgreement>)> done);

    // Runs `work` on a worker when the turn of `address` comes and `wanted` still holds, then
    // `done(true)` on the loop; `done(false)` when it was no longer wanted.
    void run(const std::string& address, std::function<bool()> wanted, std::function<void()> work,
             std::function<void(bool)> done);

    // Makes the pool's first key pairs; call once the loop runs.
    void start();
    // No more key pairs are made ahead; what waits is still served.
    void stop();

    std::size_t pooled() const { return pool_.size(); }
    std::size_t waiting() const { return waiting_; }

  private:
    struct Request {
        std::function<bool()> wanted;
        // Empty for a key request.
        std::function<void()> work;
        std::function<void(bool)> done;
        std::shared_ptr<std::unique_ptr<KeyAgreement>> key;
    };

    void enqueue(const std::string& address, Request request);
    // Starts what the budget allows, in turn.
    void pump();
    void launch(std::function<void()> work, std::function<void()> done);
    bool refill_wanted() const;
    // On a worker.
    std::unique_ptr<KeyAgreement> make_key();

    boost::asio::io_context& loop_;
    boost::asio::thread_pool& workers_;
    const DhGroup& group_;
    Limits limits_;
    ServerStats& stats_;
    std::unordered_map<std::string, std::deque<Request>> queues_;
    // The addresses with something waiting, in the order their turns come.
    std::deque<std::string> turns_;
    std::vector<std::unique_ptr<KeyAgreement>> pool_;
    std::size_t waiting_ = 0;
    std::size_t running_ = 0;
    std::size_t refilling_ = 0;
    bool started_ = false;
    bool stopped_ = false;
    // The group gave no key pair: making more ahead would only fail again.
    bool broken_ = false;
};

} // namespace otpd
