// RegisterOTP's body: find the OTP server, connect, run the exchange, release everything.
#include "kestro/agent/registration.h"

#include <cstring>

#include "kestro/agent/registration_config.h"
#include "kestro/agent/registration_exchange.h"
#include "kestro/agent/secure_wipe.h"
#include "kestro/platform/clock.h"
#include "kestro/platform/net.h"
#include "kestro/platform/paths.h"

namespace kestro::agent {
namespace {

// Holds the network layer and the socket for the length of one registration.
class Connection {
  public:
    Connection() = default;
    ~Connection() {
        platform::CloseSocket(socket_);
        if (started_)
            platform::StopNetwork();
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    bool Start() {
        platform::NetworkVersion granted{};
        started_ = platform::StartNetwork({2, 2}, granted);
        return started_;
    }
    // milliseconds limits the connect and then each send and receive (0: no limit).
    bool Open(std::uint32_t address, std::uint16_t port, unsigned milliseconds) {
        socket_ = platform::OpenStreamSocket();
        return socket_ != platform::kNoSocket &&
               platform::ConnectSocket(socket_, address, port, milliseconds) &&
               (milliseconds == 0 || platform::SetTransferTimeLimit(socket_, milliseconds));
    }
    platform::SocketHandle Socket() const { return socket_; }

  private:
    bool started_ = false;
    platform::SocketHandle socket_ = platform::kNoSocket;
};

// Wipes the request (it carries the authorization code) however the call ends.
struct RequestBuffer {
    unsigned char bytes[kRequestSize];
    ~RequestBuffer() { SecureWipe(bytes, sizeof bytes); }
};

} // namespace

RegistrationOutcome RunRegistration(const char* idAnsi, const char* authAnsi) {
    const std::string hostExecutable = platform::HostExecutablePath();
    const std::string besidePath = ConfigurationPathFor(hostExecutable);
    if (!besidePath.empty())
        platform::RemoveVirtualizedCopy(besidePath);
    const std::string configPath = RegistrationConfiguration(hostExecutable).place.path;
    const ServerAddress server = ReadServerAddress(configPath);
    const RegistrationLimits limits = ReadRegistrationLimits(configPath);
    const unsigned milliseconds = limits.timeoutSeconds * 1000;

    const std::string_view id(idAnsi ? idAnsi : "");
    const std::string_view authCode(authAnsi ? authAnsi : "");
    if (id.size() > kRequestIdSize)
        return MakeOutcome(kIdTooLong);
    if (authCode.size() > kRequestAuthSize)
        return MakeOutcome(kAuthCodeTooLong);
    RequestBuffer request;
    BuildRegistrationRequest(id, authCode, platform::LocalTimeNow(), request.bytes);

    Connection connection;
    if (!connection.Start())
        return MakeOutcome(kNetworkStartFailed);
    std::uint32_t address = 0;
    if (!platform::ResolveIPv4(server.host.c_str(), address))
        return MakeOutcome(kServerUnresolved);
    // 0.0.0.0 (the default, "no server configured") names no peer on Windows; elsewhere a
    // connect to it would reach this machine instead, so it is refused the same way everywhere.
    // A connection not made within the limit fails as one refused does.
    if (address == 0 || !connection.Open(address, server.port, milliseconds))
        return MakeOutcome(kConnectFailed);

    // Past the limit a frame fails as a broken connection does: QMT102 for frame 1 or frame 4.
    SocketStream stream(connection.Socket(), milliseconds);
    return RunRegistrationExchange(stream, request.bytes, limits.minPrimeBits);
}

} // namespace kestro::agent
