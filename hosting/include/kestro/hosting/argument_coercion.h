// The BSTR that an [in] BSTR parameter receives for the VARIANT a caller passed: the standard
// conversion to VT_BSTR (VariantChangeTypeEx, in the type library's locale 0x0409 whatever the
// caller's, so that a date or a fraction reads the same for every user and on every platform).
// Before anything is converted, what could make the platform's own conversion read through a bad
// pointer is refused here:
//   not a variant type at all (VT_VOID, 0x7777, VT_BYREF|VT_EMPTY, ...)   DISP_E_BADVARTYPE
//   a by-reference argument whose pointer is null                         E_INVALIDARG
//   VT_BYREF|VT_VARIANT holding another VT_BYREF|VT_VARIANT               E_INVALIDARG
//   VT_BYREF|VT_VARIANT holding what is not a variant type                DISP_E_BADVARTYPE
// A BSTR (directly or by reference) is taken as it is, a null one included.
#pragma once

#include "kestro/platform/automation.h"

namespace kestro::hosting {

// The locale every conversion of a call's arguments is made in: the type library's.
inline constexpr LCID kArgumentLocale = 0x0409;

// Whether vt names a value a VARIANT can hold (with VT_BYREF or VT_ARRAY).
bool IsVariantType(VARTYPE vt);

class StringArgument {
  public:
    StringArgument() = default;
    // A string made here is wiped before it is freed: PINs pass through here.
    ~StringArgument();
    StringArgument(const StringArgument&) = delete;
    StringArgument& operator=(const StringArgument&) = delete;

    // S_OK, or the conversion's error (DISP_E_TYPEMISMATCH, DISP_E_BADVARTYPE, DISP_E_OVERFLOW,
    // E_INVALIDARG, E_OUTOFMEMORY).
    HRESULT Assign(const VARIANT& argument);
    BSTR get() const { return value_; }

  private:
    BSTR value_ = nullptr;
    bool owned_ = false;
};

} // namespace kestro::hosting
