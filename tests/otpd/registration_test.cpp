// Registration as the token runs it, against the server on loopback.
#include "otpd_fixture.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <csignal>

namespace otpd_test {
namespace {

const std::string kCode = "A1b2C3d4E5";
const std::string kRefused = "PB0101";
const std::string kRefusedText = "unknown user or wrong authorization code";

std::string text_at(const Bytes& b, std::size_t from, std::size_t to) {
    return std::string(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

TEST_F(OtpdTest, RegistrationDeliversTheEnrolledSeedAndEnvInfo) {
    enroll("alice", kCode,
           {"--label", "Token A", "--step", "15", "--digits", "8", "--second", "7", "--date",
            "20240131"});
    auto server = serve();
    auto reg = register_token(server->port(), "alice", kCode);
    ASSERT_TRUE(reg);
    auto row = read_user(db, "alice");
    ASSERT_TRUE(row);
    ASSERT_EQ(row->seed.size(), 20u);

    EXPECT_EQ(reg->result(), "PB0000");
    ASSERT_EQ(reg->reply.size(), 160u);
    EXPECT_EQ(text_at(reg->reply, 94, 134), hex_upper(row->seed));
    EXPECT_EQ(text_at(reg->reply, 134, 160), "Token A     20080720240131");
    EXPECT_EQ(Bytes(reg->reply.begin() + 134, reg->reply.end()), row->env_info);
    EXPECT_EQ(Bytes(reg->reply.begin(), reg->reply.begin() + 61),
              Bytes(reg->request.begin(), reg->request.begin() + 61));
    EXPECT_TRUE(row->registered);

    // The server logs a registration after its reply has gone out; once it has stopped, every
    // worker has written its line.
    EXPECT_EQ(server->stop(SIGTERM), 0);
    std::string log = server_log();
    EXPECT_NE(log.find("alice"), std::string::npos);
    EXPECT_EQ(log.find(kCode), std::string::npos);
    EXPECT_EQ(log.find(hex_upper(row->seed)), std::string::npos);
}

TEST_F(OtpdTest, FieldsFillingTheirWholeWidthAreRead) {
    const std::string user(32, 'u');
    enroll(user, "0123456789");
    auto server = serve();
    auto reg = register_token(server->port(), user, "0123456789");
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->result(), "PB0000");
}

TEST_F(OtpdTest, AuthorizationCodeIsUsedUpBySuccess) {
    enroll("alice", kCode);
    auto server = serve();
    auto first = register_token(server->port(), "alice", kCode);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->result(), "PB0000");

    auto again = register_token(server->port(), "alice", kCode);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->result(), "PB0102");
    EXPECT_EQ(again->description(), "authorization code already used");
    EXPECT_EQ(again->reply.size(), 94 + again->description().size());

    // Without the code nobody learns that it was used.
    auto wrong = register_token(server->port(), "alice", "nope");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->result(), kRefused);
}

TEST_F(OtpdTest, UnknownUserAndWrongCodeAreRefusedAlike) {
    enroll("alice", kCode);
    auto server = serve();
    struct Case {
        const char* user;
        std::string code;
    } cases[] = {
        {"bob", kCode},          // unknown user
        {"alice", "wrongcode"},  // wrong code
        {"alice", "a1b2c3d4e5"}, // codes are case-sensitive
        {"alice", "A1b2C3d4E"},  // a prefix is not the code
        {"", ""},                // empty fields
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + " / " + c.code);
        auto reg = register_token(server->port(), c.user, c.code);
        ASSERT_TRUE(reg);
        EXPECT_EQ(reg->result(), kRefused);
        EXPECT_EQ(reg->description(), kRefusedText);
        EXPECT_GE(reg->reply.size(), 94u);
    }
    // Failed attempts leave the code usable.
    EXPECT_FALSE(read_user(db, "alice")->registered);
    auto reg = register_token(server->port(), "alice", kCode);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->result(), "PB0000");
}

TEST_F(OtpdTest, ReplaceIssuesANewSeedAndCode) {
    enroll("alice", kCode);
    auto server = serve();
    ASSERT_EQ(register_token(server->port(), "alice", kCode)->result(), "PB0000");
    Bytes old_seed = read_user(db, "alice")->seed;

    ASSERT_EQ(run_otpd({"enroll", "--db", db, "alice", "Second2468"}).exit_code, 1);
    enroll("alice", "Second2468", {"--replace"});
    auto row = read_user(db, "alice");
    EXPECT_FALSE(row->registered);
    EXPECT_NE(row->seed, old_seed);

    EXPECT_EQ(register_token(server->port(), "alice", kCode)->result(), kRefused);
    auto reg = register_token(server->port(), "alice", "Second2468");
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->result(), "PB0000");
    EXPECT_EQ(text_at(reg->reply, 94, 134), hex_upper(row->seed));
}

// Each group's prime must be the published one (or, for the test-only 512-bit group, a safe
// prime), and a token must be able to register over it.
struct GroupCase {
    const char* name;
    BIGNUM* (*published)(BIGNUM*);
    int bits;
};

void PrintTo(const GroupCase& c, std::ostream* os) {
    *os << c.name;
}

class GroupTest : public OtpdTest, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(GroupTest, OffersTheNamedPrimeAndRegisters) {
    const GroupCase& group = GetParam();
    enroll("alice", kCode);
    auto server = serve({"--group", group.name, "--allow-weak-group"});
    auto reg = register_token(server->port(), "alice", kCode);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->result(), "PB0000");

    const Bytes& p = reg->params.p;
    EXPECT_EQ(reg->params.g, Bytes{2});
    EXPECT_EQ(reg->params.gy.size(), p.size());
    BIGNUM* offered = BN_bin2bn(p.data(), static_cast<int>(p.size()), nullptr);
    ASSERT_NE(offered, nullptr);
    EXPECT_EQ(BN_num_bits(offered), group.bits);
    if (group.published != nullptr) {
        BIGNUM* expected = group.published(nullptr);
        EXPECT_EQ(BN_cmp(offered, expected), 0);
        BN_free(expected);
    } else {
        BN_CTX* ctx = BN_CTX_new();
        BIGNUM* q = BN_new();
        BN_rshift1(q, offered);
        EXPECT_EQ(BN_check_prime(offered, ctx, nullptr), 1);
        EXPECT_EQ(BN_check_prime(q, ctx, nullptr), 1);
        BN_free(q);
        BN_CTX_free(ctx);
    }
    BN_free(offered);
}

INSTANTIATE_TEST_SUITE_P(Groups, GroupTest,
                         ::testing::Values(GroupCase{"modp512", nullptr, 512},
                                           GroupCase{"modp768", BN_get_rfc2409_prime_768, 768},
                                           GroupCase{"modp1024", BN_get_rfc2409_prime_1024, 1024},
                                           GroupCase{"modp2048", BN_get_rfc3526_prime_2048, 2048}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(OtpdTest, DefaultGroupIsThe2048BitModpGroup) {
    enroll("alice", kCode);
    auto server = serve({});
    auto reg = register_token(server->port(), "alice", kCode);
    ASSERT_TRUE(reg);
    BIGNUM* expected = BN_get_rfc3526_prime_2048(nullptr);
    Bytes p(static_cast<std::size_t>(BN_num_bytes(expected)));
    BN_bn2bin(expected, p.data());
    BN_free(expected);
    EXPECT_EQ(reg->params.p, p);
}

// Writes PEM DH parameters for prime `p` and generator 2, as `openssl dhparam` would.
bool write_dh_params(const std::string& path, BIGNUM* p) {
    BIGNUM* g = BN_new();
    BN_set_word(g, 2);
    OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_P, p);
    OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_FFC_G, g);
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* pkey = nullptr;
    bool ok = ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
              EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEY_PARAMETERS, params) == 1;
    BIO* out = ok ? BIO_new_file(path.c_str(), "w") : nullptr;
    ok = out != nullptr && PEM_write_bio_Parameters(out, pkey) == 1;
    BIO_free(out);
    EVP_PKEY_free(pkey);
    EVP_PKEY_CTX_free(ctx);
    OSSL_PARAM_free(params);
    OSSL_PARAM_BLD_free(bld);
    BN_free(g);
    return ok;
}

TEST_F(OtpdTest, GroupFromDhParamsFile) {
    BIGNUM* p = BN_get_rfc2409_prime_768(nullptr);
    std::string pem = dir.file("dh768.pem");
    ASSERT_TRUE(write_dh_params(pem, p));
    Bytes expected(static_cast<std::size_t>(BN_num_bytes(p)));
    BN_bn2bin(p, expected.data());

    enroll("alice", kCode);
    auto server = serve({"--dh-params", pem, "--allow-weak-group"});
    auto reg = register_token(server->port(), "alice", kCode);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->result(), "PB0000");
    EXPECT_EQ(reg->params.p, expected);

    // An odd composite modulus is refused at start-up, not offered to tokens.
    BN_mul_word(p, 3);
    std::string bad = dir.file("composite.pem");
    ASSERT_TRUE(write_dh_params(bad, p));
    BN_free(p);
    ServerProcess refused({"--db", db, "--dh-params", bad, "--allow-weak-group"},
                          dir.file("refused.log"));
    EXPECT_FALSE(refused.started());
    EXPECT_EQ(refused.stop(SIGTERM), 1);
    EXPECT_NE(read_file(dir.file("refused.log")).find("not prime"), std::string::npos);
}

} // namespace
} // namespace otpd_test
