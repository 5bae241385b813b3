/*
 * Sets variants to empty and, when clearing, first frees the string or releases the interface
 * pointer held by value.
 */
#include "kestro/platform/automation.h"

#include <cstring>

void VariantInit(VARIANT* value) {
    if (!value)
        return;
    // The old content is overwritten without being released, so a variant already in use needs
    // VariantClear instead.
    std::memset(value, 0, sizeof(*value));
    value->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* value) {
    if (!value)
        return E_INVALIDARG;
    // A by-reference variant points at storage its creator still owns.
    if ((value->vt & VT_BYREF) == 0) {
        switch (value->vt) {
        case VT_BSTR:
            SysFreeString(value->bstrVal);
            break;
        case VT_UNKNOWN:
            if (value->punkVal)
                value->punkVal->Release();
            break;
        case VT_DISPATCH:
            if (value->pdispVal)
                value->pdispVal->Release();
            break;
        default:
            break;
        }
    }
    // With the type back at VT_EMPTY, a second VariantClear finds nothing to release.
    std::memset(value, 0, sizeof(*value));
    value->vt = VT_EMPTY;
    return S_OK;
}
