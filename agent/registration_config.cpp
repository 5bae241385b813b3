// Locating and reading the registration configuration.
#include "kestro/agent/registration_config.h"

#include <vector>

#include "kestro/platform/codepage.h"
#include "kestro/platform/ini.h"
#include "kestro/platform/paths.h"

namespace kestro::agent {
namespace {

// Lower-cases the ANSI path through UTF-16, so that the trail byte of a double-byte character
// (which may look like an ASCII capital) is never touched.
std::string LowerCasePath(const std::string& path) {
    std::u16string wide = platform::AnsiToWide(path);
    // Only A to Z change, for example 'Q' (0x51) to 'q' (0x71); accented and other non-ASCII
    // capitals keep their case.
    for (char16_t& c : wide)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    std::vector<char> ansi;
    const std::size_t n = platform::WideToAnsi(wide.c_str(), ansi);
    return std::string(ansi.data(), n);
}

constexpr std::size_t kHostBufferSize = 260;

} // namespace

// Everything up to and including the last separator is kept: with '/' as the separator,
// /opt/app/host gives /opt/app/ followed by kConfigurationFileName. The name is appended after the
// lower-casing, so it keeps its own spelling. A path without a separator gives an empty result,
// which both readers below accept.
std::string ConfigurationPathFor(const std::string& hostExecutable) {
    const std::string path =
        platform::kFileNamesIgnoreCase ? LowerCasePath(hostExecutable) : hostExecutable;
    const std::size_t cut = path.rfind(platform::PathSeparator());
    if (cut == std::string::npos)
        return {};
    return path.substr(0, cut + 1) + kConfigurationFileName;
}

platform::ConfigurationChoice RegistrationConfiguration(const std::string& hostExecutable) {
    const std::string beside = ConfigurationPathFor(hostExecutable);
    return platform::ChooseConfiguration(
        platform::RegistrationConfigurationPlaces(kConfigurationFileName, beside),
        {beside, "beside the executable"});
}

ServerAddress ReadServerAddress(const std::string& path) {
    ServerAddress address;
    if (path.empty()) {
        address.host = "0.0.0.0";
        return address;
    }
    char host[kHostBufferSize] = {};
    const std::size_t n =
        platform::ReadProfileString("OTPServer", "IP", "0.0.0.0", host, sizeof host, path.c_str());
    address.host.assign(host, n);
    address.port =
        static_cast<std::uint16_t>(platform::ReadProfileInt("OTPServer", "Port", 0, path.c_str()));
    return address;
}

RegistrationLimits ReadRegistrationLimits(const std::string& path) {
    RegistrationLimits limits;
    if (path.empty())
        return limits;
    const unsigned timeout = platform::ReadProfileInt(
        "OTPServer", "Timeout", static_cast<int>(kDefaultTimeoutSeconds), path.c_str());
    // The cap works in one direction: an entry above kMaxTimeoutSeconds becomes that maximum,
    // while a small one, even 0, passes unchanged.
    limits.timeoutSeconds = timeout > kMaxTimeoutSeconds ? kMaxTimeoutSeconds : timeout;
    const unsigned bits = platform::ReadProfileInt(
        "OTPServer", "MinPrimeBits", static_cast<int>(kDefaultMinPrimeBits), path.c_str());
    // The file can raise this floor but not lower it. At the default, RunRegistrationExchange
    // skips its PrimeBits check, so a smaller entry acts like none.
    limits.minPrimeBits = bits < kDefaultMinPrimeBits ? kDefaultMinPrimeBits : bits;
    return limits;
}

} // namespace kestro::agent
