// Text between the terminal (UTF-8) and automation strings (UTF-16), and owned BSTRs. Secrets
// are held in kestro::Secret and wiped with kestro::Wipe (kestro/common/secret.h).
#pragma once

#include <string>
#include <string_view>

#include "kestro/common/secret.h"
#include "kestro/platform/automation.h"

namespace kestro::cli {

// Invalid UTF-8 bytes become U+FFFD, as the terminal would show them.
std::u16string Utf8ToUtf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
std::string BstrToUtf8(BSTR text);

// Owns a BSTR; when it held a secret, the units are wiped before it is freed.
class OwnedBstr {
  public:
    OwnedBstr() = default;
    explicit OwnedBstr(std::string_view utf8, bool secret = false);
    ~OwnedBstr();
    OwnedBstr(const OwnedBstr&) = delete;
    OwnedBstr& operator=(const OwnedBstr&) = delete;
    BSTR get() const { return value_; }
    BSTR* out();

  private:
    BSTR value_ = nullptr;
    bool secret_ = false;
};

} // namespace kestro::cli
