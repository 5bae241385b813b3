// The parts every IOTPLib method shares: the ANSI form of a text argument, the automation string
// made from a text result, and the process-wide lock around method bodies.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "kestro/platform/automation.h"

namespace kestro::agent {

// The ANSI form of a BSTR argument: a null BSTR is the empty text, and the text ends at its
// first NUL whatever the length prefix says. Characters the ANSI code page lacks become '?'.
// The bytes are wiped when the argument goes out of scope, since PINs and keys pass through here.
class AnsiArgument {
  public:
    explicit AnsiArgument(BSTR text);
    ~AnsiArgument();
    AnsiArgument(const AnsiArgument&) = delete;
    AnsiArgument& operator=(const AnsiArgument&) = delete;

    std::string_view view() const { return {bytes_.data(), length_}; }
    const char* c_str() const { return bytes_.data(); }

  private:
    std::vector<char> bytes_;
    std::size_t length_ = 0;
};

// A new BSTR holding text converted from the ANSI code page; an empty text gives an empty BSTR,
// not a null one. Null only when memory ran out.
BSTR AllocResultString(std::string_view ansi);
// A new BSTR holding UTF-16 text as it stands.
BSTR AllocResultString(const std::u16string& wide);

// Every method body that reaches the crypto library or the token store runs while holding this
// lock. The crypto library keeps its cipher engine and session key process-wide and the store's
// read-modify-write sequences are not atomic, so calls from objects on different threads must
// never overlap there. Bodies never call back into IOTPLib while holding it (it is not
// recursive). The network time methods, which touch neither, run without it so a slow time
// server never holds up a passcode.
std::unique_lock<std::mutex> LockMethodBody();

// One registration at a time: the session key that dhGen agrees stays in the crypto library
// until the exchange's sChDec, so two exchanges must never interleave. The exchange waits on its
// server as long as the network lets it, so this is a lock of its own: the exchange takes
// LockMethodBody() only around each call into the crypto library and the store, and a slow or
// silent OTP server holds up no other method. Taken before LockMethodBody(), never after it.
std::unique_lock<std::mutex> LockRegistration();

} // namespace kestro::agent
