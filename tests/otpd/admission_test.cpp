// What the ports count a peer under, and the order in which the registration port's key-agreement
// budget serves the peers that wait for it.
#include "protocol/dh_group.h"
#include "transport/bounded_acceptor.h"
#include "transport/key_work.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <string>
#include <vector>

namespace otpd {
namespace {

boost::asio::ip::address ip(const char* text) {
    return boost::asio::ip::make_address(text);
}

TEST(AddressKey, IPv4ByAddressIPv6ByItsSlash64) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1", true},
        {"127.0.0.1", "127.0.0.2", false},
        {"127.0.0.1", "::ffff:127.0.0.1", true}, // a dual-stack port sees IPv4 peers mapped
        {"::ffff:127.0.0.1", "::ffff:127.0.0.2", false},
        {"2001:db8:1:2::1", "2001:db8:1:2:ffff:ffff:ffff:ffff", true},
        {"2001:db8:1:2::1", "2001:db8:1:3::1", false},
        {"::1", "::2", true},
        {"0.0.0.1", "::1", false}, // not confused across families
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " and " + c.b);
        EXPECT_EQ(address_key(ip(c.a)) == address_key(ip(c.b)), c.same);
    }
}

TEST(AddressKey, PeersReadAsTheirOwnFamily) {
    using boost::asio::ip::tcp;
    EXPECT_EQ(describe_endpoint(tcp::endpoint(ip("::ffff:10.1.2.3"), 7100)), "10.1.2.3:7100");
    EXPECT_EQ(describe_endpoint(tcp::endpoint(ip("::1"), 7100)), "[::1]:7100");
    boost::asio::ip::address parsed;
    std::string error;
    EXPECT_TRUE(parse_listen_address("[::1]", parsed, error));
    EXPECT_EQ(parsed, ip("::1"));
    EXPECT_FALSE(parse_listen_address("localhost", parsed, error));
    EXPECT_NE(error.find("not an IPv4 or IPv6 address"), std::string::npos) << error;
}

class KeyWorkTest : public ::testing::Test {
  protected:
    DhGroup group = *named_dh_group("modp512");
    boost::asio::io_context loop;
    boost::asio::thread_pool workers{2};
    ServerStats stats;
};

// With the budget spent, waiting peers are served an address at a time in turn: a crowd from one
// address does not make a lone peer from another wait for the crowd.
TEST_F(KeyWorkTest, WaitingAddressesAreServedInTurn) {
    KeyWork work(loop, workers, group, {.budget = 1, .pool = 0}, stats);
    work.start();
    std::string order;
    auto ask = [&](char address) {
        work.key_for(
            std::string(1, address), [] { return true; },
            [&order, address](bool wanted, std::unique_ptr<KeyAgreement> key) {
                EXPECT_TRUE(wanted);
                EXPECT_TRUE(key);
                order += address;
            });
    };
    for (int i = 0; i < 6; ++i) {
        ask('a');
    }
    ask('b');
    ask('b');
    ask('c');
    loop.run();
    // The first 'a' was under way before the others came.
    EXPECT_EQ(order, "aabcabaaa");
    EXPECT_EQ(stats.key_pairs, 9u);
}

// A peer that has gone by its turn gets nothing made; computations of other steps take their
// turn beside the key pairs.
TEST_F(KeyWorkTest, NothingIsMadeForAPeerNoLongerThere) {
    KeyWork work(loop, workers, group, {.budget = 1, .pool = 0}, stats);
    work.start();
    std::vector<std::string> seen;
    work.key_for(
        "a", [] { return true; },
        [&](bool wanted, std::unique_ptr<KeyAgreement> key) {
            seen.push_back(wanted && key ? "a made" : "a not");
        });
    work.key_for(
        "b", [] { return false; },
        [&](bool wanted, std::unique_ptr<KeyAgreement> key) {
            seen.push_back(!wanted && !key ? "b gone" : "b made");
        });
    bool ran = false;
    work.run(
        "c", [] { return true; }, [&ran] { ran = true; },
        [&](bool wanted) { seen.push_back(wanted && ran ? "c ran" : "c not"); });
    work.run(
        "d", [] { return false; }, [] { ADD_FAILURE() << "ran for a peer that was gone"; },
        [&](bool wanted) { seen.push_back(wanted ? "d ran" : "d gone"); });
    loop.run();
    EXPECT_EQ(seen, (std::vector<std::string>{"a made", "b gone", "c ran", "d gone"}));
    EXPECT_EQ(stats.key_pairs, 1u);
}

// On idle time the pool fills to its size and no further; a peer on a quiet server is handed a
// pooled pair at once, each pair to one peer only, and the pool is made whole again.
TEST_F(KeyWorkTest, ThePoolFillsOnIdleTimeAndHandsEachPairOnce) {
    KeyWork work(loop, workers, group, {.budget = 2, .pool = 3}, stats);
    work.start();
    loop.run();
    loop.restart();
    EXPECT_EQ(work.pooled(), 3u);
    EXPECT_EQ(stats.key_pairs, 3u);

    std::vector<std::vector<std::uint8_t>> handed;
    for (int i = 0; i < 2; ++i) {
        work.key_for(
            "a", [] { return true; },
            [&](bool, std::unique_ptr<KeyAgreement> key) {
                ASSERT_TRUE(key);
                handed.push_back(key->parameter_block());
            });
        EXPECT_EQ(handed.size(), static_cast<std::size_t>(i + 1)) << "not handed at once";
    }
    EXPECT_NE(handed[0], handed[1]);
    loop.run();
    EXPECT_EQ(work.pooled(), 3u);
    EXPECT_EQ(stats.key_pairs, 5u);
}

} // namespace
} // namespace otpd
