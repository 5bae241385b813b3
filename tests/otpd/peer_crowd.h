// Many peers on the server's registration port at once: idle ones that take the parameter block
// and then say nothing, and slow ones that trickle a frame a byte at a time. Also the process
// figures the load tests and the load benchmark read: descriptor limits, CPU time, open files.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <vector>

namespace otpd_test {

class PeerCrowd {
  public:
    PeerCrowd() = default;
    ~PeerCrowd();
    PeerCrowd(const PeerCrowd&) = delete;
    PeerCrowd& operator=(const PeerCrowd&) = delete;

    // Connects `count` more peers to 127.0.0.1:port, a batch at a time so the listen backlog
    // never overflows. Returns how many connected before `limit` passed.
    std::size_t connect(int port, std::size_t count, std::chrono::milliseconds limit);

    // From now on the peers come from 127.1.0.1, 127.1.0.2, ..., `per_address` from each, as a
    // crowd that owns many addresses would (the server bounds what one address may open);
    // 127.0.0.1 stays the honest client's. 0: all from 127.0.0.1.
    void spread_sources(std::size_t per_address) { per_source_ = per_address; }

    // Waits until every peer has received the server's first bytes (and reads them): the
    // number greeted when all were, or `limit` passed.
    std::size_t wait_greeted(std::chrono::milliseconds limit);

    // From now on the last `count` peers send a frame header announcing 64 bytes, then one byte
    // of it every `interval`, never finishing it.
    void start_trickle(std::size_t count, std::chrono::milliseconds interval);
    void stop_trickle();

    // Peers the server has not closed yet.
    std::size_t still_open();

    void close_all();
    std::size_t size() const { return fds_.size(); }

  private:
    std::vector<int> fds_;
    std::vector<bool> greeted_;
    std::size_t per_source_ = 0;
    std::thread trickler_;
    std::atomic<bool> trickling_{false};
};

// The source address of the `index`th of many attacking peers, `per_address` from each:
// 127.1.0.1 onwards ("127.1.0.1" for index 0).
std::string crowd_source(std::size_t index, std::size_t per_address);

// Raises the soft RLIMIT_NOFILE of this process to its hard limit; returns the new soft limit.
long raise_descriptor_limit();

// User plus system CPU time of a process, from /proc/PID/stat.
double cpu_seconds(int pid);

// Descriptors a process holds open, from /proc/PID/fd.
std::size_t open_descriptors(int pid);

} // namespace otpd_test
