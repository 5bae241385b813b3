// kestro doctor: what state the token and its surroundings are in, and what to do about it.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "commands.h"
#include "config_check.h"
#include "kestro/agent/identifiers.h"
#include "kestro/agent/registration_config.h"
#include "kestro/nettime/query_network_time.h"
#include "kestro/nettime/time_server_client.h"
#include "kestro/platform/activation.h"
#include "kestro/platform/config_places.h"
#include "kestro/platform/ini.h"
#include "kestro/platform/paths.h"
#include "kestro/platform/registry.h"
#include "kestro/platform/store_fault.h"
#include "protection_key.h"
#include "store_advice.h"
#include "store_checks.h"
#include "text.h"
#include "token_object.h"
#include "token_state.h"

namespace kestro::cli {

namespace {

constexpr const char kHelp[] =
    "usage: kestro doctor [--no-network] [--json]\n"
    "\n"
    "Reports the state of the token store (empty, registered, protected, re-registered; only\n"
    "which values are present is read, never what they hold) and of its files and folder (a\n"
    "folder you cannot write or make is a problem), whether the agent's class and\n"
    "type library are registered, which KestroConfiguration.ini each method reads, where it\n"
    "was found and what it says (a file without the section, or a line whose value does not\n"
    "parse as written or a key the token does not read, is reported by its line), whether the\n"
    "server's address is numeric or in /etc/hosts (DNS is not asked), and how far the local\n"
    "clock is from the configured time server: a passcode is wrong when the clock is off by more\n"
    "than the token's time step. --no-network skips the time server and looks no name up.\n"
    "Exits 1 when it reports a problem.\n";

// Where names resolve without asking DNS.
constexpr const char kHostsFile[] = "/etc/hosts";

// Reads one string value from the class registry. A null name asks for the key's default value. A
// missing key, a failed query and a value that is not a string all give an empty string, so
// callers read empty as "not registered".
std::string ClassString(const std::string& key, const char* name = nullptr) {
    platform::RegistryKey handle = nullptr;
    if (platform::RegistryOpen(platform::RegistryRootKey(platform::RegistryRoot::ClassesRoot),
                               key.c_str(), &handle) != platform::kErrorSuccess)
        return {};
    char data[4096];
    // One byte of the buffer is held back for the terminator set below: a value of 4095 bytes puts
    // it at data[4095], the last element.
    std::uint32_t size = sizeof data - 1;
    std::uint32_t type = 0;
    long rc = platform::RegistryQueryValue(handle, name, &type,
                                           reinterpret_cast<unsigned char*>(data), &size);
    // Closed before rc is looked at, so the failing path gives the handle back too.
    platform::RegistryClose(handle);
    if (rc != platform::kErrorSuccess || type != platform::kRegSz)
        return {};
    data[size] = 0;
    // The conversion stops at the first null byte, so a terminator counted in size does not end up
    // in the string.
    return data;
}

// "PATH (from ORIGIN)", or "PATH (missing)".
std::string ConfigWhere(const platform::ConfigurationChoice& ini) {
    return ini.place.path + (ini.exists ? " (from " + ini.place.origin + ")" : " (missing)");
}

std::string ReadIni(const platform::ConfigurationChoice& ini, const char* section, const char* key,
                    const char* def) {
    char buffer[256];
    platform::ReadProfileString(section, key, def, buffer, sizeof buffer, ini.place.path.c_str());
    return buffer;
}

// Where the file came from, and every line of it that the token cannot use; each problem is
// also a problem, with what to do about it. A missing section is a problem only where the token
// cannot work without it (sectionNeeded): the time server has a built-in default.
void ReportConfiguration(Report& report, const std::string& key,
                         const platform::ConfigurationChoice& ini, const char* section,
                         bool sectionNeeded, const std::vector<ExpectedValue>& expected,
                         std::vector<std::string>& faults) {
    // key is the prefix of the JSON names: "registrationConfig" gives registrationConfigFrom and
    // registrationConfigProblems.
    report.Field(key + "From", ini.exists ? ini.place.origin : std::string("missing"));
    Report::Json problems = Report::Json::array();
    // A missing file leaves the problem list empty and adds no fault here. For the registration
    // file, RunDoctor notices it by the default address and port instead.
    if (ini.exists) {
        for (const auto& problem : CheckConfiguration(ini.place.path, section, expected)) {
            const std::string text = DescribeProblem(ini.place.path, problem);
            const bool wholeFile = problem.line == 0;
            if (wholeFile && !sectionNeeded) {
                report.Line("  note:    " + text);
            } else {
                report.Line("  problem: " + text + ": " + problem.fix);
                // The screen shows the problem and then its fix. The fault list turns this round,
                // fix first, because its entries end up in the closing message that says what to
                // do.
                faults.push_back(problem.fix + " (" + text + ")");
            }
            // JSON receives the notes as well, so a length above zero does not by itself mean that
            // doctor fails.
            problems.push_back({{"line", problem.line}, {"problem", problem.text}});
        }
    }
    report.Value(key + "Problems", std::move(problems));
}

// The token's time step from its information text, or 0.
int TokenTimeStep() {
    // Activates the token and asks it, as the other commands do. A failure on the way gives 0,
    // which RunDoctor takes as "step unknown" and then passes no verdict on the clock.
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
    // The step is the second field. In "Label___60___6___..." the text after the first separator
    // starts with "60", and atoi stops at the underscore, giving 60. Text that does not start with
    // a number gives 0.
    return std::atoi(info.c_str() + first + 3);
}

} // namespace

int RunDoctor(int argc, char** argv) {
    ParsedOptions options;
    // A result of 0 or more is an exit code and ends the command, 0 included; a negative one means
    // go on.
    if (int rc = PrepareCommand(argc, argv, {{"no-network", false}}, 0, kHelp, options); rc >= 0)
        return rc;
    Report report(options.Has("json"));
    std::vector<std::string> todo;
    // What makes the token unusable or unsafe, as opposed to a next step of its life.
    std::vector<std::string> problems;

    // The token store.
    platform::ClearStoreFault();
    // The order matters: the old fault is cleared, the store is read, and then the last fault is
    // asked for. That way a fault found here belongs to this read.
    StoreState state = ReadStoreState();
    if (StoreAdvice advice = AdviseOnLastStoreFault(); !advice.cause.empty()) {
        report.Field("store", "unreadable");
        report.Line("token store:      " + advice.cause);
        problems.push_back(advice.todo);
    } else {
        // The JSON field keeps the plain state name; the longer explanation of a re-registered
        // store is only for the printed line.
        report.Field("store", state.Name());
        // A seed beside a sealed record: a registration made after sealing (token_state.h).
        const std::string name = state.Reregistered()
                                     ? "re-registered: a new seed waits to be sealed; the sealed "
                                       "record is the old registration's, whose passcodes the "
                                       "server refuses"
                                     : state.Name();
        report.Line("token store:      " + name + " (SharedKey " +
                    (state.sharedKey ? "present" : "absent") + ", EnvInfo " +
                    (state.envInfo ? "present" : "absent") + ", VMData " +
                    (state.vmData ? "present" : "absent") + ")");
        if (!state.Hint().empty())
            todo.push_back(state.Hint());
    }
    // So far problems can hold only the store fault, so an empty list means the store was read.
    // This has to be taken before the next checks add entries of their own.
    const bool storeReadable = problems.empty();
    // A file check may return the same advice as the store fault above. It is added once, so that
    // the count in the closing message is right.
    for (const auto& problem : CheckStoreFiles(report))
        if (std::find(problems.begin(), problems.end(), problem) == problems.end())
            problems.push_back(problem);
    const platform::ProtectionKeyState key = platform::DescribeProtectionKey();
    report.Field("protectionKey", ProtectionKeyPlaceName(key.inUse));
    report.Line("protection key:   " + DescribeProtectionKeyState(key));
    // A key kept in a keyring but not in use is a next step, not a problem, and does not change
    // the exit code.
    if (key.inUse == platform::ProtectionKeyPlace::None && key.keptInSecretService)
        todo.push_back("the protection key is in a keyring this session cannot reach: run kestro "
                       "in your desktop session");

    // The class and the type library.
    CLSID clsid;
    // Only whether the ProgID resolves counts here; the registry paths below are built from the
    // agent's own class id text.
    bool classRegistered = SUCCEEDED(platform::ClassIdFromProgId(kTokenProgId, clsid));
    const std::string classKey = std::string("CLSID\\") + agent::kClsidText;
    // The default value of InprocServer32 is the path of the library that implements the class.
    const std::string library = ClassString(classKey + "\\InprocServer32");
    std::error_code error;
    // With the error_code argument, a path that cannot be examined counts as missing instead of
    // throwing out of the command.
    const bool libraryThere = !library.empty() && std::filesystem::exists(library, error);
    std::string unsafe;
    // An empty answer means the path was refused, and the reason is then in unsafe. It is asked
    // only for a file that exists; a missing one is reported further down.
    if (libraryThere && platform::TrustedLibraryPath(library, unsafe).empty()) {
        report.Line("  problem:        " + unsafe);
        problems.push_back(HintFor(E_ACCESSDENIED));
    }
    // The key is made of the library id, version 1.0, language 0 (neutral) and the platform name.
    const std::string typeLib =
        ClassString(std::string("TypeLib\\") + agent::kLibidText + "\\1.0\\0\\linux64");
    // True only when the ProgID resolves and the library file exists, so a class whose file has
    // gone is false in JSON.
    report.Flag("classRegistered", classRegistered && libraryThere);
    report.Field("library", library);
    report.Flag("typeLibraryRegistered", !typeLib.empty());
    // This case must come first: with an unreadable store the lookups come back empty, and the
    // next branch would send the user to regsvr for what is a store fault.
    if (!storeReadable) {
        report.Line("class:            not known (the class registry is in the store above)");
    } else if (!classRegistered || library.empty()) {
        report.Line(std::string("class:            ") + kTokenProgId +
                    " is not registered: run kestro regsvr");
        problems.push_back("register the agent: kestro regsvr");
    } else {
        report.Line(std::string("class:            ") + kTokenProgId + " -> " + agent::kClsidText +
                    " -> " + library + " (" +
                    ClassString(classKey + "\\InprocServer32", "ThreadingModel") + ")" +
                    (libraryThere ? "" : " MISSING"));
        // A registered library that has gone is a next step. By itself it leaves the exit code at
        // success.
        if (!libraryThere)
            todo.push_back("the registered library is gone: run kestro regsvr PATH");
    }
    report.Line("type library:     KESTROAGENTLib 1.0 " +
                (typeLib.empty() ? std::string("not registered (calls by name fail)")
                                 : "registered at " + typeLib));

    // The configuration files: RegisterOTP reads the first of its places that holds a file,
    // the time methods the one in the current directory first (ReportConfiguration).
    const std::string hostExecutable = platform::HostExecutablePath();
    platform::ConfigurationChoice hostIni = agent::RegistrationConfiguration(hostExecutable);
    const std::vector<platform::ConfigurationPlace> places =
        platform::RegistrationConfigurationPlaces(agent::kConfigurationFileName,
                                                  agent::ConfigurationPathFor(hostExecutable));
    // Without any file, the place a new one belongs is the first the token reads (the user's
    // own configuration folder), not the program's folder, which the user need not own.
    if (!hostIni.exists && !places.empty())
        hostIni.place = places.front();
    // Only the place named by KESTRO_CONFIG is held to exist, because the user chose it. The other
    // places may be empty, as the search simply moves on.
    for (const auto& place : places)
        if (place.origin == "KESTRO_CONFIG" && !platform::IsRegularFile(place.path)) {
            report.Line("  problem: KESTRO_CONFIG names " + place.path +
                        ", which is not a file: create it, or unset KESTRO_CONFIG");
            problems.push_back("create " + place.path + ", or unset KESTRO_CONFIG");
        }
    const std::string ip = ReadIni(hostIni, "OTPServer", "IP", "0.0.0.0");
    // A missing Port becomes "0", the text that the test for an unset server compares with below.
    const std::string port = std::to_string(static_cast<int>(
        platform::ReadProfileInt("OTPServer", "Port", 0, hostIni.place.path.c_str())));
    report.Field("registrationConfig", hostIni.place.path);
    report.Line("RegisterOTP reads " + ConfigWhere(hostIni) + ": [OTPServer] IP=" + ip +
                " Port=" + port);
    report.Field("otpServer", ip + ":" + port);
    // The section is required here, so a file without [OTPServer] adds a problem. The list names
    // each key the section may hold and the kind of value it must parse as.
    ReportConfiguration(report, "registrationConfig", hostIni, "OTPServer", true,
                        {{"IP", ValueKind::Host},
                         {"Port", ValueKind::Port},
                         {"Timeout", ValueKind::Number},
                         {"MinPrimeBits", ValueKind::Number}},
                        problems);
    const AddressCheck address = CheckServerAddress("IP", ip == "0.0.0.0" ? std::string() : ip,
                                                    kHostsFile, !options.Has("no-network"));
    if (address.problem) {
        report.Line("  problem: " + address.text + ": " + address.fix);
        problems.push_back(address.fix + " (" + address.text + ")");
    } else if (!address.text.empty()) {
        report.Line("  note:    " + address.text);
    }
    // An unset server is a next step, not a problem: a token that has yet to be registered is in a
    // normal state.
    if (ip == "0.0.0.0" || port == "0")
        todo.push_back("to register, put [OTPServer] IP= and Port= into " + hostIni.place.path);

    // The time file is searched for from the current directory, so this part of the report can
    // change with the folder doctor is started in.
    const std::string cwd = platform::CurrentDirectory();
    const platform::ConfigurationChoice timeIni = nettime::TimeConfiguration(cwd.c_str());
    const std::string server = ReadIni(timeIni, "Environment", "NTPServer", "");
    // The same name is shown, reported and queried below, so the clock is measured against the
    // server the report names.
    const std::string timeServer = server.empty() ? nettime::kDefaultTimeServer : server;
    report.Field("timeConfig", timeIni.place.path);
    report.Field("timeServer", timeServer);
    report.Line("GetNtpTime reads  " + ConfigWhere(timeIni) + ": [Environment] NTPServer=" +
                timeServer + (server.empty() ? " (the built-in default)" : ""));
    ReportConfiguration(report, "timeConfig", timeIni, "Environment", false,
                        {{"NTPServer", ValueKind::Host}}, problems);

    // The clock against the time server.
    if (options.Has("no-network")) {
        report.Line("clock:            not checked (--no-network)");
    } else {
        nettime::TimeReply reply;
        if (nettime::TimeServerClient().Query(timeServer.c_str(), reply)) {
            // Asked only once the server has answered, since the step serves only to judge the
            // offset.
            const int step = TokenTimeStep();
            // The offset is what our clock lacks; said of the computer's clock, ahead is +.
            const double ahead = -reply.offset;
            // snprintf cuts the text when a long server name does not fit. The offset stands first
            // and is kept.
            char text[160];
            // An offset of -2.5 makes ahead 2.5 and prints "+2.500 s (the computer's clock is
            // 2.500 s ahead of ...)". fabs drops the sign in the brackets because the words
            // already give the direction.
            std::snprintf(text, sizeof text, "%+.3f s (the computer's clock is %.3f s %s %s)",
                          ahead, std::fabs(ahead), ahead >= 0 ? "ahead of" : "behind",
                          timeServer.c_str());
            report.Number("clockOffset", ahead);
            std::string verdict;
            // With a step of 0 (unknown) the offset is still shown, but nothing is said about
            // passcodes and no problem is added.
            if (step > 0) {
                // The limit itself still passes: with a step of 60, an offset of 60.0 s is fine
                // and 60.001 s is off, in either direction.
                bool off = std::fabs(ahead) > step;
                verdict = off ? " - more than the time step of " + std::to_string(step) +
                                    " s: passcodes will be refused"
                              : " (time step " + std::to_string(step) + " s: fine)";
                if (off)
                    problems.push_back("set the computer's clock right: " + std::string(text));
            }
            report.Line("clock:            " + std::string(text) + verdict);
        } else {
            // A silent server is only reported. It enters neither list, so being offline does not
            // make doctor fail.
            report.Line("clock:            " + timeServer + " did not answer");
        }
    }

    // Printed before the problems are looked at, so the next steps appear in a failing run too.
    for (const auto& item : todo)
        report.Line("next: " + item);
    report.Value("next", todo);
    if (!problems.empty()) {
        std::string all;
        // Joins the fixes into one hint, separated by "; ", with nothing before the first.
        for (const auto& problem : problems)
            all += (all.empty() ? "" : "; ") + problem;
        return report.Fail(kExitMethodFailed,
                           std::to_string(problems.size()) + " problem" +
                               (problems.size() == 1 ? "" : "s") + " found",
                           all);
    }
    // Said only when both lists are empty. With next steps left the command still succeeds, but
    // without this line.
    if (todo.empty())
        report.Line("the token is ready");
    return report.Succeed();
}

} // namespace kestro::cli
