// The four registry operations and the record readers over the per-user store.
#include <cstring>

#include "agent_test_support.h"
#include "kestro/agent/token_store.h"

namespace kestro::agent::test {
namespace {

using platform::RegistryRoot;

class TokenStoreTest : public AgentTest {};

// An empty result is a return of 0 plus a zero in the first byte; the rest of the buffer keeps its
// old content, so callers must go by the returned size.
TEST_F(TokenStoreTest, ReadingBeforeAnyWriteCreatesNothing) {
    unsigned char buf[64];
    std::memset(buf, 0xAA, sizeof buf);
    for (const char* name : {kSharedKeyName, kEnvInfoName, kVmDataName}) {
        EXPECT_EQ(ReadRegistryValue(RegistryRoot::CurrentUser, kStorePath, name, buf, sizeof buf),
                  0u);
        EXPECT_EQ(buf[0], 0);
        EXPECT_EQ(buf[1], 0xAA) << "only the first byte marks the empty result";
    }
    // Every method that only reads, or refuses, leaves the account without the key.
    Token token;
    EXPECT_EQ(token.Fetch(u"key", u"1234"), "000000");
    EXPECT_EQ(token.EnvInfo(), u"");
    EXPECT_LT(token.SetPin(u"key", u"1234"), 0);
    EXPECT_LT(token.ChangePin(u"key", u"1234"), 0);
    // Checked once at the end, so it covers the raw reads above as well as the four Token calls:
    // none of them may create the key as a side effect.
    EXPECT_FALSE(StoreKeyExists());
}

// CreateRegistryPath has to run before the first write, because neither writing nor deleting
// creates a missing key; both return a nonzero error instead.
TEST_F(TokenStoreTest, WritesNeedTheKeyAndCreateRegistryPathMakesEveryLevel) {
    const unsigned char data[3] = {1, 2, 3};
    EXPECT_NE(WriteRegistryBinary(RegistryRoot::CurrentUser, kStorePath, "Probe", data, 3), 0);
    EXPECT_NE(DeleteRegistryValue(RegistryRoot::CurrentUser, kStorePath, "Probe"), 0);
    EXPECT_FALSE(StoreKeyExists());

    EXPECT_EQ(CreateRegistryPath(RegistryRoot::CurrentUser, kStorePath), 0);
    EXPECT_TRUE(StoreKeyExists());
    EXPECT_EQ(WriteRegistryBinary(RegistryRoot::CurrentUser, kStorePath, "Probe", data, 3), 0);
    // A second create over an existing path changes nothing.
    EXPECT_EQ(CreateRegistryPath(RegistryRoot::CurrentUser, kStorePath), 0);
    // Read after the second create, so this also shows that creating an existing path keeps the
    // values under it.
    EXPECT_EQ(ReadValue("Probe"), std::vector<unsigned char>({1, 2, 3}));
    // Deleting twice: the second finds nothing and is still no error.
    EXPECT_EQ(DeleteRegistryValue(RegistryRoot::CurrentUser, kStorePath, "Probe"), 0);
    // A missing value is no error for a delete, whereas the missing key at the start of this test
    // was one.
    EXPECT_EQ(DeleteRegistryValue(RegistryRoot::CurrentUser, kStorePath, "Probe"), 0);
    EXPECT_TRUE(ReadValue("Probe").empty());

    EXPECT_EQ(CreateRegistryPath(RegistryRoot::CurrentUser, "Software\\Kestro\\A\\B"), 0);
    EXPECT_EQ(CreateRegistryPath(RegistryRoot::CurrentUser, ""), 0);
    // One level of 256 characters is refused; Windows allows 255 in a key name. The empty path
    // above has no level to create and succeeds.
    EXPECT_NE(CreateRegistryPath(RegistryRoot::CurrentUser, std::string(256, 'x').c_str()), 0);
}

TEST_F(TokenStoreTest, ScratchAreaTakes1To511BytesAndNeverOverrunsTheDestination) {
    // 511 and 512 sit on either side of the limit. The 512-byte value is refused although the
    // destination is given as 512 bytes, so here the scratch area sets the bound and not the
    // destination.
    for (std::size_t size : {1u, 26u, 511u, 512u, 513u, 2000u}) {
        std::vector<unsigned char> value(size);
        // The pattern starts at 1, so a copied value cannot be mistaken for the zero byte that
        // marks an empty result, and neighbouring bytes differ, so a shifted copy fails the
        // comparison.
        for (std::size_t i = 0; i < size; ++i)
            value[i] = static_cast<unsigned char>(i * 13 + 1);
        WriteValue("Probe", value);
        std::vector<unsigned char> dest(600, 0xEE);
        std::size_t got =
            ReadRegistryValue(RegistryRoot::CurrentUser, kStorePath, "Probe", dest.data(), 512);
        if (size <= 511) {
            ASSERT_EQ(got, size);
            EXPECT_TRUE(std::equal(value.begin(), value.end(), dest.begin()));
            EXPECT_EQ(dest[size], 0xEE) << "no terminator is added";
        } else {
            EXPECT_EQ(got, 0u) << size;
            EXPECT_EQ(dest[0], 0);
            EXPECT_EQ(dest[1], 0xEE);
        }
    }
    // A value longer than the destination is the empty result, not a cut copy.
    WriteValue("Probe", std::vector<unsigned char>(40, 'x'));
    // The 27th byte is a guard: the read is told of 26 bytes only, and 40 bytes would fit the
    // scratch area but not this destination.
    unsigned char small[26 + 1];
    std::memset(small, 0xEE, sizeof small);
    EXPECT_EQ(ReadRegistryValue(RegistryRoot::CurrentUser, kStorePath, "Probe", small, 26), 0u);
    EXPECT_EQ(small[0], 0);
    EXPECT_EQ(small[26], 0xEE);
}

// Sizes 25 and 27 enclose 26, and 47 and 49 enclose 48, so an off-by-one in either direction
// shows. A longer value must not be cut down to a record, nor a shorter one filled up.
TEST_F(TokenStoreTest, RecordsOfTheWrongSizeReadAsAbsent) {
    unsigned char env[kEnvInfoSize];
    unsigned char vm[kVmDataSize];
    for (std::size_t size : {25u, 27u, 100u}) {
        WriteValue(kEnvInfoName, std::vector<unsigned char>(size, '7'));
        EXPECT_FALSE(ReadEnvInfo(env)) << size;
    }
    for (std::size_t size : {47u, 49u, 64u}) {
        WriteValue(kVmDataName, std::vector<unsigned char>(size, 7));
        EXPECT_FALSE(ReadVmData(vm)) << size;
    }
    WriteValue(kEnvInfoName, DefaultEnvInfo());
    EXPECT_TRUE(ReadEnvInfo(env));
    EXPECT_EQ(std::vector<unsigned char>(env, env + kEnvInfoSize), DefaultEnvInfo());
}

TEST_F(TokenStoreTest, SharedKeyIsThePlainSeedAt20BytesElseItsProtectedForm) {
    unsigned char seed[kSeedSize];
    EXPECT_FALSE(ReadSeed(seed));

    WriteValue(kSharedKeyName, TestSeed(1));
    ASSERT_TRUE(ReadSeed(seed));
    EXPECT_EQ(std::vector<unsigned char>(seed, seed + 20), TestSeed(1));

    Register(TestSeed(2), DefaultEnvInfo());
    std::vector<unsigned char> stored = ReadValue(kSharedKeyName);
    // The size alone tells the two forms apart: a protected form of exactly 20 bytes would be
    // taken for a plain seed.
    EXPECT_NE(stored.size(), 20u);
    EXPECT_EQ(std::search(stored.begin(), stored.end(), TestSeed(2).begin(), TestSeed(2).end()),
              stored.end())
        << "the seed must not be stored in the clear";
    ASSERT_TRUE(ReadSeed(seed));
    EXPECT_EQ(std::vector<unsigned char>(seed, seed + 20), TestSeed(2));
    EXPECT_EQ(ReadValue(kEnvInfoName), DefaultEnvInfo());

    // A form that does not open is no seed at all, never a garbage one.
    for (std::size_t size : {1u, 19u, 21u, 64u}) {
        // Size 20 is left out of the list, since 20 bytes of any content count as a plain seed.
        // Shorter sizes cut the stored form, longer ones extend it with 0x5A.
        std::vector<unsigned char> damaged = stored;
        damaged.resize(size, 0x5A);
        // If the stored form happens to have the size under test, the resize changes nothing, so a
        // bit is flipped to make it differ.
        if (size == stored.size())
            damaged[size / 2] ^= 1;
        WriteValue(kSharedKeyName, damaged);
        EXPECT_FALSE(ReadSeed(seed)) << size;
    }
    // Here the length is right and a single bit is wrong, so the refusal must come from the
    // content of the form and not from its size.
    stored.back() ^= 0x80;
    WriteValue(kSharedKeyName, stored);
    EXPECT_FALSE(ReadSeed(seed));
}

} // namespace
} // namespace kestro::agent::test
