#include "kestro/hosting/argument_coercion.h"

#include <cstddef>
#include <cstring>

namespace kestro::hosting {

namespace {

// Zeros a buffer that held a secret; the volatile stores cannot be dropped as dead.
void Wipe(void* data, std::size_t size) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i)
        p[i] = 0;
}

// The size of the value a by-reference argument of this type points at; 0 for the types that are
// taken apart below or not at all.
std::size_t ReferencedSize(VARTYPE vt) {
    switch (vt) {
    case VT_I1:
    case VT_UI1:
        return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
        return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
        return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
        return 8;
    default:
        return 0;
    }
}

// The argument as a variant that holds its value itself, so that the conversion never follows a
// pointer. Nothing is owned by the copy.
HRESULT Plain(const VARIANT& argument, VARIANT& out) {
    if (!IsVariantType(argument.vt))
        return DISP_E_BADVARTYPE;
    VariantInit(&out);
    if (!(argument.vt & VT_BYREF)) {
        out = argument;
        return S_OK;
    }
    if (!argument.byref)
        return E_INVALIDARG;
    const VARTYPE vt = argument.vt & ~VT_BYREF;
    if (vt == VT_VARIANT) {
        const VARIANT& inner = *argument.pvarVal;
        // One level of reference is what a script's by-reference variable gives; a reference to
        // a reference is no value.
        if (inner.vt == (VT_BYREF | VT_VARIANT))
            return E_INVALIDARG;
        return Plain(inner, out);
    }
    if (vt & VT_ARRAY) {
        out.vt = vt; // refused by the conversion as every array is
        return S_OK;
    }
    out.vt = vt;
    if (const std::size_t size = ReferencedSize(vt)) {
        std::memcpy(&out.llVal, argument.byref, size);
        return S_OK;
    }
    switch (vt) {
    case VT_BSTR:
        out.bstrVal = *argument.pbstrVal;
        return S_OK;
    case VT_DISPATCH:
        out.pdispVal = *argument.ppdispVal;
        return S_OK;
    case VT_UNKNOWN:
        out.punkVal = *argument.ppunkVal;
        return S_OK;
    case VT_DECIMAL: {
        const DECIMAL value = *argument.pdecVal;
        out.decVal = value;
        out.vt = VT_DECIMAL; // after the value: on Windows the DECIMAL overlays vt
        return S_OK;
    }
    default:
        out.vt = VT_RECORD; // a record by reference: refused by the conversion
        return S_OK;
    }
}

} // namespace

bool IsVariantType(VARTYPE vt) {
    if (vt & ~(VT_TYPEMASK | VT_BYREF | VT_ARRAY))
        return false;
    switch (vt & VT_TYPEMASK) {
    case VT_EMPTY:
    case VT_NULL:
        // A reference to nothing, or to "no value", is no variant.
        return (vt & (VT_BYREF | VT_ARRAY)) == 0;
    case VT_I2:
    case VT_I4:
    case VT_R4:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
    case VT_BSTR:
    case VT_DISPATCH:
    case VT_ERROR:
    case VT_BOOL:
    case VT_VARIANT:
    case VT_UNKNOWN:
    case VT_DECIMAL:
    case VT_I1:
    case VT_UI1:
    case VT_UI2:
    case VT_UI4:
    case VT_I8:
    case VT_UI8:
    case VT_INT:
    case VT_UINT:
    case VT_RECORD:
        return true;
    default:
        return false;
    }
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
