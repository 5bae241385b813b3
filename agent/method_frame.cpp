#include "kestro/agent/method_frame.h"

#include <cstdint>

#include "kestro/agent/secure_wipe.h"
#include "kestro/platform/codepage.h"

namespace kestro::agent {

AnsiArgument::AnsiArgument(BSTR text) {
    // OLECHAR is char16_t here and wchar_t on Windows; both are UTF-16 code units.
    const char16_t* units = reinterpret_cast<const char16_t*>(text);
    std::size_t count = 0;
    if (units)
        while (units[count] != 0)
            ++count;
    // Room for two bytes per unit plus two, so the conversion never grows the buffer and leaves
    // no unwiped copy of a secret behind in freed memory.
    bytes_.reserve(2 * count + 2);
    length_ = platform::WideToAnsi(units, bytes_);
    if (bytes_.empty())
        bytes_.push_back(0);
    if (length_ >= bytes_.size())
        length_ = bytes_.size() - 1;
}

AnsiArgument::~AnsiArgument() {
    if (!bytes_.empty())
        SecureWipe(bytes_.data(), bytes_.size());
}

BSTR AllocResultString(const std::u16string& wide) {
    if (wide.size() > UINT32_MAX / 2)
        return nullptr;
    return SysAllocStringLen(reinterpret_cast<const OLECHAR*>(wide.data()),
                             static_cast<UINT>(wide.size()));
}

BSTR AllocResultString(std::string_view ansi) {
    return AllocResultString(platform::AnsiToWide(ansi));
}

std::unique_lock<std::mutex> LockMethodBody() {
    static std::mutex bodyLock;
    return std::unique_lock<std::mutex>(bodyLock);
}

std::unique_lock<std::mutex> LockRegistration() {
    static std::mutex registrationLock;
    return std::unique_lock<std::mutex>(registrationLock);
}

} // namespace kestro::agent
