/*
 * Prepares the parts of an enrolment: a random code, a text field as it goes on the wire, and
 * default token information. A field is converted to code page 949 first and the other rules are
 * applied to the converted bytes; the original text is searched only when conversion fails, to
 * name the character at fault.
 */
#include "protocol/enrolment.h"

#include "protocol/cp949.h"
#include "protocol/text.h"

#include <openssl/rand.h>

namespace otpd {

namespace {

// No 0/O or 1/I, so a code read aloud or off paper survives; 32 symbols keep the draw uniform.
constexpr char kCodeAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";

// The first character code page 949 cannot hold, quoted, or a note that the text is no UTF-8.
std::string first_unwritable(const std::string& text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // Takes one byte plus the continuation bytes (10xxxxxx) after it, so a three-byte Hangul
        // syllable is tried whole.
        std::size_t end = i + 1;
        while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) {
            ++end;
        }
        std::string character = text.substr(i, end - i);
        if (!utf8_to_cp949(character)) {
            bool lead = static_cast<unsigned char>(character[0]) >= 0xC0;
            return lead ? "'" + character + "'" : "such bytes (the text is not UTF-8)";
        }
        i = end;
    }
    return "such text";
}

} // namespace

bool make_auth_code(kestro::Secret& out) {
    kestro::SecretBytes<kMadeCodeLength> random;
    if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) {
        return false;
    }
    out.text().assign(kMadeCodeLength, ' ');
    for (std::size_t i = 0; i < kMadeCodeLength; ++i) {
        // Each symbol comes from exactly 8 of the 256 byte values: 0, 32, 64 and so on to 224 all
        // give A.
        out.text()[i] = kCodeAlphabet[random[i] % 32];
    }
    return true;
}

std::optional<kestro::Secret> wire_field(const char* what, const std::string& text,
                                         std::size_t width, bool space_filled, std::string& error) {
    kestro::Secret wire;
    if (!utf8_to_cp949(text, wire)) {
        error = std::string(what) + " cannot be sent: the token sends it in code page 949, " +
                "which has no " + first_unwritable(text);
        return std::nullopt;
    }
    const std::string& bytes = wire.text();
    // A Hangul syllable is two bytes here, so a 12-byte label holds six.
    if (bytes.size() > width) {
        error = std::string(what) + " is " + std::to_string(bytes.size()) +
                " bytes in code page 949; its field holds " + std::to_string(width);
        return std::nullopt;
    }
    if (has_control_bytes(bytes)) {
        error = std::string(what) + " must not hold control characters";
        return std::nullopt;
    }
    // Once the field is padded with spaces, a trailing space of its own could not be told from the
    // padding.
    if (space_filled && (bytes.empty() || bytes.back() == ' ')) {
        error = std::string(what) + " must not be empty or end with a space";
        return std::nullopt;
    }
    return wire;
}

EnvInfoFields default_env_info_fields(std::string label) {
    return EnvInfoFields{std::move(label), 30, 6, 0, today_yyyymmdd()};
}

} // namespace otpd
