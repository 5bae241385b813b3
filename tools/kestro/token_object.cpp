/*
 * Drives the token's automation object through IDispatch and puts its failures into words.
 * Activate has to succeed before Call can do anything; Call then looks the method up by name and
 * invokes it. Both return the HRESULT and fill error through DescribeHresult, and HintFor turns
 * the same code into a remedy. When the store could not be read, the text comes from the store
 * advice instead of the bare code.
 */
#include "token_object.h"

#include <algorithm>
#include <cstdio>

#include "kestro/platform/activation.h"
#include "store_advice.h"
#include "text.h"

namespace kestro::cli {

TokenObject::~TokenObject() {
    if (object_)
        object_->Release();
}

HRESULT TokenObject::Activate(std::string& error) {
    // The pointer is written straight into object_, so activate an object once. The reference it
    // brings is released by the destructor.
    HRESULT hr = platform::CreateInstanceFromProgId(kTokenProgId, IID_IDispatch,
                                                    reinterpret_cast<void**>(&object_));
    if (FAILED(hr)) {
        // Call and the destructor both take null to mean that there is no object, so a failed
        // activation must leave it null.
        object_ = nullptr;
        if (hr == REGDB_E_READREGDB) {
            // REGDB_E_READREGDB says merely that the store could not be read; the remembered fault
            // names the file and the reason. If no fault is remembered, the general message below
            // is used.
            if (StoreAdvice advice = AdviseOnLastStoreFault(); !advice.cause.empty()) {
                error = advice.cause;
                return hr;
            }
        }
        error = std::string("cannot create ") + kTokenProgId + ": " + DescribeHresult(hr);
        std::string detail = platform::LastActivationError();
        if (!detail.empty())
            error += " (" + detail + ")";
    }
    return hr;
}

HRESULT TokenObject::Call(const char16_t* method, std::vector<VARIANT>& arguments, VARIANT& result,
                          std::string& error) {
    // Done before the first return, so the caller may clear result whatever the outcome.
    // VariantInit does not release an earlier value, so pass in a variant that owns nothing.
    VariantInit(&result);
    if (!object_) {
        error = "the token object is not there";
        return E_UNEXPECTED;
    }
    LPOLESTR names[] = {const_cast<LPOLESTR>(method)};
    DISPID id = DISPID_UNKNOWN;
    HRESULT hr = object_->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    const std::string name = Utf16ToUtf8(method);
    if (FAILED(hr)) {
        error = "cannot find the method " + name + ": " + DescribeHresult(hr);
        return hr;
    }
    // Invoke expects the last argument first: (a, b, c) is passed as c, b, a. The variants are
    // copied bit by bit, so strings in them still belong to the caller's vector and must not be
    // cleared through this one.
    std::vector<VARIANT> reversed(arguments.rbegin(), arguments.rend());
    // The fields are the arguments, the ids of named arguments (none), and the two counts.
    DISPPARAMS params = {reversed.empty() ? nullptr : reversed.data(), nullptr,
                         static_cast<UINT>(reversed.size()), 0};
    EXCEPINFO exception{};
    UINT argError = 0;
    hr = object_->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result,
                         &exception, &argError);
    if (FAILED(hr)) {
        // Appended piece by piece: GCC 12 warns (falsely, -Wrestrict) on "literal" + string.
        error = name;
        error += " failed: ";
        error += DescribeHresult(hr);
        // This code merely says that the method raised an error; the method's own code is in the
        // scode of the exception record.
        if (hr == DISP_E_EXCEPTION) {
            error += ' ';
            error += DescribeHresult(exception.scode);
        }
        if (hr == DISP_E_TYPEMISMATCH) {
            error += " at argument ";
            // argError is an index into the reversed array, so it is turned back into declaration
            // order, counted from 0. With three arguments, argError 0 is the last one: 3 - 1 - 0
            // gives argument 2.
            error += std::to_string(arguments.size() - 1 - argError);
        }
    }
    return hr;
}

std::string DescribeHresult(HRESULT hr) {
    struct Name {
        HRESULT hr;
        const char* name;
    };
    static const Name kNames[] = {
        {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG"},
        {REGDB_E_READREGDB, "REGDB_E_READREGDB"},
        {E_ACCESSDENIED, "E_ACCESSDENIED"},
        {CO_E_DLLNOTFOUND, "CO_E_DLLNOTFOUND"},
        {CO_E_ERRORINDLL, "CO_E_ERRORINDLL"},
        {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE"},
        {TYPE_E_LIBNOTREGISTERED, "TYPE_E_LIBNOTREGISTERED"},
        {TYPE_E_CANTLOADLIBRARY, "TYPE_E_CANTLOADLIBRARY"},
        {DISP_E_UNKNOWNNAME, "DISP_E_UNKNOWNNAME"},
        {DISP_E_MEMBERNOTFOUND, "DISP_E_MEMBERNOTFOUND"},
        {DISP_E_TYPEMISMATCH, "DISP_E_TYPEMISMATCH"},
        {DISP_E_BADPARAMCOUNT, "DISP_E_BADPARAMCOUNT"},
        {DISP_E_EXCEPTION, "DISP_E_EXCEPTION"},
        {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
        {E_NOINTERFACE, "E_NOINTERFACE"},
        {E_POINTER, "E_POINTER"},
        {E_INVALIDARG, "E_INVALIDARG"},
        {E_FAIL, "E_FAIL"},
        {E_UNEXPECTED, "E_UNEXPECTED"},
        {S_OK, "S_OK"},
    };
    char code[16];
    // HRESULT is signed and failures are negative, while %X takes an unsigned value. A code that
    // is not in the table is returned as this number alone.
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    for (const auto& n : kNames)
        if (n.hr == hr)
            return std::string(n.name) + " (" + code + ")";
    return code;
}

std::string HintFor(HRESULT hr) {
    switch (hr) {
    case REGDB_E_CLASSNOTREG:
    case TYPE_E_LIBNOTREGISTERED:
        return "the token agent is not registered: run kestro regsvr";
    case CO_E_DLLNOTFOUND:
    case TYPE_E_CANTLOADLIBRARY:
        return "the registered agent library is gone: run kestro regsvr with the library's path";
    case REGDB_E_READREGDB: {
        // After a failed Activate this asks for the advice a second time. For a damaged store that
        // makes no second copy, because KeepCopy finds the one with the same time and size.
        std::string todo = AdviseOnLastStoreFault().todo;
        return todo.empty() ? "check the token store (kestro doctor)" : todo;
    }
    case E_ACCESSDENIED:
        return "keep the library where only you or root can change it (a folder such as "
               "/usr/lib, not one others may write) and run kestro regsvr with that path";
    case CO_E_ERRORINDLL:
        return "the registered agent library does not load: reinstall it and run kestro regsvr";
    default:
        return {};
    }
}

} // namespace kestro::cli
