/*
 * Turns the DISPPARAMS of a call by name into arguments for a direct method call, and hands string
 * results back afterwards. Bind checks the structure, finds the method and pairs its parameters
 * with rgvarg entries; Deliver then fills the caller's VARIANT outputs, and the destructor frees
 * the strings still held in own_. A caller runs Bind, the method and Deliver in that order.
 */
#include "kestro/hosting/invoke_contract.h"

namespace kestro::hosting {

HRESULT CheckDispParams(const DISPPARAMS* params) {
    if (!params)
        return E_INVALIDARG;
    if (params->cArgs != 0 && !params->rgvarg)
        return E_INVALIDARG;
    if (params->cNamedArgs > params->cArgs)
        return E_INVALIDARG;
    if (params->cNamedArgs != 0 && !params->rgdispidNamedArgs)
        return E_INVALIDARG;
    return S_OK;
}

BoundCall::~BoundCall() {
    for (BSTR& text : own_) {
        SysFreeString(text);
        text = nullptr;
    }
}

HRESULT BoundCall::Bind(DISPID id, WORD flags, DISPPARAMS* params, UINT* argErr,
                        std::span<const MethodDescription> methods) {
    HRESULT hr = CheckDispParams(params);
    if (FAILED(hr))
        return hr;
    const MethodDescription* method = FindMethod(methods, id);
    // Every member is a method: a property access finds nothing.
    if (!method || !(flags & DISPATCH_METHOD))
        return DISP_E_MEMBERNOTFOUND;
    const UINT count = method->ArgumentCount();
    if (params->cArgs != count || count > kMaxArguments)
        return DISP_E_BADPARAMCOUNT;

    // Which rgvarg entry each parameter takes: named ones first, then the rest last first.
    UINT slot[kMaxArguments];
    bool named[kMaxArguments] = {};
    for (UINT j = 0; j < params->cNamedArgs; ++j) {
        const DISPID position = params->rgdispidNamedArgs[j];
        // Named positions must be in range and distinct. Negative ids such as DISPID_PROPERTYPUT
        // are refused before the cast to UINT could make large indexes of them.
        if (position < 0 || static_cast<UINT>(position) >= count || named[position])
            return DISP_E_NONAMEDARGS;
        named[position] = true;
        slot[position] = j;
    }
    // Positional arguments arrive in reverse, after the named ones. With three arguments and none
    // named, parameters 0, 1, 2 take entries 2, 1, 0; if entry 0 names position 2, parameters 0
    // and 1 take entries 2 and 1.
    UINT next = params->cArgs;
    for (UINT i = 0; i < count; ++i)
        if (!named[i])
            slot[i] = --next;

    for (UINT i = 0; i < count; ++i) {
        VARIANT& argument = params->rgvarg[slot[i]];
        hr = S_OK;
        switch (method->params[i].kind) {
        case ParamKind::InString:
            hr = strings_[i].Assign(argument);
            break;
        case ParamKind::OutString:
            if (argument.vt == (VT_BYREF | VT_BSTR) && argument.pbstrVal)
                targets_[i] = argument.pbstrVal;
            else if (argument.vt == (VT_BYREF | VT_VARIANT) && argument.pvarVal)
                variants_[i] = argument.pvarVal;
            else
                hr = DISP_E_TYPEMISMATCH;
            break;
        default:
            hr = DISP_E_BADPARAMCOUNT; // a retval among the arguments: the description is wrong
            break;
        }
        if (FAILED(hr)) {
            // The caller gets the index into rgvarg, which the reverse order makes different from
            // the parameter's position.
            if (argErr)
                *argErr = slot[i];
            return hr;
        }
    }
    method_ = method;
    return S_OK;
}

void BoundCall::Deliver(bool succeeded) {
    for (unsigned i = 0; i < kMaxArguments; ++i) {
        if (!variants_[i])
            continue;
        if (succeeded) {
            VariantClear(variants_[i]);
            variants_[i]->vt = VT_BSTR;
            // A null string reads as the empty one; hand out a real empty string all the same.
            variants_[i]->bstrVal = own_[i] ? own_[i] : SysAllocStringLen(nullptr, 0);
            // The VARIANT owns the string now, so the destructor must not free it as well.
            own_[i] = nullptr;
        }
        variants_[i] = nullptr;
    }
}

} // namespace kestro::hosting
