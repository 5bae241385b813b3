// Where PINs and keys come from. Never the command line, which every user of the machine can
// read in the process list: the terminal without echo, standard input (--stdin, one per line),
// or for the key a file only its owner can read (--key-file).
#pragma once

#include <string>

#include "text.h"

namespace kestro::cli {

class SecretSource {
  public:
    // fromStdin: read lines from standard input instead of the terminal.
    explicit SecretSource(bool fromStdin) : fromStdin_(fromStdin) {}

    // One secret: the next line of standard input, or typed at the terminal after prompt with
    // echo off. False with why set when there is none (end of input, no terminal).
    bool Read(const char* prompt, Secret& out, std::string& why);
    bool FromStdin() const { return fromStdin_; }

  private:
    bool fromStdin_;
};

// The first line of a regular file owned by the user with no access for group or others.
bool ReadKeyFile(const std::string& path, Secret& out, std::string& why);
// The same for another secret; what names it in the messages ("authorization code file").
bool ReadSecretFile(const std::string& path, const std::string& what, Secret& out,
                    std::string& why);

// Makes the process non-dumpable from the first secret it reads to its end: no core dump, and
// other processes of the same user can neither trace it nor read its memory. Every reader above
// calls it before it reads.
void KeepSecretsOutOfDumps();

} // namespace kestro::cli
