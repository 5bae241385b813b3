#include "kestro/hosting/argument_coercion.h"

#include <charconv>
#include <cstdint>
#include <type_traits>

namespace kestro::hosting {

namespace {

// Zeros a buffer that held a secret; the volatile stores cannot be dropped as dead.
void Wipe(void* data, std::size_t size) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i)
        p[i] = 0;
}

// Reads the integer a variant holds (directly or by reference). False when it holds none.
template <typename T>
bool Load(const VARIANT& v, const T& direct, bool& isSigned, std::int64_t& s, std::uint64_t& u) {
    T value;
    if (v.vt & VT_BYREF) {
        if (!v.byref)
            return false;
        value = *static_cast<const T*>(v.byref);
    } else {
        value = direct;
    }
    if constexpr (std::is_signed_v<T>) {
        isSigned = true;
        s = value;
    } else {
        isSigned = false;
        u = value;
    }
    return true;
}

bool ReadInteger(const VARIANT& v, bool& isSigned, std::int64_t& s, std::uint64_t& u) {
    switch (v.vt & ~VT_BYREF) {
    case VT_I1:
        return Load<signed char>(v, v.cVal, isSigned, s, u);
    case VT_I2:
        return Load<SHORT>(v, v.iVal, isSigned, s, u);
    case VT_I4:
        return Load<LONG>(v, v.lVal, isSigned, s, u);
    case VT_I8:
        return Load<std::int64_t>(v, v.llVal, isSigned, s, u);
    case VT_INT:
        return Load<INT>(v, v.intVal, isSigned, s, u);
    case VT_UI1:
        return Load<BYTE>(v, v.bVal, isSigned, s, u);
    case VT_UI2:
        return Load<USHORT>(v, v.uiVal, isSigned, s, u);
    case VT_UI4:
        return Load<ULONG>(v, v.ulVal, isSigned, s, u);
    case VT_UI8:
        return Load<std::uint64_t>(v, v.ullVal, isSigned, s, u);
    case VT_UINT:
        return Load<UINT>(v, v.uintVal, isSigned, s, u);
    default:
        return false;
    }
}

} // namespace

StringArgument::~StringArgument() {
    if (owned_ && value_) {
        Wipe(value_, SysStringLen(value_) * sizeof(OLECHAR));
        SysFreeString(value_);
    }
}

HRESULT StringArgument::Assign(const VARIANT& argument) {
    const VARIANT* v = &argument;
    if (v->vt == (VT_BYREF | VT_VARIANT)) {
        v = v->pvarVal;
        // One level of reference is what a script's by-reference variable gives; a reference
        // to a reference is no value.
        if (!v || v->vt == (VT_BYREF | VT_VARIANT))
            return DISP_E_TYPEMISMATCH;
    }
    switch (v->vt) {
    case VT_BSTR:
        value_ = v->bstrVal;
        return S_OK;
    case VT_BYREF | VT_BSTR:
        if (!v->pbstrVal)
            return DISP_E_TYPEMISMATCH;
        value_ = *v->pbstrVal;
        return S_OK;
    case VT_EMPTY:
        value_ = SysAllocStringLen(nullptr, 0);
        owned_ = true;
        return value_ ? S_OK : E_OUTOFMEMORY;
    default:
        break;
    }
    bool isSigned = false;
    std::int64_t s = 0;
    std::uint64_t u = 0;
    if (!ReadInteger(*v, isSigned, s, u))
        return DISP_E_TYPEMISMATCH;
    char digits[24];
    auto result = isSigned ? std::to_chars(digits, digits + sizeof digits, s)
                           : std::to_chars(digits, digits + sizeof digits, u);
    OLECHAR wide[24];
    UINT length = 0;
    for (const char* p = digits; p != result.ptr; ++p)
        wide[length++] = static_cast<OLECHAR>(*p);
    value_ = SysAllocStringLen(wide, length);
    owned_ = true;
    Wipe(digits, sizeof digits);
    Wipe(wide, sizeof wide);
    return value_ ? S_OK : E_OUTOFMEMORY;
}

} // namespace kestro::hosting
