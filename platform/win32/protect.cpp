// Per-user data protection with CryptProtectData: only the same user on the same machine can
// open what it protects.
#include "kestro/platform/protect.h"

#include <climits>
#include <windows.h>

#include <dpapi.h>

namespace kestro::platform {

bool ProtectData(const unsigned char* data, std::size_t len, std::vector<unsigned char>& out) {
    out.clear();
    if ((!data && len > 0) || len > ULONG_MAX)
        return false;
    DATA_BLOB in{static_cast<DWORD>(len), const_cast<BYTE*>(data)};
    DATA_BLOB sealed{};
    // No user interface: the host may be a service or a script without a desktop.
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                          &sealed))
        return false;
    out.assign(sealed.pbData, sealed.pbData + sealed.cbData);
    LocalFree(sealed.pbData);
    return true;
}

bool UnprotectData(const unsigned char* data, std::size_t len, std::vector<unsigned char>& out) {
    out.clear();
    if (!data || len == 0 || len > ULONG_MAX)
        return false;
    DATA_BLOB in{static_cast<DWORD>(len), const_cast<BYTE*>(data)};
    DATA_BLOB opened{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &opened))
        return false;
    out.assign(opened.pbData, opened.pbData + opened.cbData);
    // The opened form is the secret itself: wipe the system's copy before handing it back.
    SecureZeroMemory(opened.pbData, opened.cbData);
    LocalFree(opened.pbData);
    return true;
}

ProtectionKeyState DescribeProtectionKey() {
    ProtectionKeyState state;
    state.inUse = ProtectionKeyPlace::System;
    return state;
}

bool MoveProtectionKey(ProtectionKeyPlace, std::string& why) {
    why = "Windows keeps the key itself (data protection of the user's logon)";
    return false;
}

} // namespace kestro::platform
