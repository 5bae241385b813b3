// The commands that reach the token's secrets: register, set-pin, change-pin, match-pin and
// passcode. Each activates OTPLib by ProgID and calls its method by name, as a script would.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "commands.h"
#include "kestro/agent/pin_vault.h"
#include "kestro/common/process_list.h"
#include "pin_rules.h"
#include "register_progress.h"
#include "secret_input.h"
#include "store_advice.h"
#include "token_object.h"
#include "token_state.h"

namespace kestro::cli {

namespace {

// Used only to decide on a note to the user: nothing is cut here, and a longer PIN is passed on
// whole.
constexpr std::size_t kPinBytes = 6;
// Likewise only for a note. A key of another length is still accepted and passed on as it was
// given.
constexpr std::size_t kKeyBytes = 20;

constexpr const char kSecretsHelp[] =
    "The key and the PIN are never taken from the command line (other users see it in the\n"
    "process list). They are typed at the terminal without echo, or read from standard input\n"
    "with --stdin (one per line: the key, then the PIN), or the key from a file with\n"
    "--key-file FILE that only its owner may read (chmod 600); only the first 20 bytes of the\n"
    "key and the first 6 of the PIN count.\n";

// The VARIANT only borrows the string. The OwnedBstr it came from must outlive the call, and the
// commands here do not clear the argument, since the string belongs to that object.
VARIANT StringArgument(BSTR text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = text;
    return v;
}

// A by-reference argument: the method stores a new string through the pointer, so target must stay
// valid for the whole call. RegisterOTP returns its error code and description this way.
VARIANT OutStringArgument(BSTR* target) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BYREF | VT_BSTR;
    v.pbstrVal = target;
    return v;
}

// Blanks the value of an --auth-code other than "-" in argv (what /proc/PID/cmdline shows) and
// says whether there was one.
bool HideCodeFromProcessList(int argc, char** argv) {
    // Works on argv itself, so the option parser that runs later sees the blanked value. The
    // returned flag is what still tells that a code was given.
    bool found = false;
    // argv[0] is the program and argv[1] the command, so the options start at 2.
    for (int i = 2; i < argc; ++i) {
        std::string_view arg = argv[i];
        // What follows "--" is not an option, and the search ends there.
        if (arg == "--")
            break;
        char* value = nullptr;
        // Both spellings are covered. In the "=" form the value starts 12 characters into the same
        // argument. "--auth-code-file=..." does not match, having "-" where the "=" must stand.
        if (arg == "--auth-code" && i + 1 < argc)
            value = argv[i + 1];
        else if (arg.rfind("--auth-code=", 0) == 0)
            value = argv[i] + std::strlen("--auth-code=");
        // "-" only asks for standard input and is left for the parser. An empty value, as in
        // "--auth-code=", counts as a code given.
        if (value && std::string_view(value) != "-") {
            HideArgument(value);
            found = true;
        }
    }
    return found;
}

// Where this command's key and PIN come from.
struct Secrets {
    // One source serves the whole command. Under --stdin each Read takes the next line, so the
    // order of the Key and Pin calls has to be the order of lines the help promises.
    SecretSource source;
    // Empty means the key comes from source, like the PIN.
    std::string keyFile;

    // confirm: typed at the terminal, the key must be typed twice. Sealing uses the seed up, so
    // a key mistyped there cannot be put right afterwards; a script's key is taken as it is.
    bool Key(Secret& key, Report& report, int& exitCode, bool confirm = false) {
        std::string why;
        // A key file replaces only the key's line; the PIN still comes from source, which then
        // finds it as its first line.
        bool ok = keyFile.empty() ? source.Read("Key: ", key, why) : ReadKeyFile(keyFile, key, why);
        // Reading an empty line succeeds, so emptiness needs a test of its own, which turns it
        // into the same "no key" failure.
        if (ok && key.text().empty()) {
            ok = false;
            why = "the key is empty";
        }
        if (!ok) {
            exitCode = report.Fail(kExitUsage, "no key: " + why);
            return false;
        }
        // Asked twice only when typed: a key file or --stdin supplies the key once.
        if (confirm && keyFile.empty() && !source.FromStdin()) {
            Secret again;
            // A second read that fails counts as a difference, so nothing goes on with an
            // unconfirmed key.
            if (!source.Read("Key again: ", again, why) || again.text() != key.text()) {
                // The texts name set-pin and sealing because it is the one command that asks for
                // confirmation; another that passes confirm would need other words.
                exitCode = report.Fail(kExitUsage, "the two keys differ; nothing was sealed",
                                       "run kestro set-pin again and type the same key twice");
                return false;
            }
        }
        // Another length is worth a note, not a refusal. The note goes to standard error, which
        // keeps it out of what a script reads from standard output.
        if (key.text().size() != kKeyBytes)
            std::fprintf(stderr,
                         "kestro: note: the key has %zu bytes; the token uses the first "
                         "20, space-filled when shorter\n",
                         key.text().size());
        return true;
    }

    // A PIN in force is taken as it is; a new one must pass kestro's PIN rules and, typed at the
    // terminal, be typed twice.
    bool Pin(const char* prompt, bool isNew, Secret& pin, Report& report, int& exitCode) {
        std::string why;
        bool ok = source.Read(prompt, pin, why);
        if (ok && pin.text().empty()) {
            ok = false;
            why = "the PIN is empty";
        }
        if (!ok) {
            exitCode = report.Fail(kExitUsage, "no PIN: " + why);
            return false;
        }
        // The PIN rules and the second prompt are for new PINs only. One already in force may
        // predate the rules, and refusing it here would lock its owner out.
        if (!isNew) {
            if (pin.text().size() > kPinBytes)
                std::fprintf(stderr, "kestro: note: only the first 6 bytes of the PIN count\n");
            return true;
        }
        // Checked before the second prompt, so a PIN that will be refused is not asked for twice.
        const PinCheck check = CheckNewPin(pin.text());
        if (!check.accepted) {
            exitCode = report.Fail(kExitUsage, "PIN refused: " + check.why);
            return false;
        }
        if (!source.FromStdin()) {
            Secret again;
            // As with the key, a failed second read is treated as a difference and ends the
            // command before any method is called.
            if (!source.Read("New PIN again: ", again, why) || again.text() != pin.text()) {
                exitCode = report.Fail(kExitUsage, "the two PINs differ; nothing was changed");
                return false;
            }
        }
        // A warning does not stop the command: the PIN has already passed the rules and, if typed,
        // been confirmed.
        if (!check.warning.empty())
            std::fprintf(stderr, "kestro: warning: %s\n", check.warning.c_str());
        return true;
    }
};

Secrets SecretsFrom(const ParsedOptions& options) {
    return {SecretSource(options.Has("stdin")), options.Get("key-file")};
}

// Like the other helpers here, it returns false once the failure is reported and exitCode is set,
// so the caller has only to return exitCode.
bool Activate(TokenObject& token, Report& report, int& exitCode) {
    std::string error;
    HRESULT hr = token.Activate(error);
    if (FAILED(hr)) {
        exitCode = report.Fail(ActivationExitCode(hr), error, HintFor(hr));
        return false;
    }
    return true;
}

// The start the key and PIN commands share: parses the options (answering --help and usage
// errors), reports in JSON when asked, and activates the token. False (exitCode set) when the
// command ends here.
bool OpenToken(int argc, char** argv, const std::vector<OptionSpec>& specs, const char* help,
               ParsedOptions& options, Report& report, TokenObject& token, int& exitCode) {
    // A result of 0 ends the command as well, so false does not always mean an error: exitCode
    // tells.
    if (int rc = PrepareCommand(argc, argv, specs, 0, help, options); rc >= 0) {
        exitCode = rc;
        return false;
    }
    // Replaced before activation, so that an activation error is already reported as JSON when
    // --json was given.
    report = Report(options.Has("json"));
    return Activate(token, report, exitCode);
}

// Calls a method; false (exitCode set) when the call fails or answers with another type.
bool CallFor(TokenObject& token, const char16_t* method, std::vector<VARIANT>& args,
             VARTYPE expected, VARIANT& result, Report& report, int& exitCode) {
    std::string error;
    HRESULT hr = token.Call(method, args, result, error);
    // The type is checked because the callers read lVal or bstrVal directly. A refusal by the
    // token is not seen here: it comes back as a successful call with a negative number, or as the
    // text 000000.
    if (FAILED(hr) || result.vt != expected) {
        VariantClear(&result);
        // A failed call is a usage error, while a method that answers with a refusal makes the
        // command return kExitMethodFailed.
        exitCode =
            report.Fail(kExitUsage, FAILED(hr) ? error : "unexpected result type", HintFor(hr));
        return false;
    }
    return true;
}

// For methods that answer with a number. A VT_I4 holds no memory, so the result needs no clearing;
// number is left untouched when the call fails.
bool CallForNumber(TokenObject& token, const char16_t* method, std::vector<VARIANT>& args,
                   int& number, Report& report, int& exitCode) {
    VARIANT result;
    if (!CallFor(token, method, args, VT_I4, result, report, exitCode))
        return false;
    number = result.lVal;
    return true;
}

// What passcode and rebind-pin say instead of calling the token when a newer registration waits
// to be sealed; empty for set-pin, which is what seals it.
struct HalfStateRefusal {
    // Null means the command has no refusal and goes ahead on a re-registered store.
    const char* error = nullptr;
    const char* hint = nullptr; // null: the store state's own hint
};

// set-pin, rebind-pin and passcode: parses the options, activates the token, refuses the
// re-registered store when the command has a refusal for it, reads the key and then the PIN (a
// new PIN by kestro's rules when newPin) and calls method(bstrKey, bstrPIN). False (exitCode set)
// when the command ends before the method has answered.
bool CallWithKeyAndPin(int argc, char** argv, const char* help, const char16_t* method, bool newPin,
                       const HalfStateRefusal& refusal, VARTYPE expected, VARIANT& result,
                       Report& report, int& exitCode) {
    // Set first, because several returns below come before the method has filled anything in.
    VariantInit(&result);
    ParsedOptions options;
    TokenObject token;
    if (!OpenToken(argc, argv, {{"stdin", false}, {"key-file", true}}, help, options, report, token,
                   exitCode))
        return false;
    // The agent still answers from the old sealed record, with passcodes the server refuses since
    // the new registration; before the key and the PIN are asked for, not after.
    if (refusal.error && ReadStoreState().Reregistered()) {
        // passcode leaves hint null and gets the store's own advice; rebind-pin brings its own.
        exitCode = report.Fail(kExitMethodFailed, refusal.error,
                               refusal.hint ? refusal.hint : ReadStoreState().Hint());
        return false;
    }
    Secrets secrets = SecretsFrom(options);
    Secret key, pin;
    // The key comes first, then the PIN, which is the line order of --stdin; when the key fails
    // the PIN is not asked for. newPin also serves as the key's confirm flag, so set-pin has both
    // typed twice and the others neither.
    if (!secrets.Key(key, report, exitCode, newPin) ||
        !secrets.Pin(newPin ? "New PIN: " : "PIN: ", newPin, pin, report, exitCode))
        return false;
    OwnedBstr keyText(key.text(), true);
    OwnedBstr pinText(pin.text(), true);
    // The secrets are wiped as soon as the strings for the call exist, not at the end of the
    // command. This must follow the two conversions above, which read them.
    key.Clear();
    pin.Clear();
    // The order is the method's: key, then PIN. keyText and pinText own the strings and live until
    // this function returns, after the call.
    std::vector<VARIANT> args = {StringArgument(keyText.get()), StringArgument(pinText.get())};
    return CallFor(token, method, args, expected, result, report, exitCode);
}

// Turns the number SetPIN or ChangePIN answered into advice. For a missing seed or record the
// store's own hint goes first, since it knows the state; the fixed text is for when it has nothing
// to say.
std::string PinResultHint(const char* command, int result) {
    const std::string hint = ReadStoreState().Hint();
    switch (result) {
    case agent::kPinNoSeed:
        // The same number means different things by command: set-pin finds no seed left to seal,
        // rebind-pin finds no sealed record. The std::string makes this a comparison of text, not
        // of pointers.
        if (std::string(command) == "set-pin")
            return hint.empty() ? "the token is already sealed (sealing uses the seed up): to "
                                  "change its PIN run kestro change-pin"
                                : hint;
        return hint.empty() ? "there is no sealed record" : hint;
    // No text of its own here: the hint may be empty, and the failure is then reported with the
    // number alone.
    case agent::kPinNoEnvInfo:
        return hint;
    case agent::kPinNotInForce:
        return "the record does not open with this key and PIN: give the key and the PIN in "
               "force (kestro change-pin changes the PIN)";
    case agent::kPinStoreFailed:
        return "the token store could not be written; check KESTRO_HOME";
    default:
        return hint;
    }
}

// set-pin and rebind-pin: SetPIN(bstrKey, bstrPIN) with a new PIN, or ChangePIN(bstrKey,
// bstrNewPIN) with the PIN in force.
int RunSeal(int argc, char** argv, const char16_t* method, bool newPin,
            const HalfStateRefusal& refusal, const char* done, const char* help) {
    // Starts as plain text; OpenToken replaces it once the options are known.
    Report report(false);
    VARIANT answer;
    int exitCode = kExitOk;
    if (!CallWithKeyAndPin(argc, argv, help, method, newPin, refusal, VT_I4, answer, report,
                           exitCode))
        return exitCode;
    const int result = answer.lVal;
    // Recorded before the outcome is judged, so JSON carries the number for failures too.
    report.Field("pnReturn", result);
    // The store's recorded fault names the cause and has its own exit code. When none is recorded,
    // the general failure below still reports the number.
    if (result == agent::kPinStoreFailed)
        if (StoreAdvice advice = AdviseOnLastStoreFault(); !advice.cause.empty())
            return report.Fail(kExitStoreFault, advice.cause, advice.todo);
    // Negative numbers are failures; 0 and above count as sealed.
    if (result < 0)
        return report.Fail(kExitMethodFailed,
                           std::string(argv[1]) + " failed (pnReturn " + std::to_string(result) +
                               ")",
                           PinResultHint(argv[1], result));
    report.Line(done);
    return report.Succeed();
}

} // namespace

// Reads the code, activates the token and calls RegisterOTP, then turns its number into advice.
// Here the code is read before the token is activated, so a missing code is reported without
// touching the agent. Success only stores the seed: passcodes need set-pin afterwards.
int RunRegister(int argc, char** argv) {
    static constexpr const char kHelp[] =
        "usage: kestro register --id ID [--auth-code - | --auth-code-file FILE] [--json]\n"
        "\n"
        "Registers the token with the OTP server named in KestroConfiguration.ini ([OTPServer]\n"
        "IP and Port) and stores its seed, waiting to be sealed by kestro set-pin. The file is\n"
        "the first of $KESTRO_CONFIG, ~/.config/kestro/, /etc/kestro/ and the kestro program's\n"
        "directory that has one (kestro doctor shows which). The one-time authorization code the\n"
        "server's operator gave is typed at the terminal without echo; '--auth-code -' reads it\n"
        "from standard input instead, '--auth-code-file FILE' from a file only its owner may read\n"
        "(chmod 600). It is never taken from the command line, which other users see in the\n"
        "process list.\n";
    // A code on the command line is refused below; blank it here at once, so that the process
    // list stops showing it while kestro says why.
    const bool codeOnCommandLine = HideCodeFromProcessList(argc, argv);
    ParsedOptions options;
    if (int rc = PrepareCommand(argc, argv,
                                {{"id", true}, {"auth-code", true}, {"auth-code-file", true}}, 0,
                                kHelp, options);
        rc >= 0)
        return rc;
    Report report(options.Has("json"));
    // Decided only after parsing, so that --help is still answered and the refusal follows --json.
    // It comes before any code is read and before the agent is activated.
    if (codeOnCommandLine)
        return report.Fail(kExitUsage,
                           "the authorization code is not taken from the command line (other "
                           "users see it in the process list); nothing was sent",
                           "type it when kestro asks (leave out --auth-code), pipe it in with "
                           "--auth-code -, or name a file only you can read with "
                           "--auth-code-file FILE (chmod 600)");
    // An empty --id counts as a missing one.
    if (options.Get("id").empty())
        return report.Fail(kExitUsage, "register needs --id ID",
                           "usage: kestro register --id ID [--auth-code -] (see --help)");
    Secret code;
    std::string why;
    bool read;
    // The file wins when --auth-code - is given as well.
    if (options.Has("auth-code-file")) {
        read = ReadSecretFile(options.Get("auth-code-file"), "authorization code file", code, why);
    } else {
        // Any value but "-" was turned away above, so Has is enough here. Standard input is used
        // only when it is not a terminal: with "--auth-code -" typed at a terminal, the code is
        // still asked for there.
        SecretSource source(options.Has("auth-code") && !isatty(STDIN_FILENO));
        read = source.Read("Authorization code: ", code, why);
    }
    // An empty line or file reads without error, but is no code.
    if (read && code.text().empty()) {
        read = false;
        why = "the code is empty";
    }
    // Recognised by the words in the reader's message. If that wording changes, this stops
    // matching and the reader's own text is shown.
    if (!read && why.find("no terminal") != std::string::npos)
        why = "there is no terminal to type it at";
    if (!read)
        return report.Fail(kExitUsage, "no authorization code: " + why,
                           "pipe it in with --auth-code - or name a file with --auth-code-file");
    int exitCode = kExitOk;
    TokenObject token;
    if (!Activate(token, report, exitCode))
        return exitCode;
    OwnedBstr id(options.Get("id"));
    OwnedBstr authCode(code.text(), true);
    // Wiped once the argument string exists, so this copy is gone before the call to the server.
    code.Clear();
    OwnedBstr errorCode, errorDesc;
    // The method's order: identifier, code, then the two strings it fills in, error code before
    // description.
    std::vector<VARIANT> args = {StringArgument(id.get()), StringArgument(authCode.get()),
                                 OutStringArgument(errorCode.out()),
                                 OutStringArgument(errorDesc.out())};
    int result = 0;
    ShowRegistrationTarget();
    // What activation met is not this call's; a fault recorded from here on is the seed's write.
    platform::ClearStoreFault();
    // False only when the call itself failed. A refused registration arrives as a negative result
    // with the two error strings, handled below.
    if (!CallForNumber(token, u"RegisterOTP", args, result, report, exitCode))
        return exitCode;
    report.Field("pnReturn", result);
    if (result < 0) {
        const std::string ec = BstrToUtf8(errorCode.get());
        const std::string ed = BstrToUtf8(errorDesc.get());
        report.Field("errorCode", ec);
        report.Field("errorDesc", ed);
        // The server has registered the token but its seed is not kept: the store is the fault,
        // named as every other command names it, and the code is still good for a while.
        const char* retry = "then register again with the same code within the server's retry "
                            "time (10 minutes unless set), else ask the operator for a new code";
        // Taken first, because a recorded store fault can name the exact cause and has its own
        // exit code. Without one, -130 falls through to the general store advice further down.
        if (result == -130)
            if (StoreAdvice advice = AdviseOnLastStoreFault(); !advice.cause.empty())
                return report.Fail(kExitStoreFault,
                                   "registration failed: " + ec + " (" + std::to_string(result) +
                                       "): " + advice.cause,
                                   advice.todo + "; " + retry);
        // The numbers are tested before the server's codes, so PB0101 and PB0102 are looked at
        // only when no number matched. A failure that matches nothing is reported without advice.
        std::string hint;
        if (result == -101)
            hint = "the OTP server cannot be reached: check [OTPServer] IP and Port in "
                   "KestroConfiguration.ini (kestro doctor shows which file is read)";
        else if (result == -102)
            hint = "the OTP server did not answer within [OTPServer] Timeout= (30 s unless set) "
                   "or sent what the token cannot use";
        else if (result == -100)
            hint = "[OTPServer] IP does not resolve: give the server's address (numeric, or a "
                   "name in /etc/hosts or DNS) in KestroConfiguration.ini (kestro doctor shows "
                   "which file is read)";
        else if (result == -130)
            hint = std::string("the token store could not be written (kestro doctor names the "
                               "file): fix it, ") +
                   retry;
        else if (ec == "PB0101")
            hint = "check the identifier and the authorization code; if both are right the "
                   "operator can see why (kestro-otpd show) and unlock or enroll you again";
        else if (ec == "PB0102")
            hint = "this authorization code has been used: ask the operator for a new one "
                   "(kestro-otpd enroll --replace)";
        return report.Fail(
            kExitMethodFailed,
            "registration failed: " + ec + " (" + std::to_string(result) + "): " + ed, hint);
    }
    report.Line("the token is registered: seal it under a PIN with kestro set-pin");
    return report.Succeed();
}

int RunSetPin(int argc, char** argv) {
    static const std::string help =
        std::string("usage: kestro set-pin [--stdin] [--key-file FILE] [--json]\n"
                    "\n"
                    "Seals the registered seed under the key and a PIN (SetPIN). Sealing uses\n"
                    "the seed up, so at the terminal the key and the PIN are each typed twice,\n"
                    "and nothing is sealed when the two differ; --stdin and --key-file read\n"
                    "each once.\n\n") +
        kSecretsHelp;
    // The empty refusal lets set-pin run on a re-registered store, as it is the command that ends
    // that state. true makes the PIN a new one, held to the rules, and has typed entries
    // confirmed.
    return RunSeal(argc, argv, u"SetPIN", true, {},
                   "the token is sealed under the PIN: kestro passcode gives passcodes now",
                   help.c_str());
}

int RunRebindPin(int argc, char** argv) {
    static const std::string help =
        std::string(
            "usage: kestro rebind-pin [--stdin] [--key-file FILE] [--json]\n"
            "\n"
            "Seals the sealed seed again under the key and the PIN in force (ChangePIN), bound\n"
            "to the token information now stored. It keeps the seed it opens, so it is for a\n"
            "seed the server still holds: it does not change the PIN (kestro change-pin does),\n"
            "and it does not make a new registration's passcodes. After kestro register the\n"
            "server accepts only the new seed's: seal it with kestro set-pin (rebind-pin\n"
            "refuses then, and changes nothing).\n\n") +
        kSecretsHelp;
    // Here the agent's ChangePIN keeps the PIN: it is given the one in force, hence false, which
    // skips the PIN rules and the second prompts. The command that does change the PIN calls
    // ReplacePIN.
    return RunSeal(argc, argv, u"ChangePIN", false,
                   {"a new registration waits to be sealed, and rebind-pin would keep the old "
                    "seed, whose passcodes the server refuses; nothing was changed",
                    "run kestro set-pin to seal the new registration"},
                   "the sealed seed is bound to the token information now stored, under the same "
                   "PIN",
                   help.c_str());
}

// Takes the same steps as CallWithKeyAndPin, but with three secrets: open the token, refuse a
// re-registered store, read, convert, wipe, call. The number from ReplacePIN is then explained
// case by case.
int RunChangePin(int argc, char** argv) {
    static const std::string help =
        std::string(
            "usage: kestro change-pin [--stdin] [--key-file FILE] [--json]\n"
            "\n"
            "Changes the PIN (ReplacePIN): seals the same seed under a new PIN, given the key and\n"
            "the PIN in force. At the terminal it asks for the key, the current PIN and the new\n"
            "PIN twice; with --stdin it reads three lines: the key, the current PIN, the new PIN\n"
            "(two with --key-file). A new PIN has at least 6 characters the token's code page can\n"
            "hold; only its first 6 count. Nothing changes when the current PIN or the key is\n"
            "wrong, or after kestro register on a sealed token (kestro set-pin seals the new\n"
            "registration).\n\n") +
        kSecretsHelp;
    ParsedOptions options;
    Report report(false);
    TokenObject token;
    int exitCode = kExitOk;
    if (!OpenToken(argc, argv, {{"stdin", false}, {"key-file", true}}, help.c_str(), options,
                   report, token, exitCode))
        return exitCode;
    // ReplacePIN would move the old registration's seed, which the server no longer takes, under
    // the new PIN, and say the PIN is changed while passcode still refuses.
    if (ReadStoreState().Reregistered())
        return report.Fail(kExitMethodFailed,
                           "a new registration waits to be sealed, and change-pin would keep the "
                           "old seed; nothing was changed",
                           "run kestro set-pin to seal the new registration under the new PIN");
    Secrets secrets = SecretsFrom(options);
    Secret key, oldPin, newPin;
    // Key, current PIN, new PIN: the line order of --stdin. The first failure stops the rest. The
    // key is not confirmed, since a mistyped one does not open the record and nothing is changed.
    if (!secrets.Key(key, report, exitCode) ||
        !secrets.Pin("Current PIN: ", false, oldPin, report, exitCode) ||
        !secrets.Pin("New PIN: ", true, newPin, report, exitCode))
        return exitCode;
    OwnedBstr keyText(key.text(), true);
    OwnedBstr oldText(oldPin.text(), true);
    OwnedBstr newText(newPin.text(), true);
    // Wiped after all three conversions and before the call, so these copies do not last while the
    // agent works.
    key.Clear();
    oldPin.Clear();
    newPin.Clear();
    // The order ReplacePIN is given them in: key, current PIN, new PIN. Swapping the last two
    // would offer the new PIN as the one in force.
    std::vector<VARIANT> args = {StringArgument(keyText.get()), StringArgument(oldText.get()),
                                 StringArgument(newText.get())};
    int result = 0;
    // Faults left by activation or by the store reads above are dropped, so one found below comes
    // from ReplacePIN.
    platform::ClearStoreFault();
    if (!CallForNumber(token, u"ReplacePIN", args, result, report, exitCode))
        return exitCode;
    report.Field("pnReturn", result);
    if (result == agent::kReplaceStoreFailed)
        if (StoreAdvice advice = AdviseOnLastStoreFault(); !advice.cause.empty())
            return report.Fail(kExitStoreFault, advice.cause, advice.todo);
    // Read after the call, so the hint fits the store as it is now. It is preferred to the fixed
    // texts where it has something to say.
    std::string hint = ReadStoreState().Hint();
    switch (result) {
    case agent::kReplaceOk:
        report.Line("the PIN is changed: kestro passcode takes the new PIN now");
        return report.Succeed();
    // The messages in this case and the next write -1 and -2 out by hand; they have to follow the
    // constants if those change.
    case agent::kReplaceWrongPin:
        if (hint.empty())
            hint = "the current PIN or the key is wrong";
        return report.Fail(kExitMethodFailed,
                           "the PIN was not changed (pnReturn -1): the sealed record does not "
                           "open with this key and current PIN",
                           hint);
    case agent::kReplaceNotSealed:
        return report.Fail(kExitMethodFailed,
                           "the PIN was not changed (pnReturn -2): nothing is sealed yet",
                           hint.empty() ? "seal the token first with kestro set-pin" : hint);
    // Reached for a store failure with no recorded fault, and for a number not named above; the
    // number is put in the message.
    default:
        return report.Fail(kExitMethodFailed,
                           "the PIN was not changed (pnReturn " + std::to_string(result) + ")",
                           "the token store could not be written; check KESTRO_HOME");
    }
}

// Needs no key, so it takes --stdin but not --key-file, and the PIN is the first line. It does not
// check for a re-registered store.
int RunMatchPin(int argc, char** argv) {
    static const std::string help =
        std::string("usage: kestro match-pin [--stdin] [--json]\n"
                    "\n"
                    "Asks the token whether the PIN matches (MatchPIN). With --stdin the PIN is\n"
                    "the first line of standard input.\n");
    ParsedOptions options;
    Report report(false);
    TokenObject token;
    int exitCode = kExitOk;
    if (!OpenToken(argc, argv, {{"stdin", false}}, help.c_str(), options, report, token, exitCode))
        return exitCode;
    Secrets secrets = SecretsFrom(options);
    Secret pin;
    // false treats the PIN as one in force: it is typed once and not held to the rules for new
    // PINs.
    if (!secrets.Pin("PIN: ", false, pin, report, exitCode))
        return exitCode;
    OwnedBstr pinText(pin.text(), true);
    pin.Clear();
    std::vector<VARIANT> args = {StringArgument(pinText.get())};
    int result = 0;
    if (!CallForNumber(token, u"MatchPIN", args, result, report, exitCode))
        return exitCode;
    report.Field("pnReturn", result);
    // A negative answer does not prove the PIN wrong, which is why the message says "did not
    // confirm" and the hint points to kestro passcode.
    if (result < 0)
        return report.Fail(kExitMethodFailed,
                           "MatchPIN did not confirm the PIN (pnReturn " + std::to_string(result) +
                               ")",
                           "MatchPIN has no key argument, so it cannot open the sealed record; "
                           "kestro passcode checks PIN and key together");
    report.Line("the PIN matches");
    return report.Succeed();
}

// CallWithKeyAndPin asks for the key and the PIN and refuses a re-registered store. What is left
// is to tell a passcode from the token's answer for failure, and to find the likeliest cause.
int RunPasscode(int argc, char** argv) {
    static const std::string help =
        std::string("usage: kestro passcode [--stdin] [--key-file FILE] [--json]\n"
                    "\n"
                    "Prints the current passcode of the sealed token (FetchPasscode). After\n"
                    "kestro register on a sealed token it refuses (exit 1) until kestro set-pin\n"
                    "has sealed the new registration: the sealed record left from before makes\n"
                    "passcodes the server no longer accepts.\n\n") +
        kSecretsHelp;
    Report report(false);
    VARIANT result;
    int exitCode = kExitOk;
    // The null hint means the refusal uses the store state's own advice.
    if (!CallWithKeyAndPin(argc, argv, help.c_str(), u"FetchPasscode", false,
                           {"no passcode: the sealed record is the old registration's", nullptr},
                           VT_BSTR, result, report, exitCode))
        return exitCode;
    const std::string passcode = BstrToUtf8(result.bstrVal);
    VariantClear(&result);
    report.Field("passcode", passcode);
    // FetchPasscode reports failure in its text, not through the call: an empty string or 000000
    // is taken as no passcode, and must not be printed as one.
    if (passcode.empty() || passcode == "000000") {
        // The causes are tried from the surest down: a recorded store fault, then what the store's
        // state suggests, and a wrong PIN or key only when neither explains it. The store is read
        // before the fault is asked for, so a fault met by this read counts as well.
        std::string hint = ReadStoreState().Hint();
        if (StoreAdvice advice = AdviseOnLastStoreFault(); !advice.cause.empty())
            return report.Fail(kExitStoreFault, advice.cause, advice.todo);
        if (hint.empty())
            hint = "the PIN or the key is wrong";
        return report.Fail(kExitMethodFailed, "no passcode (the token answered 000000)", hint);
    }
    report.Line(passcode);
    return report.Succeed();
}

} // namespace kestro::cli
