#include "options.h"

namespace kestro::cli {

bool ParseOptions(int argc, char** argv, int first, const std::vector<OptionSpec>& specs,
                  std::size_t maxPositional, ParsedOptions& out, std::string& why) {
    for (int i = first; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h")
            arg = "--help";
        if (arg == "--") {
            for (++i; i < argc; ++i)
                out.positional.emplace_back(argv[i]);
            break;
        }
        if (arg.size() < 2 || arg.compare(0, 2, "--") != 0) {
            out.positional.push_back(arg);
            continue;
        }
        std::string name = arg.substr(2);
        std::string value;
        bool inlineValue = false;
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
            inlineValue = true;
        }
        if (name == "help" || name == "json") {
            out.values[name] = "";
            continue;
        }
        const OptionSpec* spec = nullptr;
        for (const auto& s : specs)
            if (name == s.name)
                spec = &s;
        if (!spec) {
            why = "unknown option --" + name;
            return false;
        }
        if (spec->takesValue && !inlineValue) {
            if (i + 1 >= argc) {
                why = "--" + name + " needs a value";
                return false;
            }
            value = argv[++i];
        } else if (!spec->takesValue && inlineValue) {
            why = "--" + name + " takes no value";
            return false;
        }
        out.values[name] = value;
    }
    if (out.positional.size() > maxPositional && !out.Has("help")) {
        why = "unexpected argument '" + out.positional[maxPositional] + "'";
        return false;
    }
    return true;
}

} // namespace kestro::cli
