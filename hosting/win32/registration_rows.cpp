// kestro-registration-rows: the class registration of KestroAgent.dll as rows of an MSI
// Registry table, taken from the DLL's own DllRegisterServer so the installer writes exactly
// what regsvr32 would, from the same registration script and type library, and no second list
// has to be kept by hand.
//
//   kestro-registration-rows DLL OUT.idt FILE_KEY DIRECTORY_PROPERTY COMPONENT
//
// HKEY_CLASSES_ROOT is redirected (RegOverridePredefKey) to a scratch key of the current user
// while DllRegisterServer runs; what lands there is written out as an IDT table for msibuild.
// Values naming the DLL become [#FILE_KEY] (its full path) or [!FILE_KEY] (its short path), the
// DLL's folder becomes [DIRECTORY_PROPERTY]; any other mention of where the DLL was loaded from
// is an error, as is a value of a type the Registry table cannot carry. A key with no values
// becomes a '*' row: created on install, removed on uninstall. Run it in a Wine prefix (or on a
// machine) where KestroAgent is not registered: the 32-bit view's interface keys are read from
// the registry itself (see CollectThirtyTwoBitInterfaces).
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

const wchar_t kScratchKey[] = L"Software\\KestroRegistrationRows";

struct Row {
    std::wstring key;
    std::wstring name;
    std::wstring value;
};

struct Paths {
    std::wstring dll, shortDll, folder, shortFolder;
    std::wstring fileKey, folderProperty;
};

int Fail(const wchar_t* what, long code = 0) {
    if (code)
        std::fwprintf(stderr, L"kestro-registration-rows: %ls (error 0x%08lx)\n", what,
                      static_cast<unsigned long>(code));
    else
        std::fwprintf(stderr, L"kestro-registration-rows: %ls\n", what);
    return 1;
}

bool EqualNoCase(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

bool ContainsNoCase(const std::wstring& text, const std::wstring& part) {
    if (part.empty() || part.size() > text.size())
        return false;
    for (std::size_t at = 0; at + part.size() <= text.size(); ++at)
        if (CompareStringOrdinal(text.c_str() + at, static_cast<int>(part.size()), part.c_str(),
                                 static_cast<int>(part.size()), TRUE) == CSTR_EQUAL)
            return true;
    return false;
}

// A formatted column takes '[' and ']' as the start and end of a property reference.
std::wstring EscapeFormatted(const std::wstring& text) {
    std::wstring out;
    for (wchar_t c : text) {
        if (c == L'[')
            out += L"[\\[]";
        else if (c == L']')
            out += L"[\\]]";
        else
            out += c;
    }
    return out;
}

// The installer's form of a string value, or false when it names where the DLL was loaded from
// in a way the rows cannot follow to the installed folder.
bool StringValue(const std::wstring& text, const Paths& paths, std::wstring& out) {
    if (EqualNoCase(text, paths.dll)) {
        out = L"[#" + paths.fileKey + L"]";
    } else if (EqualNoCase(text, paths.shortDll)) {
        out = L"[!" + paths.fileKey + L"]";
    } else if (EqualNoCase(text, paths.folder)) {
        out = L"[" + paths.folderProperty + L"]";
    } else if (ContainsNoCase(text, paths.folder) || ContainsNoCase(text, paths.shortFolder)) {
        return false;
    } else {
        out = EscapeFormatted(text);
        // A leading '#' marks a typed value; "##" is a string that starts with '#'.
        if (!out.empty() && out[0] == L'#')
            out.insert(0, L"#");
    }
    return true;
}

long Collect(HKEY parent, const std::wstring& path, const std::wstring& relative,
             const Paths& paths, std::vector<Row>& rows, std::wstring& problem, REGSAM view = 0) {
    HKEY key = nullptr;
    long status = RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ | view, &key);
    if (status != ERROR_SUCCESS)
        return status;
    DWORD subkeys = 0, values = 0, longestName = 0, longestValue = 0;
    status = RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values,
                              &longestName, &longestValue, nullptr, nullptr);
    if (status == ERROR_SUCCESS && !relative.empty() && values == 0 && subkeys == 0)
        rows.push_back({relative, L"*", L""});
    for (DWORD i = 0; status == ERROR_SUCCESS && i < values; ++i) {
        std::wstring name(longestName + 1, L'\0');
        std::vector<BYTE> data(longestValue + sizeof(wchar_t));
        DWORD nameSize = longestName + 1, dataSize = longestValue, type = 0;
        status =
            RegEnumValueW(key, i, name.data(), &nameSize, nullptr, &type, data.data(), &dataSize);
        if (status != ERROR_SUCCESS)
            break;
        name.resize(nameSize);
        std::wstring value;
        if (type == REG_SZ || type == REG_EXPAND_SZ) {
            std::wstring text(reinterpret_cast<const wchar_t*>(data.data()),
                              dataSize / sizeof(wchar_t));
            while (!text.empty() && text.back() == L'\0')
                text.pop_back();
            if (!StringValue(text, paths, value)) {
                problem = relative + L" holds a path the installer cannot map: " + text;
                status = ERROR_INVALID_DATA;
                break;
            }
            if (type == REG_EXPAND_SZ)
                value.insert(0, L"#%");
        } else if (type == REG_DWORD && dataSize == sizeof(DWORD)) {
            DWORD number = 0;
            std::memcpy(&number, data.data(), sizeof number);
            value = L"#" + std::to_wstring(number);
        } else {
            problem = relative + L"\\" + name + L" has a value type the rows do not carry";
            status = ERROR_INVALID_DATA;
            break;
        }
        if (relative.empty()) {
            problem = L"a value at the root of the class registry";
            status = ERROR_INVALID_DATA;
            break;
        }
        rows.push_back({relative, name, value});
    }
    for (DWORD i = 0; status == ERROR_SUCCESS && i < subkeys; ++i) {
        wchar_t name[256];
        DWORD nameSize = 256;
        status = RegEnumKeyExW(key, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
        if (status != ERROR_SUCCESS)
            break;
        status = Collect(parent, path + L"\\" + name,
                         relative.empty() ? std::wstring(name) : relative + L"\\" + name, paths,
                         rows, problem, view);
    }
    RegCloseKey(key);
    return status;
}

// RegisterTypeLib writes each interface's keys in the 32-bit view too, and that write does not
// follow the redirected root. Run in a prefix of its own, the 32-bit view's keys of the
// interfaces just registered are the ones it wrote; they become rows under Wow6432Node, where
// the 32-bit view of the class registry lives.
long CollectThirtyTwoBitInterfaces(const Paths& paths, std::vector<Row>& rows,
                                   std::wstring& problem) {
    const std::wstring prefix = L"Interface\\";
    std::vector<std::wstring> interfaces;
    for (const Row& row : rows) {
        if (row.key.compare(0, prefix.size(), prefix) != 0 ||
            row.key.find(L'\\', prefix.size()) != std::wstring::npos)
            continue;
        bool seen = false;
        for (const auto& known : interfaces)
            seen = seen || known == row.key;
        if (!seen)
            interfaces.push_back(row.key);
    }
    for (const std::wstring& key : interfaces) {
        HKEY probe = nullptr;
        if (RegOpenKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ | KEY_WOW64_32KEY, &probe) !=
            ERROR_SUCCESS)
            continue;
        RegCloseKey(probe);
        const long status = Collect(HKEY_CLASSES_ROOT, key, L"Wow6432Node\\" + key, paths, rows,
                                    problem, KEY_WOW64_32KEY);
        if (status != ERROR_SUCCESS)
            return status;
    }
    return ERROR_SUCCESS;
}

std::wstring FullPath(const wchar_t* path) {
    wchar_t buffer[MAX_PATH];
    const DWORD size = GetFullPathNameW(path, MAX_PATH, buffer, nullptr);
    return size && size < MAX_PATH ? std::wstring(buffer, size) : std::wstring();
}

std::wstring ShortPath(const std::wstring& path) {
    wchar_t buffer[MAX_PATH];
    const DWORD size = GetShortPathNameW(path.c_str(), buffer, MAX_PATH);
    return size && size < MAX_PATH ? std::wstring(buffer, size) : path;
}

// IDT text is written in the database's code page; the rows are ASCII, and anything else is
// refused rather than guessed at.
bool WriteTable(const wchar_t* file, const std::vector<Row>& rows, const std::wstring& component) {
    std::string text = "Registry\tRoot\tKey\tName\tValue\tComponent_\r\n"
                       "s72\ti2\tl255\tL255\tL0\ts72\r\n"
                       "Registry\tRegistry\r\n";
    unsigned number = 0;
    for (const Row& row : rows) {
        char id[32];
        std::snprintf(id, sizeof id, "KestroClassRow%03u", ++number);
        std::wstring line =
            L"\t0\t" + row.key + L"\t" + row.name + L"\t" + row.value + L"\t" + component + L"\r\n";
        text += id;
        for (wchar_t c : line) {
            if (c > 0x7e || (c < 0x20 && c != L'\t' && c != L'\r' && c != L'\n'))
                return false;
            text += static_cast<char>(c);
        }
    }
    FILE* out = _wfopen(file, L"wb");
    if (!out)
        return false;
    const bool written = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    return std::fclose(out) == 0 && written;
}

} // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 6) {
        std::fwprintf(stderr, L"usage: kestro-registration-rows DLL OUT.idt FILE_KEY "
                              L"DIRECTORY_PROPERTY COMPONENT\n");
        return 2;
    }
    Paths paths;
    paths.dll = FullPath(argv[1]);
    if (paths.dll.empty())
        return Fail(L"the DLL's path is too long");
    paths.shortDll = ShortPath(paths.dll);
    paths.folder = paths.dll.substr(0, paths.dll.find_last_of(L'\\') + 1);
    paths.shortFolder = ShortPath(paths.folder);
    paths.fileKey = argv[3];
    paths.folderProperty = argv[4];

    HKEY scratch = nullptr;
    RegDeleteTreeW(HKEY_CURRENT_USER, kScratchKey);
    long status =
        RegCreateKeyExW(HKEY_CURRENT_USER, kScratchKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &scratch, nullptr);
    if (status != ERROR_SUCCESS)
        return Fail(L"cannot create the scratch key", status);

    // Its crypto DLL is found beside it, as regsvr32 finds it.
    HMODULE dll = LoadLibraryExW(paths.dll.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (!dll) {
        RegCloseKey(scratch);
        RegDeleteTreeW(HKEY_CURRENT_USER, kScratchKey);
        return Fail(L"cannot load the DLL", static_cast<long>(GetLastError()));
    }
    using Entry = HRESULT(STDAPICALLTYPE*)();
    auto registerServer =
        reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(dll, "DllRegisterServer")));
    HRESULT registered = E_FAIL;
    const long redirected = RegOverridePredefKey(HKEY_CLASSES_ROOT, scratch);
    if (redirected == ERROR_SUCCESS && registerServer)
        registered = registerServer();
    RegOverridePredefKey(HKEY_CLASSES_ROOT, nullptr);
    FreeLibrary(dll);

    std::vector<Row> rows;
    std::wstring problem;
    if (redirected == ERROR_SUCCESS && SUCCEEDED(registered))
        status = Collect(HKEY_CURRENT_USER, kScratchKey, L"", paths, rows, problem);
    RegCloseKey(scratch);
    RegDeleteTreeW(HKEY_CURRENT_USER, kScratchKey);
    if (status == ERROR_SUCCESS && SUCCEEDED(registered))
        status = CollectThirtyTwoBitInterfaces(paths, rows, problem);
    if (redirected != ERROR_SUCCESS)
        return Fail(L"cannot redirect HKEY_CLASSES_ROOT", redirected);
    if (!registerServer)
        return Fail(L"the DLL has no DllRegisterServer");
    if (FAILED(registered))
        return Fail(L"DllRegisterServer failed", registered);
    if (status != ERROR_SUCCESS)
        return Fail(problem.empty() ? L"cannot read what DllRegisterServer wrote" : problem.c_str(),
                    status);
    if (rows.empty())
        return Fail(L"DllRegisterServer wrote nothing under HKEY_CLASSES_ROOT");
    if (!WriteTable(argv[2], rows, argv[5]))
        return Fail(L"cannot write the table (or a row is not plain ASCII)");
    return 0;
}
