/*
 * Opens many non-blocking loopback connections and holds them as a load on a server, and reads
 * process figures from the system. PeerCrowd keeps its descriptors in fds_, with greeted_ as a
 * parallel list of flags: connect() appends to both, wait_greeted() sets the flags, and
 * still_open() probes each socket. start_trickle() hands a copy of the last descriptors to a
 * background thread, which has to be joined before those sockets are closed. The free functions at
 * the end stand apart from the class.
 */
#include "peer_crowd.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace otpd_test {

namespace {

using Clock = std::chrono::steady_clock;

// A batch has connected, failed or timed out before the next one starts, which bounds the connects
// in flight.
constexpr std::size_t kBatch = 256;

int remaining_ms(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Clamped at 0 because poll takes a negative timeout as "wait forever".
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Non-blocking connects for one batch, the `first`th peer onwards; the descriptors that ended
// connected.
std::vector<int> connect_batch(int port, std::size_t count, Clock::time_point deadline,
                               std::size_t first, std::size_t per_source) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<pollfd> pending;
    std::vector<int> connected;
    for (std::size_t i = 0; i < count; ++i) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // Running out of descriptors ends the batch early; the connects already begun are still
        // seen through below.
        if (fd < 0) {
            break;
        }
        if (per_source > 0) {
            // The source port stays 0, so the kernel picks a free one. Counting from `first`
            // carries the address sequence on from the earlier batches.
            sockaddr_in source{};
            source.sin_family = AF_INET;
            inet_pton(AF_INET, crowd_source(first + i, per_source).c_str(), &source.sin_addr);
            if (bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
                close(fd);
                break;
            }
        }
        int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        if (rc == 0) {
            connected.push_back(fd);
        } else if (errno == EINPROGRESS) {
            pending.push_back({fd, POLLOUT, 0});
        } else {
            close(fd);
        }
    }
    while (!pending.empty()) {
        int left = remaining_ms(deadline);
        if (left == 0 || poll(pending.data(), pending.size(), left) <= 0) {
            break;
        }
        std::vector<pollfd> still;
        for (const auto& p : pending) {
            if (p.revents == 0) {
                still.push_back(p);
                continue;
            }
            int error = 0;
            socklen_t len = sizeof error;
            // Writable means the connect has finished, not that it worked; SO_ERROR tells which.
            getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &error, &len);
            if (error == 0) {
                connected.push_back(p.fd);
            } else {
                close(p.fd);
            }
        }
        pending.swap(still);
    }
    // Whatever is still pending at the deadline is dropped and does not count as connected.
    for (const auto& p : pending) {
        close(p.fd);
    }
    return connected;
}

} // namespace

PeerCrowd::~PeerCrowd() {
    close_all();
}

std::size_t PeerCrowd::connect(int port, std::size_t count, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    std::size_t added = 0;
    while (added < count && Clock::now() < deadline) {
        // A count of 600 goes out as batches of 256, 256 and 88 when all connect; peers that fail
        // are tried again in a later batch.
        auto batch = connect_batch(port, std::min(kBatch, count - added), deadline, fds_.size(),
                                   per_source_);
        // A batch without a single success ends the attempt, rather than retrying until the limit.
        if (batch.empty()) {
            break;
        }
        added += batch.size();
        fds_.insert(fds_.end(), batch.begin(), batch.end());
    }
    // New peers start as not greeted; the flags of earlier ones are kept.
    greeted_.resize(fds_.size(), false);
    return added;
}

std::size_t PeerCrowd::wait_greeted(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    std::size_t greeted = 0;
    for (;;) {
        std::vector<pollfd> waiting;
        // `waiting` leaves out the greeted peers, so index[k] leads from its kth entry back to the
        // place in fds_ and greeted_.
        std::vector<std::size_t> index;
        greeted = 0;
        for (std::size_t i = 0; i < fds_.size(); ++i) {
            if (greeted_[i]) {
                ++greeted;
            } else {
                waiting.push_back({fds_[i], POLLIN, 0});
                index.push_back(i);
            }
        }
        int left = remaining_ms(deadline);
        if (waiting.empty() || left == 0) {
            return greeted;
        }
        if (poll(waiting.data(), waiting.size(), std::min(left, 200)) <= 0) {
            continue;
        }
        for (std::size_t k = 0; k < waiting.size(); ++k) {
            if (waiting[k].revents == 0) {
                continue;
            }
            char buf[2048];
            // The sockets are non-blocking, so this takes what has arrived and stops instead of
            // waiting for more.
            while (recv(waiting[k].fd, buf, sizeof buf, 0) > 0) {
            }
            greeted_[index[k]] = true;
        }
    }
}

void PeerCrowd::start_trickle(std::size_t count, std::chrono::milliseconds interval) {
    // Assigning to a std::thread that is still joinable terminates the program, so an earlier
    // trickle is joined first.
    stop_trickle();
    count = std::min(count, fds_.size());
    std::vector<int> slow(fds_.end() - static_cast<std::ptrdiff_t>(count), fds_.end());
    // Set before the thread starts, or its loop could see false and end at once.
    trickling_ = true;
    trickler_ = std::thread([this, slow, interval] {
        // The body length as four big-endian bytes: 64.
        const std::uint8_t header[4] = {0, 0, 0, 64};
        for (int fd : slow) {
            // MSG_NOSIGNAL turns a send to a connection the server has closed into an error, where
            // SIGPIPE would end the test process.
            send(fd, header, sizeof header, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        // One byte short of the announced body at most, so the frame never completes.
        for (int sent = 0; sent < 63 && trickling_; ++sent) {
            auto wake = Clock::now() + interval;
            // Sleeping in 10 ms slices lets stop_trickle() return soon, even with a long interval.
            while (trickling_ && Clock::now() < wake) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            const std::uint8_t byte = 0x42;
            for (int fd : slow) {
                send(fd, &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            }
        }
    });
}

void PeerCrowd::stop_trickle() {
    trickling_ = false;
    if (trickler_.joinable()) {
        trickler_.join();
    }
}

std::size_t PeerCrowd::still_open() {
    std::size_t open = 0;
    for (int fd : fds_) {
        pollfd p{fd, POLLIN, 0};
        // Neither data nor an end of file is waiting, so the connection stands.
        if (poll(&p, 1, 0) == 0) {
            ++open;
            continue;
        }
        char buf[2048];
        ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        // Readable can mean data or a close: bytes count as open, while 0 or an error such as
        // ECONNRESET counts as closed.
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) {
            ++open;
        }
    }
    return open;
}

void PeerCrowd::close_all() {
    // The thread must be gone before its descriptors are closed, or it could write to an unrelated
    // file that got the same number.
    stop_trickle();
    for (int fd : fds_) {
        close(fd);
    }
    fds_.clear();
    greeted_.clear();
}

std::string crowd_source(std::size_t index, std::size_t per_address) {
    std::size_t n = index / per_address + 1;
    return "127.1." + std::to_string(n / 256) + "." + std::to_string(n % 256);
}

long raise_descriptor_limit() {
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        return -1;
    }
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // Read back so that the result is the limit in force, even if setrlimit was refused.
    getrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<long>(limit.rlim_cur);
}

double cpu_seconds(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // The command name may hold spaces; the fields after it are plain numbers.
    auto close_paren = text.rfind(')');
    // Also the way out when the process is gone, as the text is then empty.
    if (close_paren == std::string::npos) {
        return -1;
    }
    // Skips the parenthesis and the space after it, so the first field read is number 3.
    std::istringstream fields(text.substr(close_paren + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    // Fields 3 to 13 come before utime (14) and stime (15).
    for (int i = 3; i <= 13; ++i) {
        fields >> field;
    }
    fields >> utime >> stime;
    // Both are in clock ticks: 150 + 50 at 100 ticks a second make 2.0 s.
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::size_t open_descriptors(int pid) {
    std::error_code ec;
    std::size_t count = 0;
    // With the error code nothing throws: a process that is gone or may not be inspected counts 0.
    // Asked about the calling process, the count includes the descriptor this iteration itself
    // holds.
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        ++count;
    }
    return count;
}

} // namespace otpd_test
