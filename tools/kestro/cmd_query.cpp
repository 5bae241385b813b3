// The commands that only read: info (GetEnvInfo), ntp-time (GetNtpTime), ntp-second
// (GetNtpTimeSecond).
#include "commands.h"
#include "store_advice.h"
#include "text.h"
#include "token_object.h"
#include "token_state.h"

namespace kestro::cli {

namespace {

// Parses the command's options (it has none of its own), activates the object and calls a
// method without arguments. -1 on success (result filled), else the exit code.
int Query(int argc, char** argv, const char* help, const char16_t* method, VARTYPE expected,
          VARIANT& result, Report& report) {
    // Set before the first return, so the caller holds a valid empty VARIANT however this ends.
    VariantInit(&result);
    ParsedOptions options;
    if (int rc = PrepareCommand(argc, argv, {}, 0, help, options); rc >= 0)
        return rc;
    // The callers pass in a plain-text report made before the options were known. It is replaced
    // here, ahead of activation, so that later errors already come out in the form asked for.
    report = Report(options.Has("json"));
    TokenObject token;
    std::string error;
    HRESULT hr = token.Activate(error);
    // A failed activation has exit codes of its own, chosen from the HRESULT; a failed call below
    // is a usage error.
    if (FAILED(hr))
        return report.Fail(ActivationExitCode(hr), error, HintFor(hr));
    std::vector<VARIANT> none;
    hr = token.Call(method, none, result, error);
    if (FAILED(hr))
        return report.Fail(kExitUsage, error, HintFor(hr));
    // The callers read bstrVal or lVal without looking at the type, so another type has to be
    // stopped, and freed, here.
    if (result.vt != expected) {
        VariantClear(&result);
        return report.Fail(kExitUsage, "unexpected result type");
    }
    // From here the caller owns the result: a string has to be released with VariantClear, a
    // number needs nothing.
    return -1;
}

// Empty parts are kept, so n separators give n + 1 parts: "A___60___" gives "A", "60" and "", and
// an empty text gives one empty part. The separator must not be empty, or pos would stop moving
// and the loop would not end.
std::vector<std::string> Split(const std::string& text, const std::string& separator) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    for (;;) {
        std::size_t next = text.find(separator, pos);
        // For the last part the count is npos, which takes the rest of the text. pos is at most
        // the text's length, so substr does not throw.
        parts.push_back(text.substr(pos, next == std::string::npos ? next : next - pos));
        if (next == std::string::npos)
            return parts;
        pos = next + separator.size();
    }
}

// The registration date as ISO 8601 ("2027-01-02") from the text GetEnvInfo gives it in
// ("2027년 01월 02일", the same under any locale): its three runs of ASCII digits, four, two and
// two long, read as year, month and day. Empty when the text is not a date of that shape.
std::string IsoDate(const std::string& text) {
    std::vector<std::string> runs;
    bool inRun = false;
    for (char c : text) {
        // A plain range test, not isdigit: bytes of Korean characters can be negative as char, and
        // the locale must play no part.
        const bool digit = c >= '0' && c <= '9';
        // A digit after a non-digit opens a new run, so "2027년 01월 02일" gives "2027", "01" and
        // "02".
        if (digit && !inRun)
            runs.emplace_back();
        if (digit)
            runs.back() += c;
        inRun = digit;
    }
    // The lengths are checked before std::stoi sees the runs: two ASCII digits can neither fail to
    // parse nor overflow.
    if (runs.size() != 3 || runs[0].size() != 4 || runs[1].size() != 2 || runs[2].size() != 2)
        return {};
    const int month = std::stoi(runs[1]);
    const int day = std::stoi(runs[2]);
    // A month of 13 or a day of 00 gives no ISO date; RunInfo still reports the token's own text
    // as "date".
    if (month < 1 || month > 12 || day < 1 || day > 31)
        return {};
    return runs[0] + "-" + runs[1] + "-" + runs[2];
}

constexpr const char kTimeHelpTail[] =
    "The time server is [Environment] NTPServer in KestroConfiguration.ini of the current\n"
    "directory, or where there is none, of the file kestro register reads (pool.ntp.org\n"
    "without it); the answer comes within 5 seconds or not at all.\n";

constexpr const char kNoTimeHint[] =
    "check [Environment] NTPServer in KestroConfiguration.ini (kestro doctor shows which file "
    "is read) and that UDP port 123 is reachable";

} // namespace

// Query does the work up to the raw text. What is left is to explain an empty answer, or to split
// a full one into fields.
int RunInfo(int argc, char** argv) {
    static constexpr const char kHelp[] =
        "usage: kestro info [--json]\n"
        "\n"
        "Prints the token information (GetEnvInfo): label, time step in seconds, passcode\n"
        "length, second number and date, as \"label___step___length___second___date\".\n"
        "--json gives the fields one by one, and the date also as ISO 8601 (\"dateIso\":\n"
        "\"YYYY-MM-DD\").\n";
    Report report(false);
    VARIANT result;
    if (int rc = Query(argc, argv, kHelp, u"GetEnvInfo", VT_BSTR, result, report); rc >= 0)
        return rc;
    // Copied before VariantClear frees the string it comes from.
    const std::string info = BstrToUtf8(result.bstrVal);
    VariantClear(&result);
    report.Field("info", info);
    if (info.empty()) {
        // The store is read before the fault is asked for, so that a fault met during this read is
        // seen too. Such a fault takes precedence over the hint and has its own exit code.
        const std::string hint = ReadStoreState().Hint();
        if (StoreAdvice advice = AdviseOnLastStoreFault(); !advice.cause.empty())
            return report.Fail(kExitStoreFault, advice.cause, advice.todo);
        return report.Fail(kExitMethodFailed, "the token holds no information", hint);
    }
    std::vector<std::string> fields = Split(info, "___");
    // With any other number of parts the fields could not be matched to their names, so only the
    // whole text is reported.
    if (fields.size() == 5) {
        report.Field("label", fields[0]);
        // The leading "0" keeps std::stoll from throwing on an empty field: "" becomes 0, while
        // "60" becomes "060" and is still read as decimal 60.
        report.Field("step", std::stoll("0" + fields[1]));
        report.Field("length", std::stoll("0" + fields[2]));
        report.Field("second", std::stoll("0" + fields[3]));
        report.Field("date", fields[4]);
        if (const std::string iso = IsoDate(fields[4]); !iso.empty())
            report.Field("dateIso", iso);
    }
    report.Line(info);
    return report.Succeed();
}

int RunNtpTime(int argc, char** argv) {
    // Static because Query receives only a pointer into it; the text is joined once, on the first
    // call.
    static const std::string help = std::string("usage: kestro ntp-time [--json]\n"
                                                "\n"
                                                "Prints the time server's time in UTC, "
                                                "\"YYYY-MM-DD hh:mm:ss\" (GetNtpTime).\n") +
                                    kTimeHelpTail;
    Report report(false);
    VARIANT result;
    if (int rc = Query(argc, argv, help.c_str(), u"GetNtpTime", VT_BSTR, result, report); rc >= 0)
        return rc;
    const std::string time = BstrToUtf8(result.bstrVal);
    VariantClear(&result);
    report.Field("time", time);
    // The method call itself succeeds without a time; the empty string is what tells that no time
    // came.
    if (time.empty())
        return report.Fail(kExitMethodFailed, "no time from the time server", kNoTimeHint);
    report.Line(time);
    return report.Succeed();
}

int RunNtpSecond(int argc, char** argv) {
    static const std::string help =
        std::string("usage: kestro ntp-second [--json]\n"
                    "\n"
                    "Prints the seconds field (0-59) of the time server's time "
                    "(GetNtpTimeSecond).\n") +
        kTimeHelpTail;
    Report report(false);
    VARIANT result;
    if (int rc = Query(argc, argv, help.c_str(), u"GetNtpTimeSecond", VT_I4, result, report);
        rc >= 0)
        return rc;
    report.Field("second", result.lVal);
    // Only a negative number means failure, as 0 is a valid second. The field is set before this
    // test, so JSON shows the negative number as well.
    if (result.lVal < 0)
        return report.Fail(kExitMethodFailed, "no time from the time server", kNoTimeHint);
    report.Line(std::to_string(result.lVal));
    return report.Succeed();
}

} // namespace kestro::cli
