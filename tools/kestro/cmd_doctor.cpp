// kestro doctor: what state the token and its surroundings are in, and what to do about it.
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "commands.h"
#include "kestro/agent/identifiers.h"
#include "kestro/nettime/query_network_time.h"
#include "kestro/nettime/time_server_client.h"
#include "kestro/platform/activation.h"
#include "kestro/platform/ini.h"
#include "kestro/platform/paths.h"
#include "kestro/platform/registry.h"
#include "text.h"
#include "token_object.h"
#include "token_state.h"

namespace kestro::cli {

namespace {

constexpr const char kHelp[] =
    "usage: kestro doctor [--no-network] [--json]\n"
    "\n"
    "Reports the state of the token store (empty, registered, protected, re-registered; only\n"
    "which values are present is read, never what they hold), whether the agent's class and\n"
    "type library are registered, which KestroConfiguration.ini each method reads and what it\n"
    "says, and how far the local clock is from the configured time server: a passcode is\n"
    "wrong when the clock is off by more than the token's time step. --no-network skips the\n"
    "time server.\n";

std::string ClassString(const std::string& key, const char* name = nullptr) {
    platform::RegistryKey handle = nullptr;
    if (platform::RegistryOpen(platform::RegistryRootKey(platform::RegistryRoot::ClassesRoot),
                               key.c_str(), &handle) != platform::kErrorSuccess)
        return {};
    char data[4096];
    std::uint32_t size = sizeof data - 1;
    std::uint32_t type = 0;
    long rc = platform::RegistryQueryValue(handle, name, &type,
                                           reinterpret_cast<unsigned char*>(data), &size);
    platform::RegistryClose(handle);
    if (rc != platform::kErrorSuccess || type != platform::kRegSz)
        return {};
    data[size] = 0;
    return data;
}

struct IniFile {
    std::string path;
    bool exists = false;
};

IniFile IniIn(const std::string& directory) {
    IniFile ini;
    ini.path = (std::filesystem::path(directory) / nettime::kConfigurationFileName).string();
    std::error_code error;
    ini.exists = std::filesystem::is_regular_file(ini.path, error);
    return ini;
}

std::string ReadIni(const IniFile& ini, const char* section, const char* key, const char* def) {
    char buffer[256];
    platform::ReadProfileString(section, key, def, buffer, sizeof buffer, ini.path.c_str());
    return buffer;
}

// The token's time step from its information text, or 0.
int TokenTimeStep() {
    TokenObject token;
    std::string error;
    if (FAILED(token.Activate(error)))
        return 0;
    std::vector<VARIANT> none;
    VARIANT result;
    if (FAILED(token.Call(u"GetEnvInfo", none, result, error)) || result.vt != VT_BSTR)
        return 0;
    std::string info = BstrToUtf8(result.bstrVal);
    VariantClear(&result);
    std::size_t first = info.find("___");
    if (first == std::string::npos)
        return 0;
    return std::atoi(info.c_str() + first + 3);
}

} // namespace

int RunDoctor(int argc, char** argv) {
    ParsedOptions options;
    if (int rc = PrepareCommand(argc, argv, {{"no-network", false}}, 0, kHelp, options); rc >= 0)
        return rc;
    Report report(options.Has("json"));
    std::vector<std::string> todo;

    // The token store.
    StoreState state = ReadStoreState();
    report.Field("store", state.Name());
    report.Line("token store:      " + state.Name() + " (SharedKey " +
                (state.sharedKey ? "present" : "absent") + ", EnvInfo " +
                (state.envInfo ? "present" : "absent") + ", VMData " +
                (state.vmData ? "present" : "absent") + ")");
    if (!state.Hint().empty())
        todo.push_back(state.Hint());

    // The class and the type library.
    CLSID clsid;
    bool classRegistered = SUCCEEDED(platform::ClassIdFromProgId(kTokenProgId, clsid));
    const std::string classKey = std::string("CLSID\\") + agent::kClsidText;
    const std::string library = ClassString(classKey + "\\InprocServer32");
    std::error_code error;
    const bool libraryThere = !library.empty() && std::filesystem::exists(library, error);
    const std::string typeLib =
        ClassString(std::string("TypeLib\\") + agent::kLibidText + "\\1.0\\0\\linux64");
    report.Flag("classRegistered", classRegistered && libraryThere);
    report.Field("library", library);
    report.Flag("typeLibraryRegistered", !typeLib.empty());
    if (!classRegistered || library.empty()) {
        report.Line(std::string("class:            ") + kTokenProgId + " is not registered");
        todo.push_back("register the agent: kestro regsvr");
    } else {
        report.Line(std::string("class:            ") + kTokenProgId + " -> " + agent::kClsidText +
                    " -> " + library + " (" +
                    ClassString(classKey + "\\InprocServer32", "ThreadingModel") + ")" +
                    (libraryThere ? "" : " MISSING"));
        if (!libraryThere)
            todo.push_back("the registered library is gone: run kestro regsvr PATH");
    }
    report.Line("type library:     KESTROAGENTLib 1.0 " +
                (typeLib.empty() ? std::string("not registered (calls by name fail)")
                                 : "registered at " + typeLib));

    // The configuration files: RegisterOTP reads the one beside the host program, the time
    // methods the one in the current directory.
    IniFile hostIni =
        IniIn(std::filesystem::path(platform::HostExecutablePath()).parent_path().string());
    const std::string ip = ReadIni(hostIni, "OTPServer", "IP", "0.0.0.0");
    const std::string port = std::to_string(
        static_cast<int>(platform::ReadProfileInt("OTPServer", "Port", 0, hostIni.path.c_str())));
    report.Field("registrationConfig", hostIni.path);
    report.Field("otpServer", ip + ":" + port);
    report.Line("RegisterOTP reads " + hostIni.path + (hostIni.exists ? "" : " (missing)") +
                ": [OTPServer] IP=" + ip + " Port=" + port);
    if (ip == "0.0.0.0" || port == "0")
        todo.push_back("to register, put [OTPServer] IP= and Port= into " + hostIni.path);

    IniFile timeIni = IniIn(platform::CurrentDirectory());
    const std::string server = ReadIni(timeIni, "Environment", "NTPServer", "");
    const std::string timeServer = server.empty() ? nettime::kDefaultTimeServer : server;
    report.Field("timeConfig", timeIni.path);
    report.Field("timeServer", timeServer);
    report.Line("GetNtpTime reads  " + timeIni.path + (timeIni.exists ? "" : " (missing)") +
                ": [Environment] NTPServer=" + timeServer +
                (server.empty() ? " (the built-in default)" : ""));

    // The clock against the time server.
    if (options.Has("no-network")) {
        report.Line("clock:            not checked (--no-network)");
    } else {
        nettime::TimeReply reply;
        if (nettime::TimeServerClient().Query(timeServer.c_str(), reply)) {
            const int step = TokenTimeStep();
            char text[96];
            std::snprintf(text, sizeof text, "%+.3f s", reply.offset);
            report.Number("clockOffset", reply.offset);
            std::string verdict;
            if (step > 0) {
                bool off = std::fabs(reply.offset) > step;
                verdict = off ? " - more than the time step of " + std::to_string(step) +
                                    " s: passcodes will be refused"
                              : " (time step " + std::to_string(step) + " s: fine)";
                if (off)
                    todo.push_back("set the computer's clock right (it is " + std::string(text) +
                                   " off " + timeServer + ")");
            }
            report.Line("clock:            " + std::string(text) + " from " + timeServer + verdict);
        } else {
            report.Line("clock:            " + timeServer + " did not answer");
        }
    }

    for (const auto& item : todo)
        report.Line("next: " + item);
    report.Value("next", todo);
    if (todo.empty())
        report.Line("the token is ready");
    return report.Succeed();
}

} // namespace kestro::cli
