#include "kestro/hosting/argument_coercion.h"

#include <cstddef>

#include "kestro/platform/variant_reference.h"

namespace kestro::hosting {

namespace {

// Zeros a buffer that held a secret; the volatile stores cannot be dropped as dead.
void Wipe(void* data, std::size_t size) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i)
        p[i] = 0;
}

// The argument as a variant that holds its value itself, so that the conversion never follows a
// pointer. Nothing is owned by the copy.
HRESULT Plain(const VARIANT& argument, VARIANT& out) {
    if (!IsVariantType(argument.vt))
        return DISP_E_BADVARTYPE;
    return platform::DereferenceVariant(argument, out, IsVariantType);
}

} // namespace

bool IsVariantType(VARTYPE vt) {
    if (vt & ~(VT_TYPEMASK | VT_BYREF | VT_ARRAY))
        return false;
    const VARTYPE base = vt & VT_TYPEMASK;
    if (base == VT_EMPTY || base == VT_NULL)
        // A reference to nothing, or to "no value", is no variant.
        return (vt & (VT_BYREF | VT_ARRAY)) == 0;
    return platform::HoldsValueType(base);
}

StringArgument::~StringArgument() {
    if (owned_ && value_) {
        Wipe(value_, SysStringLen(value_) * sizeof(OLECHAR));
        SysFreeString(value_);
    }
}

HRESULT StringArgument::Assign(const VARIANT& argument) {
    VARIANT plain;
    HRESULT hr = Plain(argument, plain);
    if (FAILED(hr))
        return hr;
    switch (plain.vt) {
    case VT_BSTR:
        value_ = plain.bstrVal;
        return S_OK;
    case VT_DISPATCH:
        // An object converts through its default value; without an object there is none.
        if (!plain.pdispVal)
            return DISP_E_BADVARTYPE;
        break;
    case VT_NULL:
    case VT_ERROR:
    case VT_UNKNOWN:
    case VT_VARIANT:
    case VT_RECORD:
        // No text: settled here, so that no platform's conversion looks inside them.
        return DISP_E_TYPEMISMATCH;
    default:
        if (plain.vt & VT_ARRAY)
            return DISP_E_TYPEMISMATCH;
        break;
    }
    VARIANT text;
    VariantInit(&text);
    hr = VariantChangeTypeEx(&text, &plain, kArgumentLocale, 0, VT_BSTR);
    if (FAILED(hr))
        return hr;
    if (text.vt != VT_BSTR) {
        VariantClear(&text);
        return DISP_E_TYPEMISMATCH;
    }
    value_ = text.bstrVal;
    owned_ = true;
    return S_OK;
}

} // namespace kestro::hosting
