// The kestro commands. Each takes the whole command line (argv[1] is the command's name) and
// returns the exit code: 0 success, 1 the method reported failure, 2 usage or activation error.
#pragma once

#include <string>
#include <vector>

#include "options.h"
#include "report.h"

namespace kestro::cli {

int RunRegsvr(int argc, char** argv);
int RunRegister(int argc, char** argv);
int RunSetPin(int argc, char** argv);
int RunChangePin(int argc, char** argv);
int RunRebindPin(int argc, char** argv);
int RunMatchPin(int argc, char** argv);
int RunPasscode(int argc, char** argv);
int RunInfo(int argc, char** argv);
int RunNtpTime(int argc, char** argv);
int RunNtpSecond(int argc, char** argv);
int RunDoctor(int argc, char** argv);
int RunProtectionKey(int argc, char** argv);
int RunVersion(int argc, char** argv);

// Parses a command's options. Returns -1 to go on; otherwise the exit code to return at once
// (0 after printing help, 2 after a usage error).
int PrepareCommand(int argc, char** argv, const std::vector<OptionSpec>& specs,
                   std::size_t maxPositional, const char* help, ParsedOptions& options);

// Under --json a usage error is one JSON object on stdout as well: "ok" false, the error, and
// the usage line of the help as the hint.
void PrintUsageErrorJson(const std::string& error, const std::string& usage);

// The installed agent library: KESTRO_RELATIVE_LIBDIR/libKestroAgent.so from the kestro
// program's directory.
std::string DefaultAgentLibrary();

} // namespace kestro::cli
