// The BSTR that an [in] BSTR parameter receives for the VARIANT a caller passed, converted the
// way VariantChangeType converts to VT_BSTR:
//   VT_BSTR (a null BSTR included)            the string itself, not copied
//   VT_EMPTY                                  the empty string
//   VT_I1 .. VT_UI8, VT_INT, VT_UINT          the number in decimal
//   VT_BYREF with one of those                what it points at
//   VT_BYREF|VT_VARIANT                       the variant it points at, converted as above
//   VT_NULL and everything else               DISP_E_TYPEMISMATCH
// Only integers and strings are taken: a key or PIN is never meant as a floating-point number, a
// date or an object, and a silent conversion of those would pass text the caller never saw.
#pragma once

#include "kestro/platform/automation.h"

namespace kestro::hosting {

class StringArgument {
  public:
    StringArgument() = default;
    // A string made here is wiped before it is freed: PINs pass through here.
    ~StringArgument();
    StringArgument(const StringArgument&) = delete;
    StringArgument& operator=(const StringArgument&) = delete;

    // S_OK, DISP_E_TYPEMISMATCH or E_OUTOFMEMORY.
    HRESULT Assign(const VARIANT& argument);
    BSTR get() const { return value_; }

  private:
    BSTR value_ = nullptr;
    bool owned_ = false;
};

} // namespace kestro::hosting
