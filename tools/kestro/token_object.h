// The token's automation object as a script host sees it: activated by ProgID, its methods
// called by name (GetIDsOfNames, then Invoke with the arguments last first).
#pragma once

#include <string>
#include <vector>

#include "kestro/platform/automation.h"

namespace kestro::cli {

inline constexpr const char kTokenProgId[] = "KestroAgent.OTPLib";

class TokenObject {
  public:
    TokenObject() = default;
    ~TokenObject();
    TokenObject(const TokenObject&) = delete;
    TokenObject& operator=(const TokenObject&) = delete;

    // Creates the object; on failure says why and what to do in error.
    HRESULT Activate(std::string& error);

    // Calls method by name with arguments in declaration order; result receives the method's
    // return value. On failure says why in error.
    HRESULT Call(const char16_t* method, std::vector<VARIANT>& arguments, VARIANT& result,
                 std::string& error);

  private:
    IDispatch* object_ = nullptr;
};

// "TYPE_E_LIBNOTREGISTERED (0x8002801D)" and the like.
std::string DescribeHresult(HRESULT hr);

// What to do about an activation or call error, or empty.
std::string HintFor(HRESULT hr);

} // namespace kestro::cli
