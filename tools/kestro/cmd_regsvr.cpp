// kestro regsvr: self-registration of the agent library, as regsvr32 does it.
#include <dlfcn.h>

#include <filesystem>

#include "commands.h"
#include "kestro/hosting/exports.h"
#include "kestro/platform/activation.h"
#include "store_advice.h"
#include "token_object.h"

namespace kestro::cli {

namespace {

constexpr const char kHelp[] =
    "usage: kestro regsvr [--unregister] [--json] [PATH]\n"
    "\n"
    "Registers the token agent library (its class, ProgIDs and type library) in the class\n"
    "registry of the current user, or removes the registration with --unregister.\n"
    "PATH defaults to the installed library, " KESTRO_RELATIVE_LIBDIR "/libKestroAgent.so from\n"
    "the directory of the kestro program.\n";

// An empty return means refusal, with the reason left in why; the caller tests the path and not a
// separate flag.
std::string TrustedPathOrWhy(const std::string& path, std::string& why) {
    return platform::TrustedLibraryPath(path, why);
}

} // namespace

int RunRegsvr(int argc, char** argv) {
    ParsedOptions options;
    if (int rc = PrepareCommand(argc, argv, {{"unregister", false}}, 1, kHelp, options); rc >= 0)
        return rc;
    Report report(options.Has("json"));
    const bool unregister = options.Has("unregister");
    std::string path = options.positional.empty() ? DefaultAgentLibrary() : options.positional[0];
    std::error_code error;
    // Resolves symbolic links and ".." and fails when the file does not exist; with the error_code
    // argument it reports this without throwing. The check and dlopen then both get the same
    // absolute path, and because it contains a slash, dlopen does not look through the library
    // search path as it would for a bare file name.
    std::filesystem::path full = std::filesystem::canonical(path, error);
    if (error)
        return report.Fail(kExitUsage, "cannot find the agent library " + path,
                           "give its path: kestro regsvr /PREFIX/" KESTRO_AGENT_DIR
                           "/libKestroAgent.so");
    report.Field("library", full.string());
    // What activation would refuse to load is not registered either.
    std::string unsafe;
    if (TrustedPathOrWhy(full.string(), unsafe).empty())
        return report.Fail(kExitUsage, unsafe, HintFor(E_ACCESSDENIED));
    // RTLD_NOW makes an unresolved function show up here, as a load error with a reason, and not
    // in the middle of a registration. RTLD_LOCAL keeps the library's symbols from serving
    // libraries loaded later.
    void* handle = dlopen(full.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        // Read once and kept, since dlerror clears its message when called and a second call would
        // return null.
        const char* why = dlerror();
        return report.Fail(kExitUsage, std::string("cannot load ") + full.string() + ": " +
                                           (why ? why : "unknown error"));
    }
    // Both entry points are called through the same function type, so one call below serves
    // registering and unregistering.
    const char* entry = unregister ? "DllUnregisterServer" : "DllRegisterServer";
    auto function = reinterpret_cast<DllRegisterServerFunction>(dlsym(handle, entry));
    if (!function) {
        // Neither entry point has been called yet, so the library can be closed again on this
        // path.
        dlclose(handle);
        return report.Fail(kExitUsage, full.string() + " has no " + entry +
                                           ": it is not a self-registering library");
    }
    // Left loaded until kestro exits: unloading would gain nothing, and the library keeps
    // process-wide state (its class registry connection) for as long as it is loaded.
    HRESULT hr = function();
    // Recorded before the result is tested, so the field is set for success and failure alike.
    report.Field("result", DescribeHresult(hr));
    if (FAILED(hr)) {
        // A store fault takes precedence: it brings its own exit code and advice, and the general
        // remark about KESTRO_HOME is left for failures without such a cause.
        if (StoreAdvice advice = AdviseOnLastStoreFault(); !advice.cause.empty())
            return report.Fail(kExitStoreFault, advice.cause, advice.todo);
        return report.Fail(kExitUsage, std::string(entry) + " failed: " + DescribeHresult(hr),
                           "check that the per-user store (KESTRO_HOME) is writable");
    }
    report.Line(std::string(unregister ? "unregistered " : "registered ") + full.string());
    return report.Succeed();
}

} // namespace kestro::cli
