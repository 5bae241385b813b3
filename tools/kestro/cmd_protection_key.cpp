// kestro protection-key: where the key behind the token store's data protection is kept, and
// moving it between the desktop keyring and the key file. A move is only ever made here, on
// request: the agent itself never moves the key.
#include "commands.h"
#include "protection_key.h"

namespace kestro::cli {

// The result goes out as the "protectionKey" field of the report, so a changed name changes what
// scripts reading --json get. A place outside the three cases, such as no key in use, comes out as
// "none".
std::string ProtectionKeyPlaceName(platform::ProtectionKeyPlace place) {
    switch (place) {
    case platform::ProtectionKeyPlace::KeyFile:
        return "key-file";
    case platform::ProtectionKeyPlace::SecretService:
        return "keyring";
    case platform::ProtectionKeyPlace::System:
        return "system";
    default:
        return "none";
    }
}

// Names the place in use and adds in brackets when the other place holds a key as well. With
// KeyFile in use and secretService true, the text is "the key file", the path, then "(the keyring
// holds a key too)".
std::string DescribeProtectionKeyState(const platform::ProtectionKeyState& state) {
    switch (state.inUse) {
    case platform::ProtectionKeyPlace::KeyFile:
        return "the key file " + state.keyFilePath +
               (state.secretService ? " (the keyring holds a key too)" : "");
    case platform::ProtectionKeyPlace::SecretService:
        return std::string("the desktop keyring (Secret Service)") +
               (state.keyFile ? " (a key file is there too)" : "");
    case platform::ProtectionKeyPlace::System:
        return "the system's data protection";
    default:
        // Must be tested before the "none yet" text: here a key exists but cannot be reached, and
        // the user would otherwise be told that a first registration will make one.
        if (state.keptInSecretService)
            return "the desktop keyring, which does not answer in this session: sealed values "
                   "do not open here";
        return std::string("none yet (the first registration makes one, in the ") +
               (state.secretServiceReachable ? "keyring" : "key file") + ")";
    }
}

int RunProtectionKey(int argc, char** argv) {
    static constexpr const char kHelp[] =
        "usage: kestro protection-key [--to-keyring | --to-file] [--json]\n"
        "\n"
        "Says where the key that protects the token store (SharedKey and VMData) is kept: in\n"
        "the desktop keyring (a Secret Service on the session bus, such as GNOME Keyring) or\n"
        "in the key file protect.key of the per-user directory. A new key goes to the keyring\n"
        "when one answers, else to the file; after that it stays where it is until moved here.\n"
        "--to-keyring moves it from the file into the keyring, --to-file back into the file;\n"
        "everything sealed before keeps opening. The store does not open without its key:\n"
        "keep the key where you keep your other secrets, and never copy it to another user.\n";
    ParsedOptions options;
    // A result of 0 or more is the exit code and ends the command here; a negative one means that
    // the options are parsed and the work goes on.
    if (int rc = PrepareCommand(argc, argv, {{"to-keyring", false}, {"to-file", false}}, 0, kHelp,
                                options);
        rc >= 0)
        return rc;
    Report report(options.Has("json"));
    // Refused before anything moves; the choice of target below would otherwise take --to-keyring
    // and silently drop --to-file.
    if (options.Has("to-keyring") && options.Has("to-file"))
        return report.Fail(kExitUsage, "--to-keyring and --to-file exclude each other");
    if (options.Has("to-keyring") || options.Has("to-file")) {
        const auto to = options.Has("to-keyring") ? platform::ProtectionKeyPlace::SecretService
                                                  : platform::ProtectionKeyPlace::KeyFile;
        std::string why;
        // The text in why has two roles: after a failure it is the reason, and after a success it
        // may hold a remark, which is printed when not empty.
        if (!platform::MoveProtectionKey(to, why))
            return report.Fail(kExitMethodFailed, "the key was not moved: " + why,
                               "kestro protection-key shows where it is now");
        if (!why.empty())
            report.Line(why);
    }
    // Read after a move, so the report shows where the key is now. Without a move option the
    // command consists of this part alone.
    const platform::ProtectionKeyState state = platform::DescribeProtectionKey();
    report.Field("protectionKey", ProtectionKeyPlaceName(state.inUse));
    report.Flag("keyFile", state.keyFile);
    report.Flag("keyring", state.secretService);
    report.Flag("keyringReachable", state.secretServiceReachable);
    report.Line("protection key:   " + DescribeProtectionKeyState(state));
    return report.Succeed();
}

} // namespace kestro::cli
