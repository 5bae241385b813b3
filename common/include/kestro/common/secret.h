// Owners of secrets (passcodes, PINs, authorization codes, keys typed by users, seeds, session
// and server keys) that wipe what they held on every way out, so that no caller has to remember
// a wipe before each return.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestro {

// Zeros memory in a way the compiler keeps.
inline void Wipe(void* data, std::size_t size) {
    if (data == nullptr || size == 0)
        return;
#if defined(__GNUC__) || defined(__clang__)
    std::memset(data, 0, size);
    // The empty asm claims to read the memory behind data, so the memset is not a dead store the
    // optimiser may drop when the buffer goes out of scope right after. A byte-wise volatile loop
    // does the same at a byte a cycle.
    __asm__ __volatile__("" : : "r"(data) : "memory");
#else
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i)
        p[i] = 0;
#endif
}

// Zeros a string or a vector up to its capacity and leaves it empty, its buffer kept: a text
// that shrank still holds its old end beyond its size.
template <typename Contiguous>
requires requires(Contiguous& c) {
    c.capacity();
    c.data();
}
void Wipe(Contiguous& contents) {
    // Grown to its capacity in place, so that every byte it owns is inside its size.
    contents.resize(contents.capacity());
    Wipe(contents.data(), contents.size() * sizeof(*contents.data()));
    contents.clear();
}

// A text that held a secret. A text it is built from is copied, and wiped when handed over as
// an rvalue; moving a Secret copies it and wipes the one moved from (moving a std::string would
// leave the characters of a short text behind in it). Text that grows past its capacity leaves
// a copy of its beginning in the memory it gives back: reserve the longest while it is empty.
class Secret {
  public:
    Secret() = default;
    Secret(std::string_view text) : text_(text) {}
    Secret(const char* text) : text_(text) {}
    Secret(const std::string& text) : text_(text) {}
    Secret(std::string&& text) : text_(text) { Wipe(text); }
    ~Secret() { Clear(); }
    Secret(const Secret&) = delete;
    Secret& operator=(const Secret&) = delete;
    Secret(Secret&& other) : text_(other.text_) { other.Clear(); }
    Secret& operator=(Secret&& other) {
        if (this != &other) {
            Clear();
            text_.assign(other.text_);
            other.Clear();
        }
        return *this;
    }

    void Clear() { Wipe(text_); }
    std::string& text() { return text_; }
    const std::string& text() const { return text_; }
    bool empty() const { return text_.empty(); }

  private:
    std::string text_;
};

// Bytes of a fixed size that held a secret: a seed, a key, a digest of one. Zero when made.
// Copies are wiped as well; equal compares in constant time.
template <std::size_t N> class SecretBytes {
  public:
    SecretBytes() = default;
    SecretBytes(const SecretBytes&) = default;
    SecretBytes& operator=(const SecretBytes&) = default;
    ~SecretBytes() { Clear(); }

    void Clear() { Wipe(bytes_.data(), N); }
    std::uint8_t* data() { return bytes_.data(); }
    const std::uint8_t* data() const { return bytes_.data(); }
    static constexpr std::size_t size() { return N; }
    std::uint8_t& operator[](std::size_t i) { return bytes_[i]; }
    const std::uint8_t& operator[](std::size_t i) const { return bytes_[i]; }
    std::uint8_t* begin() { return bytes_.data(); }
    std::uint8_t* end() { return bytes_.data() + N; }
    const std::uint8_t* begin() const { return bytes_.data(); }
    const std::uint8_t* end() const { return bytes_.data() + N; }

    friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
        unsigned difference = 0;
        for (std::size_t i = 0; i < N; ++i)
            difference |= static_cast<unsigned>(a.bytes_[i] ^ b.bytes_[i]);
        return difference == 0;
    }

  private:
    std::array<std::uint8_t, N> bytes_{};
};

// Bytes of a size known only at run time that held a secret (a decrypted request, a reply
// carrying a seed). A vector handed over, or a SecretBuffer moved, gives up its whole buffer, so
// nothing stays behind in the one moved from.
class SecretBuffer {
  public:
    SecretBuffer() = default;
    explicit SecretBuffer(std::vector<std::uint8_t>&& bytes) : bytes_(std::move(bytes)) {}
    ~SecretBuffer() { Clear(); }
    SecretBuffer(const SecretBuffer&) = delete;
    SecretBuffer& operator=(const SecretBuffer&) = delete;
    SecretBuffer(SecretBuffer&&) = default;
    SecretBuffer& operator=(SecretBuffer&& other) {
        if (this != &other) {
            Clear();
            bytes_ = std::move(other.bytes_);
        }
        return *this;
    }

    void Clear() { Wipe(bytes_); }
    std::vector<std::uint8_t>& bytes() { return bytes_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  private:
    std::vector<std::uint8_t> bytes_;
};

} // namespace kestro
