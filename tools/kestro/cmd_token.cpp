// The commands that reach the token's secrets: register, set-pin, change-pin, match-pin and
// passcode. Each activates OTPLib by ProgID and calls its method by name, as a script would.
#include <unistd.h>

#include <cstdio>

#include "commands.h"
#include "kestro/agent/pin_vault.h"
#include "secret_input.h"
#include "token_object.h"
#include "token_state.h"

namespace kestro::cli {

namespace {

constexpr std::size_t kPinBytes = 6;
constexpr std::size_t kKeyBytes = 20;

constexpr const char kSecretsHelp[] =
    "The key and the PIN are never taken from the command line (other users see it in the\n"
    "process list). They are typed at the terminal without echo, or read from standard input\n"
    "with --stdin (one per line: the key, then the PIN), or the key from a file with\n"
    "--key-file FILE that only its owner may read (chmod 600); only the first 20 bytes of the\n"
    "key and the first 6 of the PIN count.\n";

VARIANT StringArgument(BSTR text) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = text;
    return v;
}

VARIANT OutStringArgument(BSTR* target) {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BYREF | VT_BSTR;
    v.pbstrVal = target;
    return v;
}

// Where this command's key and PIN come from.
struct Secrets {
    SecretSource source;
    std::string keyFile;

    bool Key(Secret& key, Report& report, int& exitCode) {
        std::string why;
        bool ok = keyFile.empty() ? source.Read("Key: ", key, why) : ReadKeyFile(keyFile, key, why);
        if (ok && key.text().empty()) {
            ok = false;
            why = "the key is empty";
        }
        if (!ok) {
            exitCode = report.Fail(kExitUsage, "no key: " + why);
            return false;
        }
        if (key.text().size() != kKeyBytes)
            std::fprintf(stderr,
                         "kestro: note: the key has %zu bytes; the token uses the first "
                         "20, space-filled when shorter\n",
                         key.text().size());
        return true;
    }

    bool Pin(const char* prompt, bool confirm, Secret& pin, Report& report, int& exitCode) {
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
        if (confirm) {
            Secret again;
            if (!source.Read("PIN again: ", again, why) || again.text() != pin.text()) {
                exitCode = report.Fail(kExitUsage, "the two PINs differ; nothing was changed");
                return false;
            }
        }
        if (pin.text().size() > kPinBytes)
            std::fprintf(stderr, "kestro: note: only the first 6 bytes of the PIN count\n");
        return true;
    }
};

Secrets SecretsFrom(const ParsedOptions& options) {
    return {SecretSource(options.Has("stdin")), options.Get("key-file")};
}

bool Activate(TokenObject& token, Report& report, int& exitCode) {
    std::string error;
    HRESULT hr = token.Activate(error);
    if (FAILED(hr)) {
        exitCode = report.Fail(kExitUsage, error, HintFor(hr));
        return false;
    }
    return true;
}

// Calls a method; false (exitCode set) when the call fails or answers with another type.
bool CallFor(TokenObject& token, const char16_t* method, std::vector<VARIANT>& args,
             VARTYPE expected, VARIANT& result, Report& report, int& exitCode) {
    std::string error;
    HRESULT hr = token.Call(method, args, result, error);
    if (FAILED(hr) || result.vt != expected) {
        VariantClear(&result);
        exitCode =
            report.Fail(kExitUsage, FAILED(hr) ? error : "unexpected result type", HintFor(hr));
        return false;
    }
    return true;
}

bool CallForNumber(TokenObject& token, const char16_t* method, std::vector<VARIANT>& args,
                   int& number, Report& report, int& exitCode) {
    VARIANT result;
    if (!CallFor(token, method, args, VT_INT, result, report, exitCode))
        return false;
    number = result.intVal;
    return true;
}

// set-pin, change-pin and passcode: parses the options, activates the token, reads the key and
// then the PIN (a typed PIN twice when confirmTypedPin) and calls method(bstrKey, bstrPIN).
// False (exitCode set) when the command ends before the method has answered.
bool CallWithKeyAndPin(int argc, char** argv, const char* help, const char16_t* method,
                       bool confirmTypedPin, VARTYPE expected, VARIANT& result, Report& report,
                       int& exitCode) {
    VariantInit(&result);
    ParsedOptions options;
    if (int rc =
            PrepareCommand(argc, argv, {{"stdin", false}, {"key-file", true}}, 0, help, options);
        rc >= 0) {
        exitCode = rc;
        return false;
    }
    report = Report(options.Has("json"));
    TokenObject token;
    if (!Activate(token, report, exitCode))
        return false;
    Secrets secrets = SecretsFrom(options);
    Secret key, pin;
    const bool confirm = confirmTypedPin && !options.Has("stdin");
    if (!secrets.Key(key, report, exitCode) ||
        !secrets.Pin("PIN: ", confirm, pin, report, exitCode))
        return false;
    OwnedBstr keyText(key.text(), true);
    OwnedBstr pinText(pin.text(), true);
    key.Clear();
    pin.Clear();
    std::vector<VARIANT> args = {StringArgument(keyText.get()), StringArgument(pinText.get())};
    return CallFor(token, method, args, expected, result, report, exitCode);
}

std::string PinResultHint(const char* command, int result) {
    const std::string hint = ReadStoreState().Hint();
    switch (result) {
    case agent::kPinNoSeed:
        if (std::string(command) == "set-pin")
            return hint.empty() ? "the token is already sealed (sealing uses the seed up): to "
                                  "seal under a new PIN register again, then run kestro set-pin"
                                : hint;
        return hint.empty() ? "there is no sealed record" : hint;
    case agent::kPinNoEnvInfo:
        return hint;
    case agent::kPinNotInForce:
        return "the record does not open with this key and PIN: give the key and the PIN in "
               "force (a new PIN needs a new registration and kestro set-pin)";
    case agent::kPinStoreFailed:
        return "the token store could not be written; check KESTRO_HOME";
    default:
        return hint;
    }
}

// set-pin and change-pin: SetPIN(bstrKey, bstrPIN) or ChangePIN(bstrKey, bstrNewPIN).
int RunSeal(int argc, char** argv, const char16_t* method, const char* help) {
    Report report(false);
    VARIANT answer;
    int exitCode = kExitOk;
    if (!CallWithKeyAndPin(argc, argv, help, method, true, VT_INT, answer, report, exitCode))
        return exitCode;
    const int result = answer.intVal;
    report.Field("pnReturn", result);
    if (result < 0)
        return report.Fail(kExitMethodFailed,
                           std::string(argv[1]) + " failed (pnReturn " + std::to_string(result) +
                               ")",
                           PinResultHint(argv[1], result));
    report.Line("the token is sealed under the PIN: kestro passcode gives passcodes now");
    return report.Succeed();
}

} // namespace

int RunRegister(int argc, char** argv) {
    static constexpr const char kHelp[] =
        "usage: kestro register --id ID --auth-code CODE [--json]\n"
        "\n"
        "Registers the token with the OTP server named in KestroConfiguration.ini ([OTPServer]\n"
        "IP and Port) and stores its seed, waiting to be sealed by kestro set-pin. The file is\n"
        "the first of $KESTRO_CONFIG, ~/.config/kestro/, /etc/kestro/ and the kestro program's\n"
        "directory that has one (kestro doctor shows which). CODE is the one-time authorization\n"
        "code the server's operator gave; '--auth-code -' reads it from standard input (or the\n"
        "terminal) instead.\n";
    ParsedOptions options;
    if (int rc = PrepareCommand(argc, argv, {{"id", true}, {"auth-code", true}}, 0, kHelp, options);
        rc >= 0)
        return rc;
    Report report(options.Has("json"));
    if (options.Get("id").empty() || !options.Has("auth-code"))
        return report.Fail(kExitUsage, "register needs --id ID and --auth-code CODE",
                           "usage: kestro register --id ID --auth-code CODE (see --help)");
    Secret code(options.Get("auth-code"));
    if (code.text() == "-") {
        std::string why;
        SecretSource source(!isatty(STDIN_FILENO));
        if (!source.Read("Authorization code: ", code, why))
            return report.Fail(kExitUsage, "no authorization code: " + why);
    }
    int exitCode = kExitOk;
    TokenObject token;
    if (!Activate(token, report, exitCode))
        return exitCode;
    OwnedBstr id(options.Get("id"));
    OwnedBstr authCode(code.text(), true);
    code.Clear();
    OwnedBstr errorCode, errorDesc;
    std::vector<VARIANT> args = {StringArgument(id.get()), StringArgument(authCode.get()),
                                 OutStringArgument(errorCode.out()),
                                 OutStringArgument(errorDesc.out())};
    int result = 0;
    if (!CallForNumber(token, u"RegisterOTP", args, result, report, exitCode))
        return exitCode;
    report.Field("pnReturn", result);
    if (result < 0) {
        const std::string ec = BstrToUtf8(errorCode.get());
        const std::string ed = BstrToUtf8(errorDesc.get());
        report.Field("errorCode", ec);
        report.Field("errorDesc", ed);
        std::string hint;
        if (result == -101)
            hint = "the OTP server cannot be reached: check [OTPServer] IP and Port in "
                   "KestroConfiguration.ini (kestro doctor shows which file is read)";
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
                    "Seals the registered seed under the key and a PIN (SetPIN).\n\n") +
        kSecretsHelp;
    return RunSeal(argc, argv, u"SetPIN", help.c_str());
}

int RunChangePin(int argc, char** argv) {
    static const std::string help =
        std::string(
            "usage: kestro change-pin [--stdin] [--key-file FILE] [--json]\n"
            "\n"
            "Seals the sealed record again under the key and the PIN given (ChangePIN).\n\n") +
        kSecretsHelp;
    return RunSeal(argc, argv, u"ChangePIN", help.c_str());
}

int RunMatchPin(int argc, char** argv) {
    static const std::string help =
        std::string("usage: kestro match-pin [--stdin] [--json]\n"
                    "\n"
                    "Asks the token whether the PIN matches (MatchPIN). With --stdin the PIN is\n"
                    "the first line of standard input.\n");
    ParsedOptions options;
    if (int rc = PrepareCommand(argc, argv, {{"stdin", false}}, 0, help.c_str(), options); rc >= 0)
        return rc;
    Report report(options.Has("json"));
    int exitCode = kExitOk;
    TokenObject token;
    if (!Activate(token, report, exitCode))
        return exitCode;
    Secrets secrets = SecretsFrom(options);
    Secret pin;
    if (!secrets.Pin("PIN: ", false, pin, report, exitCode))
        return exitCode;
    OwnedBstr pinText(pin.text(), true);
    pin.Clear();
    std::vector<VARIANT> args = {StringArgument(pinText.get())};
    int result = 0;
    if (!CallForNumber(token, u"MatchPIN", args, result, report, exitCode))
        return exitCode;
    report.Field("pnReturn", result);
    if (result < 0)
        return report.Fail(kExitMethodFailed,
                           "MatchPIN did not confirm the PIN (pnReturn " + std::to_string(result) +
                               ")",
                           "MatchPIN has no key argument, so it cannot open the sealed record; "
                           "kestro passcode checks PIN and key together");
    report.Line("the PIN matches");
    return report.Succeed();
}

int RunPasscode(int argc, char** argv) {
    static const std::string help =
        std::string("usage: kestro passcode [--stdin] [--key-file FILE] [--json]\n"
                    "\n"
                    "Prints the current passcode of the sealed token (FetchPasscode).\n\n") +
        kSecretsHelp;
    Report report(false);
    VARIANT result;
    int exitCode = kExitOk;
    if (!CallWithKeyAndPin(argc, argv, help.c_str(), u"FetchPasscode", false, VT_BSTR, result,
                           report, exitCode))
        return exitCode;
    const std::string passcode = BstrToUtf8(result.bstrVal);
    VariantClear(&result);
    report.Field("passcode", passcode);
    if (passcode.empty() || passcode == "000000") {
        std::string hint = ReadStoreState().Hint();
        if (hint.empty())
            hint = "the PIN or the key is wrong";
        return report.Fail(kExitMethodFailed, "no passcode (the token answered 000000)", hint);
    }
    report.Line(passcode);
    return report.Succeed();
}

} // namespace kestro::cli
