// An in-memory peer at the socket seam: it hands out the bytes it holds in pieces of at most
// `piece` bytes, then reports a close (0) or an error (-1), and keeps whatever is sent to it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>

#include "kestro/agent/registration_frames.h"

namespace kestro::fuzz {

class MemoryStream : public agent::ByteStream {
  public:
    std::vector<unsigned char> inbox;
    std::size_t read = 0;
    std::size_t piece = 0;   // 0: as much as asked for
    long endResult = 0;      // what Receive reports once the inbox is empty
    bool overclaims = false; // report one byte more than was delivered, as a broken stream might
    std::vector<unsigned char> sent;

    long Receive(void* buffer, std::size_t capacity) override {
        if (read == inbox.size())
            return endResult;
        std::size_t n = std::min(capacity, inbox.size() - read);
        if (piece)
            n = std::min(n, piece);
        if (n)
            std::memcpy(buffer, inbox.data() + read, n);
        read += n;
        return static_cast<long>(overclaims ? n + 1 : n);
    }

    bool Send(const void* data, std::size_t length) override {
        const auto* p = static_cast<const unsigned char*>(data);
        sent.insert(sent.end(), p, p + length);
        OnSent();
        return true;
    }

  protected:
    virtual void OnSent() {}
};

} // namespace kestro::fuzz
