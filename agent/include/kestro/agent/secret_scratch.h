// A working area for one method body's secrets, on pages of their own that stay out of core
// dumps (platform/secret_memory.h) and are wiped when the body ends, on every way out.
#pragma once

#include <new>
#include <type_traits>

#include "kestro/platform/secret_memory.h"

namespace kestro::agent {

template <typename T> class SecretScratch {
    static_assert(std::is_trivially_destructible_v<T>, "the area is wiped, never destroyed");

  public:
    // Throws std::bad_alloc when no pages can be had (the method frame turns that into
    // E_OUTOFMEMORY).
    SecretScratch() {
        void* pages = platform::AllocateSecretPages(sizeof(T));
        if (!pages)
            throw std::bad_alloc();
        value_ = new (pages) T{};
    }
    ~SecretScratch() { platform::FreeSecretPages(value_, sizeof(T)); }
    SecretScratch(const SecretScratch&) = delete;
    SecretScratch& operator=(const SecretScratch&) = delete;

    T* operator->() const { return value_; }
    T& operator*() const { return *value_; }

  private:
    T* value_ = nullptr;
};

} // namespace kestro::agent
