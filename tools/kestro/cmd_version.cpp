// kestro --version: kestro's own version and the agent library's version block.
#include "commands.h"
#include "version_reader.h"

namespace kestro::cli {

// Each fact goes to the report twice, as a line for people and as a field for --json, because
// Report drops the lines in JSON mode.
int RunVersion(int argc, char** argv) {
    static constexpr const char kHelp[] =
        "usage: kestro --version [--library PATH] [--json]\n"
        "\n"
        "Prints kestro's version and the version block carried in the agent library (the\n"
        "installed one, or PATH), read from the file without loading it.\n";
    ParsedOptions options;
    // The 0 passed here allows no positional argument, so "kestro --version x" ends as a usage
    // error.
    if (int rc = PrepareCommand(argc, argv, {{"library", true}}, 0, kHelp, options); rc >= 0)
        return rc;
    Report report(options.Has("json"));
    report.Field("kestro", KESTRO_VERSION);
    report.Line("kestro " KESTRO_VERSION);
    const std::string library =
        options.Has("library") ? options.Get("library") : DefaultAgentLibrary();
    VersionEntries entries;
    std::string why;
    // kestro's own version is already in the report, so a library that cannot be read still leaves
    // it in both forms of output.
    if (!ReadVersionBlock(library, entries, why))
        return report.Fail(kExitUsage, why, "give the agent library with --library PATH");
    report.Field("library", library);
    report.Line(library + ":");
    Report::Json block = Report::Json::object();
    for (const auto& [name, value] : entries) {
        block[name] = value;
        std::string line = "  ";
        line += name;
        // Values line up after a 22-character name column: a name of 7 gets 15 spaces. From 22 up
        // one space is used, since the unsigned subtraction would wrap for a longer name.
        line.append(name.size() < 22 ? 22 - name.size() : 1, ' ');
        line += value;
        report.Line(line);
    }
    report.Value("versionBlock", std::move(block));
    return report.Succeed();
}

} // namespace kestro::cli
