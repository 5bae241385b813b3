/*
 * Loads a table of RADIUS clients from a text file and finds the entry that governs a peer's
 * address. Loading checks the file's owner and mode, reads it whole into one buffer, and cuts that
 * into lines and words that are views into it; each line with words makes one entry, and the first
 * bad line gives up the whole table. Lookup scans the entries for the longest matching prefix.
 * Both sides turn IPv4-mapped addresses into IPv4, so that a peer and a network compare in the
 * same form.
 */
#include "transport/radius_clients.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace otpd {

namespace {

namespace ip = boost::asio::ip;

// The file is small; a larger one is a mistake (a log given for the clients file).
constexpr std::size_t kMaxFile = 1 << 20;

ip::address plain(ip::address address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    }
    return address;
}

// The address's bytes, IPv4 or IPv6, for comparing prefixes.
std::vector<unsigned char> bytes_of(const ip::address& address) {
    if (address.is_v4()) {
        auto b = address.to_v4().to_bytes();
        return {b.begin(), b.end()};
    }
    auto b = address.to_v6().to_bytes();
    return {b.begin(), b.end()};
}

// Compares the first `prefix` bits, a byte at a time. The index is not checked against the
// address's length: it relies on the range parse_network() enforces, 32 bits for IPv4 and 128 for
// IPv6. A /0 compares nothing and matches every peer of its family.
bool within(const RadiusClient& client, const ip::address& peer) {
    if (client.network.is_v4() != peer.is_v4()) {
        return false;
    }
    auto a = bytes_of(client.network);
    auto b = bytes_of(peer);
    int bits = client.prefix;
    for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
        unsigned mask = bits >= 8 ? 0xffu : (0xffu << (8 - bits)) & 0xffu;
        if ((a[i] & mask) != (b[i] & mask)) {
            return false;
        }
    }
    return true;
}

bool read_file(const std::string& path, kestro::Secret& text, std::string& error) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) {
        error = "cannot open the RADIUS clients file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    // Asked of the open descriptor, not the path, so the answers are about the very file read
    // below even if the path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = "the RADIUS clients file " + path + " is not a regular file";
        return false;
    }
    // 077 covers every group and other bit: 0600 and 0400 pass, 0640 does not.
    if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        ::close(fd);
        error = "the RADIUS clients file " + path +
                " holds shared secrets: it must be ours and readable by nobody else (chmod 600)";
        return false;
    }
    if (static_cast<std::size_t>(st.st_size) > kMaxFile) {
        ::close(fd);
        error = "the RADIUS clients file " + path + " is over 1 MiB";
        return false;
    }
    text.text().resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    // One read() may return less than was asked for. A file that shrank since fstat() ends the
    // loop early, and the last resize drops the unfilled tail.
    while (got < text.text().size()) {
        ssize_t n = ::read(fd, text.text().data() + got, text.text().size() - got);
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    text.text().resize(got);
    return true;
}

// The words of a line, split on blanks, up to a `#`.
std::vector<std::string_view> words_of(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && (line[at] == ' ' || line[at] == '\t' || line[at] == '\r')) {
            ++at;
        }
        // A `#` counts only where a word would start: `ab#c` stays one word, so a secret may
        // contain one but not begin with one.
        if (at >= line.size() || line[at] == '#') {
            break;
        }
        std::size_t end = at;
        while (end < line.size() && line[end] != ' ' && line[end] != '\t' && line[end] != '\r') {
            ++end;
        }
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

bool parse_network(std::string_view word, RadiusClient& client) {
    std::string_view address = word;
    std::optional<int> prefix;
    if (auto slash = word.find('/'); slash != std::string_view::npos) {
        address = word.substr(0, slash);
        std::string_view digits = word.substr(slash + 1);
        int value = -1;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        // The check on `end` refuses trailing characters, as in "24x". A negative number parses
        // here and is refused by the range check at the end.
        if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty()) {
            return false;
        }
        prefix = value;
    }
    boost::system::error_code ec;
    auto parsed = ip::make_address(std::string(address), ec);
    if (ec) {
        return false;
    }
    // An IPv4-mapped network is the IPv4 one (its prefix less the 96 bits before it).
    bool mapped = parsed.is_v6() && parsed.to_v6().is_v4_mapped();
    client.network = plain(parsed);
    int max = client.network.is_v4() ? 32 : 128;
    client.prefix = prefix.value_or(mapped ? 128 : max);
    if (mapped) {
        if (client.prefix < 96 || client.prefix > 128) {
            return false;
        }
        client.prefix -= 96;
    }
    return client.prefix >= 0 && client.prefix <= max;
}

} // namespace

std::optional<RadiusClients> RadiusClients::load(const std::string& path, bool allow_short,
                                                 std::string& error) {
    kestro::Secret text;
    if (!read_file(path, text, error)) {
        return std::nullopt;
    }
    RadiusClients table;
    std::string_view rest = text.text();
    // Counts blank and comment lines too, so that the number in an error is the one an editor
    // shows.
    for (int number = 1; !rest.empty(); ++number) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        auto words = words_of(line);
        if (words.empty()) {
            continue;
        }
        const std::string where = path + " line " + std::to_string(number);
        RadiusClient client;
        if (!parse_network(words[0], client)) {
            error = where + ": " + std::string(words[0]) +
                    " is not an IPv4 or IPv6 address with an optional /PREFIXLEN";
            return std::nullopt;
        }
        if (words.size() < 2) {
            error = where + ": the client's shared secret is missing after its address";
            return std::nullopt;
        }
        client.secret = kestro::Secret(words[1]);
        if (client.secret.text().size() < kMinSecret && !allow_short) {
            error = where + ": the shared secret is shorter than 16 bytes; give a longer one "
                            "(or --allow-short-secret for old gear that cannot take one)";
            return std::nullopt;
        }
        client.name = std::string(words[0]);
        for (std::size_t i = 2; i < words.size(); ++i) {
            std::string_view option = words[i];
            // A bare `name=` fails the size test and ends up as an unknown option.
            if (option.rfind("name=", 0) == 0 && option.size() > 5) {
                client.name = std::string(option.substr(5));
            } else if (option == "require_message_authenticator=no") {
                client.require_message_authenticator = false;
            } else if (option == "require_message_authenticator=yes") {
                client.require_message_authenticator = true;
            } else {
                error = where + ": unknown option " + std::string(option) +
                        " (name=NAME or require_message_authenticator=no)";
                return std::nullopt;
            }
        }
        table.clients_.push_back(std::move(client));
    }
    return table;
}

const RadiusClient* RadiusClients::match(const ip::address& peer) const {
    const ip::address address = plain(peer);
    const RadiusClient* best = nullptr;
    for (const RadiusClient& client : clients_) {
        // The comparison is strict, so of two entries with equal prefixes the earlier line wins.
        // The result points into `clients_` and is valid only as long as this table.
        if (within(client, address) && (!best || client.prefix > best->prefix)) {
            best = &client;
        }
    }
    return best;
}

} // namespace otpd
