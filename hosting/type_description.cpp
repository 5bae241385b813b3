/*
 * Describes the automation methods in one compiled-in table and finds methods and parameters in it
 * by name or id. Both interfaces share the table: IOTPLib is its first eight rows, IOTPLib2 all of
 * it, so the second extends the first. Lookups are linear, and the method pointers they return
 * point into the span searched, so nothing has to be freed. Names match without regard to ASCII
 * case.
 */
#include "kestro/hosting/type_description.h"

namespace kestro::hosting {

namespace {

// The number closing each row is its parameter count and must agree with the list before it,
// because FindParameter looks no further than that. Row order matters too, as IOTPLib is cut off
// by position, not by id.
constexpr MethodDescription kMethods[] = {
    {1,
     "RegisterOTP",
     "method RegisterOTP",
     {{"bstrID", ParamKind::InString},
      {"bstrAuthCode", ParamKind::InString},
      {"pbstrErrorCode", ParamKind::OutString},
      {"pbstrErrorDesc", ParamKind::OutString},
      {"pnReturn", ParamKind::RetInt}},
     5},
    {2,
     "SetPIN",
     "method SetPIN",
     {{"bstrKey", ParamKind::InString},
      {"bstrPIN", ParamKind::InString},
      {"pnReturn", ParamKind::RetInt}},
     3},
    {3,
     "ChangePIN",
     "method ChangePIN",
     {{"bstrKey", ParamKind::InString},
      {"bstrNewPIN", ParamKind::InString},
      {"pnReturn", ParamKind::RetInt}},
     3},
    {4,
     "FetchPasscode",
     "method FetchPasscode",
     {{"bstrKey", ParamKind::InString},
      {"bstrPIN", ParamKind::InString},
      {"pbstrPasscode", ParamKind::RetString}},
     3},
    {5, "GetEnvInfo", "method GetEnvInfo", {{"pbstrInfo", ParamKind::RetString}}, 1},
    {6,
     "MatchPIN",
     "method MatchPIN",
     {{"bstrPIN", ParamKind::InString}, {"pnReturn", ParamKind::RetInt}},
     2},
    {7, "GetNtpTime", "method GetNtpTime", {{"pbstrNtpTime", ParamKind::RetString}}, 1},
    {8, "GetNtpTimeSecond", "method GetNtpTimeSecond", {{"pnSecond", ParamKind::RetInt}}, 1},
    // IOTPLib2 from here on.
    {9,
     "ReplacePIN",
     "method ReplacePIN",
     {{"bstrKey", ParamKind::InString},
      {"bstrOldPIN", ParamKind::InString},
      {"bstrNewPIN", ParamKind::InString},
      {"pnReturn", ParamKind::RetInt}},
     4},
};
// Must equal the number of rows above the IOTPLib2 mark. If a row were added there without raising
// it, GetNtpTimeSecond would drop out of IOTPLib.
constexpr std::size_t kIOTPLibMethodCount = 8;

// Automation names are ASCII here; case is folded the way the invariant locale folds ASCII.
bool NameEquals(const OLECHAR* wide, const char* ascii) {
    std::size_t i = 0;
    for (; ascii[i] != 0; ++i) {
        OLECHAR w = wide[i];
        // The wide name ended first; stopping here keeps the loop from reading past its
        // terminator.
        if (w == 0)
            return false;
        auto fold = [](unsigned c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; };
        if (fold(w) != fold(static_cast<unsigned char>(ascii[i])))
            return false;
    }
    // Both names must end together: "SetPINs" agrees with "SetPIN" for six letters and is rejected
    // here.
    return wide[i] == 0;
}

} // namespace

std::span<const MethodDescription> IOTPLibMethods() {
    return std::span<const MethodDescription>(kMethods).first(kIOTPLibMethodCount);
}

std::span<const MethodDescription> IOTPLib2Methods() {
    return kMethods;
}

const MethodDescription* FindMethod(std::span<const MethodDescription> methods,
                                    const OLECHAR* name) {
    if (!name)
        return nullptr;
    for (const auto& method : methods)
        if (NameEquals(name, method.name))
            return &method;
    return nullptr;
}

const MethodDescription* FindMethod(std::span<const MethodDescription> methods, DISPID id) {
    for (const auto& method : methods)
        if (method.id == id)
            return &method;
    return nullptr;
}

// Searches IOTPLib alone, so "ReplacePIN" gives null here; pass IOTPLib2Methods to the overload
// above to find it.
const MethodDescription* FindMethod(const OLECHAR* name) {
    return FindMethod(IOTPLibMethods(), name);
}

const MethodDescription* FindMethod(DISPID id) {
    return FindMethod(IOTPLibMethods(), id);
}

// The index counts from 0 in declared order and includes the return parameter: for SetPIN,
// "bstrpin" gives 1 and "pnReturn" gives 2.
int FindParameter(const MethodDescription& method, const OLECHAR* name) {
    if (!name)
        return -1;
    for (unsigned i = 0; i < method.paramCount; ++i)
        if (NameEquals(name, method.params[i].name))
            return static_cast<int>(i);
    return -1;
}

} // namespace kestro::hosting
