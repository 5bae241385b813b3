// Text between the terminal (UTF-8) and automation strings (UTF-16), and owned BSTRs.
#pragma once

#include <string>
#include <string_view>

#include "kestro/platform/automation.h"

namespace kestro::cli {

// Invalid UTF-8 bytes become U+FFFD, as the terminal would show them.
std::u16string Utf8ToUtf16(std::string_view text);
// Unpaired surrogates become U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text);
std::string BstrToUtf8(BSTR text);

// Zeros memory in a way the compiler keeps.
void Wipe(void* data, std::size_t size);

// A string that held a PIN, key or code: wiped when it goes.
class Secret {
  public:
    Secret() = default;
    explicit Secret(std::string text) : text_(std::move(text)) {}
    ~Secret() { Clear(); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    Secret(Secret&&) = delete;
    Secret& operator=(Secret&&) = delete;
    void Clear() {
        Wipe(text_.data(), text_.size());
        text_.clear();
    }
    std::string& text() { return text_; }
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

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
