// Takes a fuzz input apart front to back. Past the end every read gives zeros or nothing, so a
// short input is simply a small case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestro::fuzz {

class ByteReader {
  public:
    ByteReader(const uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}

    std::size_t Left() const { return static_cast<std::size_t>(end_ - p_); }

    uint8_t Byte() { return p_ < end_ ? *p_++ : 0; }
    uint16_t Word() {
        const uint16_t lo = Byte();
        return static_cast<uint16_t>(lo | Byte() << 8);
    }

    // Up to n bytes (fewer at the end).
    std::vector<unsigned char> Bytes(std::size_t n) {
        if (n > Left())
            n = Left();
        std::vector<unsigned char> out(p_, p_ + n);
        p_ += n;
        return out;
    }

    // A length byte, then that many UTF-16 code units: any value, NULs and lone surrogates too.
    std::u16string Units(std::size_t maxUnits) {
        std::size_t n = Byte() % (maxUnits + 1);
        std::u16string out;
        while (n-- && Left() >= 2)
            out.push_back(static_cast<char16_t>(Word()));
        return out;
    }

  private:
    const uint8_t* p_;
    const uint8_t* end_;
};

} // namespace kestro::fuzz
