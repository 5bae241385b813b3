// The type description of IOTPLib and IOTPLib2 compiled into the agent: what KestroAgent.idl
// declares, as a table that calls by name are checked and converted against. The Windows build
// reads the same interface from its type library instead.
#pragma once

#include <cstddef>
#include <span>

#include "kestro/platform/automation.h"

namespace kestro::hosting {

enum class ParamKind : unsigned char {
    InString,  // [in] BSTR
    OutString, // [out] BSTR*: passed by reference by the caller
    RetInt,    // [out, retval] int*: the call's result, VT_INT
    RetString, // [out, retval] BSTR*: the call's result, VT_BSTR
};

struct ParamDescription {
    const char* name;
    ParamKind kind;
};

struct MethodDescription {
    DISPID id;
    const char* name;
    const char* helpString;
    ParamDescription params[5];
    unsigned paramCount; // all parameters, the retval one included
    // Arguments a caller passes in DISPPARAMS: every parameter but the retval one.
    unsigned ArgumentCount() const { return paramCount - 1; }
    ParamKind RetvalKind() const { return params[paramCount - 1].kind; }
};

inline constexpr const char kLibraryName[] = "KESTROAGENTLib";
inline constexpr const char kLibraryHelpString[] = "KestroAgent 1.0 Type Library";
inline constexpr unsigned short kLibraryMajor = 1;
inline constexpr unsigned short kLibraryMinor = 0;
inline constexpr LCID kLibraryLcid = 0x0409;
inline constexpr const char kInterfaceName[] = "IOTPLib";
inline constexpr const char kInterfaceHelpString[] = "IOTPLib Interface";
inline constexpr const char kInterface2Name[] = "IOTPLib2";
inline constexpr const char kInterface2HelpString[] = "IOTPLib2 Interface";
inline constexpr const char kClassName[] = "OTPLib";
inline constexpr const char kClassHelpString[] = "OTPLib Class";

// IOTPLib's eight methods in function-table order; DISPID = position.
std::span<const MethodDescription> IOTPLibMethods();
// IOTPLib2's: the same eight, then ReplacePIN (9).
std::span<const MethodDescription> IOTPLib2Methods();

// Case-insensitive, as automation names are. Null when methods has no such method.
const MethodDescription* FindMethod(std::span<const MethodDescription> methods,
                                    const OLECHAR* name);
const MethodDescription* FindMethod(std::span<const MethodDescription> methods, DISPID id);
// The same over IOTPLib's methods.
const MethodDescription* FindMethod(const OLECHAR* name);
const MethodDescription* FindMethod(DISPID id);
// The position of a parameter named name among method's parameters, or -1.
int FindParameter(const MethodDescription& method, const OLECHAR* name);

// The type information of IOTPLib over this description: GetIDsOfNames and Invoke with the
// automation conventions. A process-wide object; AddRef and Release only count.
ITypeInfo* IOTPLibTypeInfo();
// The same for IOTPLib2; its Invoke takes an IOTPLib2 instance.
ITypeInfo* IOTPLib2TypeInfo();

} // namespace kestro::hosting
