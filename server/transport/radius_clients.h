// The RADIUS clients file: who may ask, with which shared secret. One client a line,
// `ADDRESS[/PREFIXLEN] SECRET [name=NAME] [require_message_authenticator=no]`, `#` starting a
// comment. Held in an owner-only file, as the API token is, since every secret in it lets its
// holder forge answers to the network's gear.
#pragma once

#include <kestro/common/secret.h>

#include <boost/asio/ip/address.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace otpd {

struct RadiusClient {
    boost::asio::ip::address network; // IPv4 ones as IPv4, never IPv4-mapped
    int prefix = 0;
    kestro::Secret secret;
    std::string name; // the address as written when the line names none
    // Old gear sends none (pam_radius_auth 2.0); without it a request's authenticity rests on
    // the MD5 of the Response Authenticator alone, which BlastRADIUS forges.
    bool require_message_authenticator = true;
};

class RadiusClients {
  public:
    // Secrets shorter than this are refused unless `allow_short`: a captured packet lets
    // anyone guess its secret offline, as fast as MD5 goes.
    static constexpr std::size_t kMinSecret = 16;

    // The file at `path`, which must be a regular file of ours that nobody else may read or
    // write; nothing, saying which line is wrong and why, else.
    static std::optional<RadiusClients> load(const std::string& path, bool allow_short,
                                             std::string& error);

    // The client whose network holds `peer` (the longest prefix wins), or none.
    const RadiusClient* match(const boost::asio::ip::address& peer) const;

    const std::vector<RadiusClient>& clients() const { return clients_; }

  private:
    std::vector<RadiusClient> clients_;
};

} // namespace otpd
