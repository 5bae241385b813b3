// The argument contract of every call by name, the same on every platform: what ITypeInfo::Invoke
// must be given before anything runs, and the arguments it hands the method. It is driven by the
// type description alone, so a method added there follows it without a line here.
//
// In this order, the first that fails ends the call with nothing run (*argErr, when given, is
// set for the errors of one argument and names it by its index in rgvarg):
//   1. DISPPARAMS: null; arguments without rgvarg; more named arguments than arguments; named
//      arguments without rgdispidNamedArgs                                        E_INVALIDARG
//   2. the member: no method of that DISPID, or a call that is no method call
//                                                                        DISP_E_MEMBERNOTFOUND
//   3. the count: anything but one argument per parameter ([out, retval] excluded), a missing one
//      as an extra one                                                    DISP_E_BADPARAMCOUNT
//   4. named arguments: each must name a different parameter by its position (what
//      GetIDsOfNames gives for the parameter's name), the retval excluded   DISP_E_NONAMEDARGS
//   5. each parameter in declaration order:
//        [in] BSTR     the argument converted as argument_coercion.h says         its error
//        [out] BSTR*   VT_BYREF|VT_BSTR or VT_BYREF|VT_VARIANT with a non-null pointer; any
//                      other form                                      DISP_E_TYPEMISMATCH
// Named arguments are rgvarg[0 .. cNamedArgs), the others follow last first.
#pragma once

#include "kestro/hosting/argument_coercion.h"
#include "kestro/hosting/type_description.h"
#include "kestro/platform/automation.h"

namespace kestro::hosting {

// Step 1 alone, for calls the type description does not know.
HRESULT CheckDispParams(const DISPPARAMS* params);

class BoundCall {
  public:
    BoundCall() = default;
    // Gives back the strings of [out] arguments that were never delivered.
    ~BoundCall();
    BoundCall(const BoundCall&) = delete;
    BoundCall& operator=(const BoundCall&) = delete;

    // Steps 1 to 5 for a method of `methods` (an interface's description). On success the method
    // and its arguments are ready.
    HRESULT Bind(DISPID id, WORD flags, DISPPARAMS* params, UINT* argErr,
                 std::span<const MethodDescription> methods = IOTPLibMethods());

    const MethodDescription& method() const { return *method_; }
    // The converted string of [in] parameter i.
    BSTR In(unsigned i) const { return strings_[i].get(); }
    // Where the method writes [out] parameter i: the caller's BSTR itself, or, for a by-reference
    // variant, a string of the call's own that Deliver puts there.
    BSTR* Out(unsigned i) { return variants_[i] ? &own_[i] : targets_[i]; }
    // After the method ran: each by-reference variant gets its string as VT_BSTR when the call
    // succeeded; otherwise the call's own strings are freed and the variants stay as they were.
    void Deliver(bool succeeded);

  private:
    static constexpr unsigned kMaxArguments = 4;
    const MethodDescription* method_ = nullptr;
    StringArgument strings_[kMaxArguments];
    BSTR* targets_[kMaxArguments] = {};
    VARIANT* variants_[kMaxArguments] = {};
    BSTR own_[kMaxArguments] = {};
};

} // namespace kestro::hosting
