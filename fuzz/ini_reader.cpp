// The INI reader over any file: the configuration file sits beside the host or in the current
// directory and anyone who can write there decides its bytes. Whatever the file, section, key
// and buffer size, the value comes back NUL-terminated inside the buffer, and the registration
// client's reading of the server address holds up too.
//
// Input: buffer size, flags (bit 0: null section, bit 1: null key, bit 2: null default), the
// section, key and default as three NUL-terminated texts, then the file's bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "kestro/agent/registration_config.h"
#include "kestro/platform/ini.h"
#include "support/fuzz_check.h"

namespace {

// One NUL-terminated text from the input (the rest of it when there is no NUL).
std::string TakeText(const uint8_t*& p, const uint8_t* end) {
    const uint8_t* zero = static_cast<const uint8_t*>(std::memchr(p, 0, end - p));
    const uint8_t* stop = zero ? zero : end;
    std::string text(reinterpret_cast<const char*>(p), stop - p);
    p = zero ? zero + 1 : end;
    return text;
}

const std::string& FilePath() {
    static const std::string path = (kestro::fuzz::ScratchDir() / "fuzz.ini").string();
    return path;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 64 * 1024)
        return 0;
    const size_t capacity = data[0];
    const uint8_t flags = data[1];
    const uint8_t* p = data + 2;
    const uint8_t* end = data + size;
    const std::string section = TakeText(p, end);
    const std::string key = TakeText(p, end);
    const std::string fallback = TakeText(p, end);
    {
        FILE* f = std::fopen(FilePath().c_str(), "wb");
        FUZZ_CHECK(f);
        if (end > p)
            FUZZ_CHECK(std::fwrite(p, 1, end - p, f) == static_cast<size_t>(end - p));
        std::fclose(f);
    }

    // A buffer of exactly the size given, so ASan sees a write past it.
    auto buffer = std::make_unique<char[]>(capacity ? capacity : 1);
    std::memset(buffer.get(), 0x7F, capacity ? capacity : 1);
    const size_t n = kestro::platform::ReadProfileString(
        (flags & 1) ? nullptr : section.c_str(), (flags & 2) ? nullptr : key.c_str(),
        (flags & 4) ? nullptr : fallback.c_str(), buffer.get(), capacity, FilePath().c_str());
    if (capacity == 0) {
        FUZZ_CHECK(n == 0 && buffer[0] == 0x7F);
    } else {
        FUZZ_CHECK(n < capacity);
        FUZZ_CHECK(buffer[n] == 0);
        // A small buffer holds the start of what a large one holds, cut at size - 1.
        std::string whole(4096, '\x7F');
        const size_t all = kestro::platform::ReadProfileString(
            (flags & 1) ? nullptr : section.c_str(), (flags & 2) ? nullptr : key.c_str(),
            (flags & 4) ? nullptr : fallback.c_str(), whole.data(), whole.size(),
            FilePath().c_str());
        FUZZ_CHECK(all < whole.size());
        FUZZ_CHECK(n == std::min(all, capacity - 1));
        FUZZ_CHECK(std::memcmp(buffer.get(), whole.data(), n) == 0);
    }
    (void)kestro::platform::ReadProfileInt((flags & 1) ? nullptr : section.c_str(),
                                           (flags & 2) ? nullptr : key.c_str(), 7,
                                           FilePath().c_str());

    const kestro::agent::ServerAddress server = kestro::agent::ReadServerAddress(FilePath());
    FUZZ_CHECK(server.host.find('\0') == std::string::npos);
    return 0;
}
