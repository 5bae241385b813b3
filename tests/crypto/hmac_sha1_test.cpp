// HMAC-SHA1 against RFC 2202 and Wycheproof, on each path.
#include <fstream>
#include <nlohmann/json.hpp>

#include "crypto_test_support.h"
#include "hmac_sha1.h"
#include "path_fixture.h"

using namespace kestro::test;

namespace {

// Each TEST_P below runs once per path; PathTest::SetUp forces the path, or skips the test where
// the processor lacks the hardware one.
class HmacSha1 : public PathTest {};
KESTRO_ON_EACH_PATH(HmacSha1);

// An empty vector may hand over a null pointer with length 0, so hmac_sha1 has to accept that pair
// for both key and message.
Bytes mac_of(const Bytes& key, const Bytes& msg) {
    Bytes mac(20);
    hmac_sha1(key.data(), static_cast<uint32_t>(key.size()), msg.data(),
              static_cast<uint32_t>(msg.size()), mac.data());
    return mac;
}

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

TEST_P(HmacSha1, Rfc2202) {
    struct Case {
        Bytes key, msg;
        const char* mac;
    } cases[] = {
        {Bytes(20, 0x0b), text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00"},
        {text("Jefe"), text("what do ya want for nothing?"),
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"},
        {Bytes(20, 0xaa), Bytes(50, 0xdd), "125d7342b9ac11cd91a39af48aa17b4f63f175d3"},
        {from_hex("0102030405060708090a0b0c0d0e0f10111213141516171819"), Bytes(50, 0xcd),
         "4c9007f4026250c6bc8414f9bf50c86c2d7235da"},
        {Bytes(20, 0x0c), text("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04"},
        // Keys longer than a block are hashed first.
        {Bytes(80, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "aa4ae5e15272d00e95705637ce8a3b55ed402112"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(to_hex(mac_of(c.key, c.msg)), c.mac) << "key of " << c.key.size() << " bytes";
    }
}

TEST_P(HmacSha1, Wycheproof) {
    const auto path = testdata_dir() / "wycheproof" / "hmac_sha1_test.json";
    std::ifstream file(path);
    ASSERT_TRUE(file) << "cannot read the public vectors " << path;
    auto doc = nlohmann::json::parse(file);
    int checked = 0;
    for (const auto& group : doc["testGroups"]) {
        // keySize is in bits: groups with keys above 512 bits, one 64-byte SHA-1 block, are left
        // out.
        if (group["keySize"].get<int>() > 64 * 8) {
            continue;
        }
        // Tags may be truncated: a tagSize of 80 bits means only the first 10 of the 20 MAC bytes
        // are compared.
        size_t tag_bytes = group["tagSize"].get<size_t>() / 8;
        for (const auto& t : group["tests"]) {
            Bytes mac = mac_of(from_hex(t["key"]), from_hex(t["msg"]));
            Bytes tag = from_hex(t["tag"]);
            // The length is tested first, so a tag of the wrong size counts as a mismatch.
            bool match = tag.size() == tag_bytes &&
                         std::equal(tag.begin(), tag.end(), mac.begin(), mac.begin() + tag_bytes);
            // Checked both ways: accepting an invalid tag fails just as rejecting a valid one
            // does.
            EXPECT_EQ(match, t["result"] == "valid") << "tcId " << t["tcId"];
            checked++;
        }
    }
    // Without this the test would pass even if every group had been skipped.
    EXPECT_GT(checked, 0);
}

TEST_P(HmacSha1, MatchesOpenSslForSeedSizedKeys) {
    RandomBytes rnd(4);
    // The key lengths straddle the block: 0 is all padding, 63 needs one byte of it and 64 needs
    // none. The message lengths run from empty to several blocks.
    for (size_t key_len : {0, 1, 20, 63, 64}) {
        for (size_t msg_len : {0, 4, 64, 200}) {
            Bytes key = rnd.bytes(key_len), msg = rnd.bytes(msg_len);
            EXPECT_EQ(to_hex(mac_of(key, msg)), to_hex(openssl_hmac_sha1(key, msg)))
                << key_len << "-byte key, " << msg_len << "-byte message";
        }
    }
}

} // namespace
