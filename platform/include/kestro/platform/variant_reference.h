// Following a by-reference VARIANT to the value it points at, without owning anything. Used by
// the conversion that stands in for the platform's on POSIX, and by the hosting code that takes a
// call's arguments apart before any platform's conversion sees them, so both read references by
// the same rules:
//   a by-reference variant whose pointer is null                      E_INVALIDARG
//   VT_BYREF|VT_VARIANT holding another VT_BYREF|VT_VARIANT           E_INVALIDARG
//   VT_BYREF|VT_VARIANT holding what is not a variant type            DISP_E_BADVARTYPE
//   an array or a record by reference                                 DISP_E_TYPEMISMATCH
// Header-only: the same code serves both platforms.
#pragma once

#include <cstddef>
#include <cstring>

#include "kestro/platform/automation.h"

namespace kestro::platform {

// Whether base (vt without VT_BYREF and VT_ARRAY) is a type that holds a value. VT_EMPTY and
// VT_NULL, which hold none, are left to the caller's own rule.
inline bool HoldsValueType(VARTYPE base) {
    switch (base) {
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

// The size of the value a by-reference variant of this type points at, for the types kept in
// the variant's first eight bytes; 0 for the others.
inline std::size_t ReferencedSize(VARTYPE vt) {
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

// The value v refers to, as a variant that holds it itself; v itself when it is no reference.
// isVariantType is the caller's rule for what a VT_BYREF|VT_VARIANT may hold.
inline HRESULT DereferenceVariant(const VARIANT& v, VARIANT& out, bool (*isVariantType)(VARTYPE)) {
    VariantInit(&out);
    if (!(v.vt & VT_BYREF)) {
        out = v;
        return S_OK;
    }
    if (!v.byref)
        return E_INVALIDARG;
    const VARTYPE vt = v.vt & ~VT_BYREF;
    if (vt & VT_ARRAY)
        return DISP_E_TYPEMISMATCH;
    if (vt == VT_VARIANT) {
        const VARIANT& inner = *v.pvarVal;
        // One level of reference is what a script's by-reference variable gives; a reference to
        // a reference is no value.
        if (inner.vt == (VT_BYREF | VT_VARIANT))
            return E_INVALIDARG;
        if (!isVariantType(inner.vt))
            return DISP_E_BADVARTYPE;
        return DereferenceVariant(inner, out, isVariantType);
    }
    out.vt = vt;
    if (const std::size_t size = ReferencedSize(vt)) {
        std::memcpy(&out.llVal, v.byref, size);
        return S_OK;
    }
    switch (vt) {
    case VT_BSTR:
        out.bstrVal = *v.pbstrVal;
        return S_OK;
    case VT_DISPATCH:
        out.pdispVal = *v.ppdispVal;
        return S_OK;
    case VT_UNKNOWN:
        out.punkVal = *v.ppunkVal;
        return S_OK;
    case VT_DECIMAL: {
        const DECIMAL value = *v.pdecVal;
        out.decVal = value;
        out.vt = VT_DECIMAL; // after the value: on Windows the DECIMAL overlays vt
        return S_OK;
    }
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

} // namespace kestro::platform
