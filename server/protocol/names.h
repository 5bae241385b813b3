// The words of an enum, written once in a table beside it and looked up by one function, so that
// no enum has a switch of its own turning its values into text that could drift from another.
#pragma once

#include <array>
#include <cstddef>
#include <iterator>
#include <string_view>
#include <utility>

namespace otpd {

template <typename Enum> struct Named {
    Enum value;
    std::string_view name;
};

// Specialised beside each enum that has words: `names` holds each enumerator with its word, in
// the order they are declared, and `last` is the last enumerator, so that a table with a word
// missing, one too many or two out of order does not compile.
template <typename Enum> struct EnumNames;

template <typename Enum> constexpr bool names_in_order() {
    constexpr auto& names = EnumNames<Enum>::names;
    if (std::size(names) != static_cast<std::size_t>(EnumNames<Enum>::last) + 1) {
        return false;
    }
    for (std::size_t i = 0; i < std::size(names); ++i) {
        if (static_cast<std::size_t>(names[i].value) != i) {
            return false;
        }
    }
    return true;
}

template <typename Enum> constexpr std::size_t enum_count() {
    static_assert(names_in_order<Enum>(), "one word per enumerator, in their order");
    return std::size(EnumNames<Enum>::names);
}

template <typename Enum> constexpr std::string_view name_of(Enum value) {
    static_assert(names_in_order<Enum>(), "one word per enumerator, in their order");
    return EnumNames<Enum>::names[static_cast<std::size_t>(value)].name;
}

// Every enumerator, in order: for the loops that print one line per value.
template <typename Enum> constexpr std::array<Enum, enum_count<Enum>()> every() {
    return []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<Enum, sizeof...(I)>{EnumNames<Enum>::names[I].value...};
    }
    (std::make_index_sequence<enum_count<Enum>()>());
}

} // namespace otpd
