// Registration as the token runs it, against the server on loopback.
#include "otpd_fixture.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>

#include <csignal>
#include <ctime>

namespace otpd_test {
namespace {

// Each test enrols a user through the otpd command, starts a server on a loopback port, lets
// register_token play the token, and checks the reply against the row that read_user gets from the
// same database. A reply starts with a fixed part of 94 bytes; after it comes either the seed and
// env info, or the text of a refusal. Commands and server are separate processes that share
// nothing but the database, so a change made by one must show up in the other. The group tests
// also look at the Diffie-Hellman parameters the server offered.
const std::string kCode = "A1b2C3d4E5";
// An unknown user, a wrong code, a locked user and a refused address all get this one code.
// PB0102, for a used code, goes only to a caller who presented the right code.
const std::string kRefused = "PB0101";
const std::string kRefusedText = "unknown user or wrong authorization code";

// Takes the half-open range [from, to). There is no bounds check, so `to` must not exceed
// b.size().
std::string text_at(const Bytes& b, std::size_t from, std::size_t to) {
    return std::string(b.begin() + static_cast<long>(from), b.begin() + static_cast<long>(to));
}

TEST_P(BackendTest, RegistrationDeliversTheEnrolledSeedAndEnvInfo) {
    // Values that differ from one another, so that a swapped field shows in the env info below.
    enroll("alice", kCode,
           {"--label", "Token A", "--step", "15", "--digits", "8", "--second", "7", "--date",
            "20240131"});
    auto server = serve();
    auto reg = register_token(server->port(), "alice", kCode);
    ASSERT_TRUE(reg);
    auto row = read_user(db, "alice");
    ASSERT_TRUE(row);
    // Twenty bytes are forty hex digits, which is what fills positions 94 to 134 of the reply.
    ASSERT_EQ(row->seed.size(), 20u);

    EXPECT_EQ(reg->result(), "PB0000");
    // Must stop the test on failure, because the slices below reach up to byte 160.
    ASSERT_EQ(reg->reply.size(), 160u);
    EXPECT_EQ(text_at(reg->reply, 94, 134), hex_upper(row->seed));
    // The label is padded with spaces to 12 columns. After it come 20 for the 15-second step, 08
    // digits, 07 for --second and the date, 26 bytes in all.
    EXPECT_EQ(text_at(reg->reply, 134, 160), "Token A     20080720240131");
    EXPECT_EQ(Bytes(reg->reply.begin() + 134, reg->reply.end()), row->env_info);
    // The first 61 bytes of the reply repeat those of the request unchanged.
    EXPECT_EQ(Bytes(reg->reply.begin(), reg->reply.begin() + 61),
              Bytes(reg->request.begin(), reg->request.begin() + 61));
    EXPECT_TRUE(row->registered);

    // The server logs a registration after its reply has gone out; once it has stopped, every
    // worker has written its line.
    EXPECT_EQ(server->stop(SIGTERM), 0);
    std::string log = server_log();
    EXPECT_NE(log.find("alice"), std::string::npos);
    // Neither the code as typed nor the seed in hex may reach the log, though the user's name
    // does.
    EXPECT_EQ(log.find(kCode), std::string::npos);
    EXPECT_EQ(log.find(hex_upper(row->seed)), std::string::npos);
}

TEST_F(OtpdTest, FieldsFillingTheirWholeWidthAreRead) {
    // 32 bytes of name and 10 of code leave no padding, so a reader that relied on a terminator or
    // a trailing space would fail here.
    const std::string user(32, 'u');
    enroll(user, "0123456789");
    auto server = serve();
    auto reg = register_token(server->port(), user, "0123456789");
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->result(), "PB0000");
}

std::int64_t now_counter() {
    // Number of whole 30-second steps since Unix time 946652400. For example, 1700000000 gives
    // 753347600 / 30, rounded down to 25111586.
    return (static_cast<std::int64_t>(std::time(nullptr)) - 946652400) / 30;
}

TEST_P(BackendTest, AUsedCodeRegistersAgainUntilAPasscodeIsVerified) {
    enroll("alice", kCode);
    auto server = serve();
    auto first = register_token(server->port(), "alice", kCode);
    ASSERT_TRUE(first);
    ASSERT_EQ(first->result(), "PB0000");

    // The reply may never have reached the token: the same code gets the same seed again.
    auto again = register_token(server->port(), "alice", kCode);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->result(), "PB0000");
    // Compares seed and env info together, since both lie between 94 and 160.
    EXPECT_EQ(text_at(again->reply, 94, 160), text_at(first->reply, 94, 160));
    EXPECT_NE(run_otpd({"show", "--db", db, "alice"}).out.find("may register again until"),
              std::string::npos);
    EXPECT_EQ(register_token(server->port(), "alice", "nope-nope")->result(), kRefused);

    // The token's first verified passcode ends the repeat.
    Bytes seed = read_user(db, "alice")->seed;
    // The passcode is computed from the stored seed for the current step, with 6 digits. The
    // command runs beside the live server, which must see the result in the database at its next
    // registration.
    ASSERT_EQ(run_otpd({"verify", "--db", db, "alice",
                        token_passcode(seed, static_cast<std::uint32_t>(now_counter()), 6)})
                  .exit_code,
              0);
    auto used = register_token(server->port(), "alice", kCode);
    ASSERT_TRUE(used);
    EXPECT_EQ(used->result(), "PB0102");
    EXPECT_EQ(used->description(), "authorization code already used");
    // A refusal ends with its text and has no padding: 94 + 31 = 125 bytes here.
    EXPECT_EQ(used->reply.size(), 94 + used->description().size());
    EXPECT_NE(run_otpd({"show", "--db", db, "alice"}).out.find("(authorization code used)"),
              std::string::npos);

    // Without the code nobody learns that it was used.
    auto wrong = register_token(server->port(), "alice", "nope-nope");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->result(), kRefused);
}

TEST_P(BackendTest, AUsedCodeIsUsedUpAfterItsRetryTime) {
    enroll("alice", kCode);
    // With no retry time the repeat is over at once, so the second registration fails although no
    // passcode was ever verified.
    auto server = serve({"--group", "modp512", "--allow-weak-group", "--retry-seconds", "0"});
    ASSERT_EQ(register_token(server->port(), "alice", kCode)->result(), "PB0000");
    EXPECT_EQ(register_token(server->port(), "alice", kCode)->result(), "PB0102");
    // The command works out the retry window from its own option, so it needs the same value as
    // the server.
    EXPECT_NE(run_otpd({"show", "--db", db, "alice", "--retry-seconds", "0"})
                  .out.find("(authorization code used)"),
              std::string::npos);
}

TEST_P(BackendTest, WrongCodesLockTheUserAndLimitThePeer) {
    enroll("alice", kCode);
    enroll("bob", kCode);
    // Wrong codes for alice lock her, even against the right code; bob is not touched.
    // Slowing depends on the clock; refusing does not, so the test refuses at once.
    auto server = serve({"--group", "modp512", "--allow-weak-group", "--peer-slow-after", "8",
                         "--peer-refuse-after", "8"});
    // Five failures in a row are enough to lock. Each code is wrong in its own way, but they all
    // count towards the same user.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(register_token(server->port(), "alice", "wrong-" + std::to_string(i))->result(),
                  kRefused);
    }
    // A locked user gets the same code and text as a wrong guess, so the answer doesn't reveal the
    // lock.
    auto locked = register_token(server->port(), "alice", kCode);
    EXPECT_EQ(locked->result(), kRefused);
    EXPECT_EQ(locked->description(), kRefusedText);
    EXPECT_NE(run_otpd({"show", "--db", db, "alice"}).out.find("failures:   5 in a row"),
              std::string::npos);
    // Lifts the lock on alice only. The count held against the address stays, as bob's refusal
    // below shows.
    ASSERT_EQ(run_otpd({"unlock", "--db", db, "alice"}).exit_code, 0);

    // Guesses spread over names still count against the address: after 8 it is refused, and
    // then not even the right code of an untouched user gets through.
    for (int i = 0; i < 3; ++i) {
        // Five wrong codes for alice and these three make 8, the limit set above, whether or not
        // the attempt on the locked user counts.
        EXPECT_EQ(register_token(server->port(), "nobody" + std::to_string(i), kCode)->result(),
                  kRefused);
    }
    auto slowed = register_token(server->port(), "bob", kCode);
    EXPECT_EQ(slowed->result(), kRefused);
    // The result code is the same as for a wrong code, so only the text proves that the address
    // limit caused the refusal.
    EXPECT_EQ(slowed->description(),
              "too many wrong authorization codes from this address; try again later");
    EXPECT_FALSE(read_user(db, "bob")->registered);
    // Stopping first makes sure the workers have written their lines before the log is read.
    EXPECT_EQ(server->stop(SIGTERM), 0);
    std::string log = server_log();
    EXPECT_NE(log.find("\"outcome\":\"locked\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"outcome\":\"peer-limited\""), std::string::npos) << log;
}

TEST_F(OtpdTest, NamesCodesAndLabelsTravelInCodePage949) {
    // 한글 / 비밀번호1234 / 한글라벨 as the token sends them.
    const std::string user_wire = "\xC7\xD1\xB1\xDB";
    // The literal is split because a hex escape takes in every hex digit after it: written in one
    // piece, the 1 and 2 would become part of \xA3. Four syllables of two bytes and two digits
    // fill the 10-byte code field.
    const std::string code_wire = "\xBA\xF1\xB9\xD0\xB9\xF8\xC8\xA3"
                                  "12";
    const std::string label_wire = "\xC7\xD1\xB1\xDB\xB6\xF3\xBA\xA7";
    enroll("한글", "비밀번호12", {"--label", "한글라벨"});
    auto server = serve();
    auto reg = register_token(server->port(), user_wire, code_wire);
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->result(), "PB0000");
    // The label field is 12 bytes wide, counted in code page 949: four syllables take 8, and 4
    // spaces fill the rest.
    EXPECT_EQ(text_at(reg->reply, 134, 146), label_wire + "    ");
    // The UTF-8 bytes of the same name are somebody else.
    EXPECT_EQ(register_token(server->port(), "한글", code_wire)->result(), kRefused);
    std::string shown = run_otpd({"show", "--db", db, "한글"}).out;
    EXPECT_NE(shown.find("label:      \"한글라벨\""), std::string::npos) << shown;
    EXPECT_TRUE(read_user(db, "한글")->registered);

    // What code page 949 cannot hold, or what no longer fits once written in it, is refused
    // at enrollment with the reason.
    struct Case {
        // The arguments after "enroll --db <db>". Widths count encoded bytes, not characters: 17
        // syllables make 34 bytes against the 32 a name may have, and six syllables with one digit
        // make a 13-byte label against 12.
        std::vector<std::string> args;
        const char* reason;
    } cases[] = {
        {{"josé", kCode}, "which has no 'é'"},
        {{"alice", "naïve-code"}, "which has no 'ï'"},
        {{"alice", kCode, "--label", "Ünïcode"}, "which has no 'Ü'"},
        {{"가나다라마바사아자차카타파하가나다", kCode}, "is 34 bytes in code page 949"},
        {{"alice", "한글한글한글"}, "AUTHCODE is 12 bytes in code page 949"},
        {{"alice", kCode, "--label", "한글한글라벨1"}, "the label is 13 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        std::vector<std::string> args = {"enroll", "--db", db};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CommandResult r = run_otpd(args);
        // Exit code 2 marks unusable arguments; enrolling an existing user without --replace gives
        // 1.
        EXPECT_EQ(r.exit_code, 2);
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

TEST_F(OtpdTest, UnknownUserAndWrongCodeAreRefusedAlike) {
    enroll("alice", kCode);
    auto server = serve();
    // Three of these rows are failures for alice. Five in a row would lock her and make the final
    // registration fail, so take care when adding rows for her.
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
        // Even for empty fields the fixed part of the reply is complete.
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

    // Without --replace an existing user is an error, and the test goes on to replace the same
    // row.
    ASSERT_EQ(run_otpd({"enroll", "--db", db, "alice", "Second2468"}).exit_code, 1);
    enroll("alice", "Second2468", {"--replace"});
    auto row = read_user(db, "alice");
    EXPECT_FALSE(row->registered);
    EXPECT_NE(row->seed, old_seed);

    // The old code had been used, yet it now counts as plainly wrong and not as used: the replaced
    // row no longer knows it.
    EXPECT_EQ(register_token(server->port(), "alice", kCode)->result(), kRefused);
    auto reg = register_token(server->port(), "alice", "Second2468");
    ASSERT_TRUE(reg);
    EXPECT_EQ(reg->result(), "PB0000");
    // The row was read before this registration, so the seed is made at enrolment and registration
    // only delivers it.
    EXPECT_EQ(text_at(reg->reply, 94, 134), hex_upper(row->seed));
}

// Each group's prime must be the published one (or, for the test-only 512-bit group, a safe
// prime), and a token must be able to register over it.
struct GroupCase {
    const char* name;
    // Null when there is no published prime to compare with; the test then checks that the prime
    // is a safe one.
    BIGNUM* (*published)(BIGNUM*);
    int bits;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// GroupCase. Without it a failure would print the raw bytes of the struct.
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
    // The public value is padded to the length of the prime. Its plain big-endian form would now
    // and then be a byte shorter.
    EXPECT_EQ(reg->params.gy.size(), p.size());
    BIGNUM* offered = BN_bin2bn(p.data(), static_cast<int>(p.size()), nullptr);
    ASSERT_NE(offered, nullptr);
    EXPECT_EQ(BN_num_bits(offered), group.bits);
    if (group.published != nullptr) {
        // Given null, the OpenSSL function allocates a new number, which the caller must free.
        BIGNUM* expected = group.published(nullptr);
        EXPECT_EQ(BN_cmp(offered, expected), 0);
        BN_free(expected);
    } else {
        BN_CTX* ctx = BN_CTX_new();
        BIGNUM* q = BN_new();
        // Since p is odd, the shift gives q = (p - 1) / 2, as 23 gives 11. A safe prime needs both
        // to be prime.
        BN_rshift1(q, offered);
        // The check returns 1 for a prime, 0 for a composite and -1 on error, so only 1 will do.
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
    // The list is empty so that no group option is passed and the server has to choose.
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
    // The builder keeps only references to pushed numbers until this call, so p and g must live at
    // least this long.
    OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
    EVP_PKEY* pkey = nullptr;
    // Only the domain parameters are imported, with no key. The prime is not tested here, which
    // lets the caller write a file with a composite modulus.
    bool ok = ctx != nullptr && EVP_PKEY_fromdata_init(ctx) == 1 &&
              EVP_PKEY_fromdata(ctx, &pkey, EVP_PKEY_KEY_PARAMETERS, params) == 1;
    BIO* out = ok ? BIO_new_file(path.c_str(), "w") : nullptr;
    // A failed step leaves `out` null and the result false. The free functions below accept null,
    // so one clean-up serves every path.
    ok = out != nullptr && PEM_write_bio_Parameters(out, pkey) == 1;
    // Also flushes and closes the file, so the server finds it complete.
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
    // Copied out now, because p is multiplied further down.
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
    // The weak-group flag is given here too: it permits a small prime but not a modulus that isn't
    // prime.
    ServerProcess refused({"--db", db, "--dh-params", bad, "--allow-weak-group"},
                          dir.file("refused.log"));
    EXPECT_FALSE(refused.started());
    // The process had already ended by itself, and its own exit code is what comes back.
    EXPECT_EQ(refused.stop(SIGTERM), 1);
    EXPECT_NE(read_file(dir.file("refused.log")).find("not prime"), std::string::npos);
}

// Runs each BackendTest case of this file once per store, with the store's name in the test name.
INSTANTIATE_TEST_SUITE_P(Stores, BackendTest,
                         ::testing::Values(Backend::sqlite, Backend::postgresql), backend_name);

} // namespace
} // namespace otpd_test
