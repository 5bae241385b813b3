// KestroAgent.dll through COM itself, as a Windows host uses it: registered with its own
// DllRegisterServer, created with CoCreateInstance by class id and by ProgID, called through the
// early-bound function table and by name, and unloadable once everything is released.
#include <windows.h>
#include <winsock2.h>

#include <oleauto.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kestro/agent/identifiers.h"
#include "kestro/agent/iotplib.h"
#include "kestro/platform/activation.h"

namespace {

using kestro::agent::kClsidOTPLib;
using kestro::agent::kIidIOTPLib;

// One BSTR owned for the length of a test.
class Text {
  public:
    // Starts out null, for use as an [out] argument through Out().
    Text() = default;
    explicit Text(const wchar_t* text) : value_(SysAllocString(text)) {}
    ~Text() { SysFreeString(value_); }
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
    // Frees the current string and nulls the pointer before giving out its address, because a
    // callee overwrites an [out] BSTR without freeing it. That lets one Text serve several calls
    // in a row, but a BSTR taken earlier with get() is dead from here on.
    BSTR* Out() {
        SysFreeString(value_);
        value_ = nullptr;
        return &value_;
    }
    BSTR get() const { return value_; }
    // Uses the BSTR's stored length, so embedded nulls survive. A null BSTR also comes back as
    // L"", so a test that must tell null from empty has to look at get().
    std::wstring str() const { return value_ ? std::wstring(value_, SysStringLen(value_)) : L""; }

  private:
    BSTR value_ = nullptr;
};

// Loads the DLL just for one call of a parameterless export and folds each way of failing into the
// HRESULT: the loader's error if the DLL is not found, E_FAIL if the export is missing. The name
// must be that of an export with this signature, since the cast checks nothing.
HRESULT CallExport(const char* name) {
    HMODULE agent = LoadLibraryA("KestroAgent.dll");
    if (!agent)
        return HRESULT_FROM_WIN32(GetLastError());
    auto* function = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void*>(GetProcAddress(agent, name)));
    const HRESULT hr = function ? function() : E_FAIL;
    FreeLibrary(agent);
    return hr;
}

// Gives a test an initialised apartment, a freshly registered agent and an empty store. Tests
// share the user's registry, so two of them running at once would disturb each other.
class AutomationTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // SUCCEEDED rather than S_OK: CoInitializeEx answers S_FALSE when the thread is already
        // initialised, and that too has to be matched by a CoUninitialize.
        ASSERT_TRUE(SUCCEEDED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)));
        ASSERT_EQ(CallExport("DllRegisterServer"), S_OK);
        // Clears what an earlier, perhaps aborted, run left in the store. The result is ignored
        // because the key may well not exist.
        RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Kestro");
    }
    void TearDown() override {
        // The object has to go before CoUninitialize, which unloads in-process servers and would
        // leave its pointer leading into unmapped code. The registration stays in place; just the
        // store is removed.
        if (object_)
            object_->Release();
        RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Kestro");
        CoUninitialize();
    }
    // The pointer returned is borrowed: object_ keeps the one reference and TearDown releases it.
    // Call this once per test, as a second call would overwrite object_ and lose the first
    // reference. A failed creation is recorded without stopping, so callers check for null
    // themselves.
    IOTPLib* Create() {
        EXPECT_EQ(CoCreateInstance(kClsidOTPLib, nullptr, CLSCTX_INPROC_SERVER, kIidIOTPLib,
                                   reinterpret_cast<void**>(&object_)),
                  S_OK);
        return object_;
    }
    // The array bound is documentation, since the parameter is really a pointer: 26 characters and
    // the literal's terminator. A failing ASSERT in here leaves this helper but not the test that
    // called it.
    static void StoreEnvInfo(const char record[27]) {
        HKEY store = nullptr;
        ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Kestro", 0, nullptr, 0,
                                  KEY_ALL_ACCESS, nullptr, &store, nullptr),
                  ERROR_SUCCESS);
        // 26 bytes, so the terminator is not stored.
        ASSERT_EQ(RegSetValueExA(store, "EnvInfo", 0, REG_BINARY,
                                 reinterpret_cast<const BYTE*>(record), 26),
                  ERROR_SUCCESS);
        RegCloseKey(store);
    }
    // Null when there is nothing to release. A test that releases the object itself must reset
    // this, or TearDown releases it again.
    IOTPLib* object_ = nullptr;
};

TEST_F(AutomationTest, CreatedByClassIdAndByProgIdWithOneIdentity) {
    IOTPLib* lib = Create();
    ASSERT_NE(lib, nullptr);
    IDispatch* dispatch = nullptr;
    IUnknown* unknown = nullptr;
    ASSERT_EQ(lib->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)), S_OK);
    ASSERT_EQ(lib->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)), S_OK);
    // COM identifies an object by its IUnknown pointer. Here the dispatch and unknown pointers
    // must also equal the interface pointer itself, so one function table serves all three.
    EXPECT_EQ(static_cast<void*>(dispatch), static_cast<void*>(lib));
    EXPECT_EQ(static_cast<void*>(unknown), static_cast<void*>(lib));
    // A non-null start value, so the null check below proves that the failed query cleared its
    // out-parameter.
    void* other = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(lib->QueryInterface(IID_IClassFactory, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    dispatch->Release();
    unknown->Release();

    // The version-independent and the versioned ProgID must both lead to the same class id. They
    // are just resolved here; creation through a ProgID is tested with the activation seam below.
    for (const wchar_t* progId : {L"KestroAgent.OTPLib", L"KestroAgent.OTPLib.1"}) {
        CLSID clsid{};
        ASSERT_EQ(CLSIDFromProgID(progId, &clsid), S_OK);
        EXPECT_TRUE(IsEqualCLSID(clsid, kClsidOTPLib));
    }
}

TEST_F(AutomationTest, EarlyBoundCallsReportThroughTheirOutParameters) {
    IOTPLib* lib = Create();
    ASSERT_NE(lib, nullptr);
    Text info;
    // SetUp removed the store, so there is no token information to report. The call must still
    // succeed and hand back an allocated BSTR of length zero, which str() alone could not tell
    // from null.
    ASSERT_EQ(lib->GetEnvInfo(info.Out()), S_OK);
    ASSERT_NE(info.get(), nullptr) << "an empty text, not a null one";
    EXPECT_EQ(info.str(), L"");
    Text key(L"12345678901234567890");
    Text pin(L"123456");
    Text passcode;
    ASSERT_EQ(lib->FetchPasscode(key.get(), pin.get(), passcode.Out()), S_OK);
    EXPECT_EQ(passcode.str(), L"000000");
    // Automation treats a null BSTR as an empty string, so null arguments must be accepted and
    // give the same answer. The previous passcode is freed by Out().
    ASSERT_EQ(lib->FetchPasscode(nullptr, nullptr, passcode.Out()), S_OK);
    EXPECT_EQ(passcode.str(), L"000000");
}

// A loopback listener of the test's own; port 0 until it is listening.
class Listener {
  public:
    // Binds to port 0, so the system picks a free port, and reads the choice back with
    // getsockname. The port is recorded after listen has succeeded, so a non-zero port() means
    // that connections are already being queued, even before anyone calls accept.
    Listener() {
        WSADATA wsa;
        WSAStartup(MAKEWORD(2, 2), &wsa);
        socket_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // In and out for getsockname: the buffer size going in, the address size coming back.
        int length = sizeof at;
        if (bind(socket_, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
            getsockname(socket_, reinterpret_cast<sockaddr*>(&at), &length) == 0 &&
            listen(socket_, 1) == 0)
            port_ = ntohs(at.sin_port);
    }
    // The socket is closed while Winsock is still up; WSACleanup then balances the constructor's
    // WSAStartup.
    ~Listener() {
        Close();
        WSACleanup();
    }
    // Can be called twice: a test closes early to free the port, and the destructor calls it again
    // and finds INVALID_SOCKET.
    void Close() {
        if (socket_ != INVALID_SOCKET)
            closesocket(socket_);
        socket_ = INVALID_SOCKET;
    }
    SOCKET get() const { return socket_; }
    unsigned port() const { return port_; }

  private:
    SOCKET socket_ = INVALID_SOCKET;
    unsigned port_ = 0;
};

// The registration configuration is read beside the host executable: this program.
class ServerConfiguration {
  public:
    // Keeps the directory of the executable and appends the file name: for C:\t\tests.exe the last
    // backslash is at 4, so the first 5 characters, C:\t\, remain. Every instance uses the same
    // file, so there can be one at a time, and it must outlive the RegisterOTP call that reads it.
    explicit ServerConfiguration(unsigned port) {
        char host[MAX_PATH];
        GetModuleFileNameA(nullptr, host, sizeof host);
        path_ = host;
        path_ = path_.substr(0, path_.rfind('\\') + 1) + "KestroConfiguration.ini";
        // The stream is a temporary, closed at the end of this statement, so the file is complete
        // before the agent can look for it.
        std::ofstream(path_) << "[OTPServer]\nIP=127.0.0.1\nPort=" << port << "\n";
    }
    ~ServerConfiguration() { DeleteFileA(path_.c_str()); }

  private:
    std::string path_;
};

// Registration against a loopback port nobody listens on: the connection is refused.
TEST_F(AutomationTest, RegisterOTPAgainstARefusingServer) {
    // Opened just to learn a port that was free a moment ago. Closing it before the call makes the
    // connection fail at once with a refusal instead of waiting for a reply.
    Listener closed;
    const unsigned port = closed.port();
    ASSERT_NE(port, 0u);
    closed.Close();
    ServerConfiguration configuration(port);

    IOTPLib* lib = Create();
    ASSERT_NE(lib, nullptr);
    Text id(L"user"), code(L"123456"), errorCode, errorDesc;
    // A start value the agent does not return here, so -101 below must have been written by the
    // call.
    int result = 7;
    ASSERT_EQ(lib->RegisterOTP(id.get(), code.get(), errorCode.Out(), errorDesc.Out(), &result),
              S_OK);
    EXPECT_EQ(result, -101);
    EXPECT_EQ(errorCode.str(), L"CE1001");
    EXPECT_EQ(errorDesc.str(), L"OTP server connection failed");
}

// Reads one frame: a four-byte big-endian length, then that many bytes. For example 00 00 00 48
// announces 72 bytes. recv may deliver less than asked for, hence both loops. False means that the
// peer closed or an error came first, and body may then be partly filled; a length of zero gives
// an empty body and true.
bool ReadFrame(SOCKET peer, std::string& body) {
    unsigned char head[4];
    for (int got = 0; got < 4;) {
        const int n = recv(peer, reinterpret_cast<char*>(head) + got, 4 - got, 0);
        if (n <= 0)
            return false;
        got += n;
    }
    body.assign((head[0] << 24) | (head[1] << 16) | (head[2] << 8) | head[3], '\0');
    for (std::size_t got = 0; got < body.size();) {
        const int n = recv(peer, body.data() + got, static_cast<int>(body.size() - got), 0);
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

// A server that agrees a key and takes the request, then hangs up without a reply: the agent
// answers with its own Korean description, which must arrive as Hangul on any code page.
TEST_F(AutomationTest, TheAgentsOwnKoreanErrorTextOnAnyCodePage) {
    Listener server;
    ASSERT_NE(server.port(), 0u);
    ServerConfiguration configuration(server.port());
    // accept blocks until the agent connects, so the join below depends on RegisterOTP reaching
    // this port. The lambda refers to server, which therefore has to live until the thread is
    // joined.
    std::thread peer([&server] {
        SOCKET token = accept(server.get(), nullptr, nullptr);
        if (token == INVALID_SOCKET)
            return;
        // P (64 bytes), G = 2 and GY = 3, each with a two-byte length: enough for dhGen.
        std::string block;
        // The explicit lengths matter: these literals begin with a zero byte, and without a count
        // std::string would stop there and be empty. 0x0040 is the 64 of P's length.
        block += std::string("\x00\x40", 2) + std::string(64, '\xff');
        block += std::string("\x00\x01\x02", 3);
        block += std::string("\x00\x01\x03", 3);
        std::string frame("\x00\x00\x00", 3);
        // The block is 2 + 64 + 3 + 3 = 72 bytes, so its length fits the last byte of the
        // big-endian prefix and the three zeros before it are right. Parameters of 256 bytes or
        // more would need the higher bytes too.
        frame += static_cast<char>(block.size());
        frame += block;
        send(token, frame.data(), static_cast<int>(frame.size()), 0);
        std::string publicValue, request;
        // Both of the agent's frames are read before the socket is closed, so the hang-up falls
        // where the reply was due and not in the middle of the agent's sending.
        if (ReadFrame(token, publicValue))
            ReadFrame(token, request);
        closesocket(token);
    });

    IOTPLib* lib = Create();
    ASSERT_NE(lib, nullptr);
    Text id(L"user"), code(L"123456"), errorCode, errorDesc;
    int result = 0;
    ASSERT_EQ(lib->RegisterOTP(id.get(), code.get(), errorCode.Out(), errorDesc.Out(), &result),
              S_OK);
    peer.join();
    // A different result from the -101 of a refused connection: here the connection was made and
    // the answer is what failed.
    EXPECT_EQ(result, -102);
    EXPECT_EQ(errorCode.str(), L"QMT102");
    // Written as universal character names, so the expected text does not depend on the encoding
    // the compiler assumes for this source.
    EXPECT_EQ(errorDesc.str(), L"OTP \uC778\uC99D \uC11C\uBC84\uB85C\uBD80\uD130 "
                               L"\uC218\uC2E0\uD55C \uC815\uBCF4 \uC624\uB958")
        << "ANSI code page " << GetACP();
}

// The date words are the agent's own Korean text: the same characters on every ANSI code page.
TEST_F(AutomationTest, TokenInformationKeepsItsKoreanWordsOnAnyCodePage) {
    // 26 characters in all: 22 in the first literal and 4 in the second. The last eight, 20260105,
    // come out below as year 2026, month 01 and day 05, each followed by its Korean word.
    StoreEnvInfo("KESTRO TOKEN1x06002026"
                 "0105");
    IOTPLib* lib = Create();
    ASSERT_NE(lib, nullptr);
    Text info;
    ASSERT_EQ(lib->GetEnvInfo(info.Out()), S_OK);
    EXPECT_EQ(info.str(), L"KESTRO TOKEN___30___6___0___2026\uB144 01\uC6D4 05\uC77C")
        << "ANSI code page " << GetACP();
}

TEST_F(AutomationTest, CallsByNameGoThroughTheRegisteredTypeLibrary) {
    IOTPLib* lib = Create();
    ASSERT_NE(lib, nullptr);
    UINT count = 0;
    ASSERT_EQ(lib->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    const wchar_t* names[] = {L"FetchPasscode", L"GetNtpTimeSecond", L"RegisterOTP"};
    // Dispatch ids are part of the interface's contract: a late-bound client may look one up once
    // and keep it, so these numbers must not change.
    const DISPID expected[] = {4, 8, 1};
    for (int i = 0; i < 3; ++i) {
        DISPID id = 0;
        // GetIDsOfNames takes non-const strings but just reads them.
        LPOLESTR name = const_cast<LPOLESTR>(names[i]);
        ASSERT_EQ(lib->GetIDsOfNames(IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &id), S_OK);
        EXPECT_EQ(id, expected[i]) << names[i];
    }
    DISPID id = 0;
    LPOLESTR unknown = const_cast<LPOLESTR>(L"NoSuchMethod");
    EXPECT_EQ(lib->GetIDsOfNames(IID_NULL, &unknown, 1, LOCALE_USER_DEFAULT, &id),
              DISP_E_UNKNOWNNAME);

    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    // A method without arguments, whose [retval] string arrives in result.
    ASSERT_EQ(lib->Invoke(5, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &none, &result,
                          nullptr, nullptr),
              S_OK);
    EXPECT_EQ(result.vt, VT_BSTR);
    // Frees the returned string and sets result back to VT_EMPTY, ready for the second Invoke.
    VariantClear(&result);

    // A script passes RegisterOTP's strings as references to its own variants.
    VARIANT errorCode, errorDesc;
    VariantInit(&errorCode);
    VariantInit(&errorDesc);
    errorCode.vt = VT_I4; // what the caller's variable held before; it is replaced
    errorCode.lVal = 5;
    VARIANTARG args[4];
    for (VARIANTARG& a : args)
        VariantInit(&a);
    // DISPPARAMS holds the arguments last to first: args[3] is the user id, args[2] the
    // authorization code, args[1] the error code and args[0] the description. The [retval] has no
    // slot and comes back through result.
    args[3].vt = VT_BSTR;
    args[3].bstrVal = SysAllocString(L"user");
    args[2].vt = VT_BSTR;
    args[2].bstrVal = SysAllocString(L"1234567890123"); // too long: refused before connecting
    // A reference to the caller's whole variant, so the agent can change its type as well as its
    // value: errorCode goes in as VT_I4 and comes out as VT_BSTR.
    args[1].vt = VT_BYREF | VT_VARIANT;
    args[1].pvarVal = &errorCode;
    args[0].vt = VT_BYREF | VT_VARIANT;
    args[0].pvarVal = &errorDesc;
    DISPPARAMS params = {args, nullptr, 4, 0};
    ASSERT_EQ(lib->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, &result,
                          nullptr, nullptr),
              S_OK);
    // The [retval] int comes back as VT_I4, as on Linux.
    ASSERT_EQ(result.vt, VT_I4);
    // A refused registration is still a successful call: Invoke returns S_OK and the refusal is in
    // the return value and the two strings.
    EXPECT_EQ(result.lVal, -121);
    ASSERT_EQ(errorCode.vt, VT_BSTR);
    EXPECT_STREQ(errorCode.bstrVal, L"QMT121");
    ASSERT_EQ(errorDesc.vt, VT_BSTR);
    EXPECT_STREQ(errorDesc.bstrVal, L"Authorization code too long");
    // The caller owns both the strings the agent stored in its variants and the two input strings.
    // args[1] and args[0] are mere references and own nothing.
    VariantClear(&errorCode);
    VariantClear(&errorDesc);
    VariantClear(&args[3]);
    VariantClear(&args[2]);
}

// RegisterOTP with its [out] strings in a form it cannot fill is refused before the server is
// contacted: the listener never sees a connection.
TEST_F(AutomationTest, RefusedOutStringsNeverReachTheServer) {
    Listener server;
    ASSERT_NE(server.port(), 0u);
    ServerConfiguration configuration(server.port());
    IOTPLib* lib = Create();
    ASSERT_NE(lib, nullptr);
    // Target of the error code, which is passed in a valid form. It must still be null at the end,
    // showing that a refused call fills none of its outputs.
    BSTR held = nullptr;
    LONG number = 5;
    const VARTYPE forms[] = {VT_BSTR,
                             VT_EMPTY,
                             VT_NULL,
                             VT_ERROR,
                             VT_I4,
                             VT_BYREF | VT_I4,
                             VT_BYREF | VT_BSTR,
                             VT_BYREF | VT_VARIANT};
    for (VARTYPE form : forms) {
        VARIANTARG args[4];
        for (VARIANTARG& a : args)
            VariantInit(&a);
        args[0].vt = form; // the description: by value, or by reference without a pointer
        // This form gets a valid pointer, so the refusal can be due to the type alone.
        if (form == (VT_BYREF | VT_I4))
            args[0].plVal = &number;
        args[1].vt = VT_BYREF | VT_BSTR;
        args[1].pbstrVal = &held;
        args[2].vt = VT_BSTR;
        args[2].bstrVal = SysAllocString(L"123456");
        args[3].vt = VT_BSTR;
        args[3].bstrVal = SysAllocString(L"user");
        DISPPARAMS params = {args, nullptr, 4, 0};
        // Starts at a value that is no argument index, so the 0 expected below must have been
        // written. The index counts in the reversed array, so 0 is the last parameter, the
        // description.
        UINT argErr = 99;
        EXPECT_EQ(lib->Invoke(1, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params, nullptr,
                              nullptr, &argErr),
                  DISP_E_TYPEMISMATCH)
            << form;
        EXPECT_EQ(argErr, 0u) << form;
        // Rebuilt for each form because select overwrites the set it is given.
        fd_set ready;
        FD_ZERO(&ready);
        FD_SET(server.get(), &ready);
        timeval now = {0, 0};
        // A listening socket turns readable when a connection is waiting. With a zero timeout
        // select just polls, and 0 means that nobody has connected. Windows ignores the first
        // argument.
        EXPECT_EQ(select(0, &ready, nullptr, nullptr, &now), 0) << "contacted for form " << form;
        VariantClear(&args[2]);
        VariantClear(&args[3]);
    }
    EXPECT_EQ(held, nullptr);
}

TEST_F(AutomationTest, TheDllMayUnloadOnceEverythingIsReleased) {
    IOTPLib* lib = Create();
    ASSERT_NE(lib, nullptr);
    // Adds no reference to the module, so there is nothing to free and COM's own hold on the DLL
    // is undisturbed.
    HMODULE agent = GetModuleHandleA("KestroAgent.dll");
    ASSERT_NE(agent, nullptr) << "COM loaded it";
    auto* canUnload = reinterpret_cast<HRESULT(STDAPICALLTYPE*)()>(
        reinterpret_cast<void*>(GetProcAddress(agent, "DllCanUnloadNow")));
    ASSERT_NE(canUnload, nullptr);
    EXPECT_EQ(canUnload(), S_FALSE) << "an object is alive";
    // Released here instead of in TearDown, hence the reset to null. lib is the same pointer and
    // must not be used any more.
    object_->Release();
    object_ = nullptr;
    // DllCanUnloadNow just answers the question; unloading is up to COM. The DLL therefore stays
    // mapped and canUnload can be called again below.
    EXPECT_EQ(canUnload(), S_OK);

    IClassFactory* factory = nullptr;
    ASSERT_EQ(CoGetClassObject(kClsidOTPLib, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    EXPECT_EQ(canUnload(), S_FALSE) << "a factory reference is held";
    // The lock has to outlast the factory it was taken through: after the Release no reference is
    // left, and the lock alone must keep the answer at S_FALSE.
    ASSERT_EQ(factory->LockServer(TRUE), S_OK);
    factory->Release();
    EXPECT_EQ(canUnload(), S_FALSE) << "a LockServer lock is outstanding";
    // The lock is undone through a factory obtained anew, so the count must belong to the server
    // and not to one factory pointer.
    ASSERT_EQ(CoGetClassObject(kClsidOTPLib, CLSCTX_INPROC_SERVER, nullptr, IID_IClassFactory,
                               reinterpret_cast<void**>(&factory)),
              S_OK);
    ASSERT_EQ(factory->LockServer(FALSE), S_OK);
    factory->Release();
    EXPECT_EQ(canUnload(), S_OK);
}

// The platform seam's class activation is COM's own on Windows.
TEST_F(AutomationTest, TheActivationSeamGoesThroughCom) {
    namespace platform = kestro::platform;
    // Kept apart from object_ and released by this test, so TearDown has nothing to release.
    IOTPLib* lib = nullptr;
    ASSERT_EQ(platform::CreateInstanceFromProgId("KestroAgent.OTPLib", kIidIOTPLib,
                                                 reinterpret_cast<void**>(&lib)),
              S_OK);
    lib->Release();
    CLSID clsid{};
    EXPECT_EQ(platform::ClassIdFromProgId("KestroAgent.NoSuchClass", clsid), REGDB_E_CLASSNOTREG);
    EXPECT_FALSE(platform::LastActivationError().empty());
    // Text to class id and back must give exactly the same text, braces and letter case included.
    ASSERT_TRUE(platform::GuidFromText(kestro::agent::kClsidText, clsid));
    EXPECT_TRUE(IsEqualCLSID(clsid, kClsidOTPLib));
    EXPECT_EQ(platform::GuidToText(clsid), kestro::agent::kClsidText);
    EXPECT_FALSE(platform::GuidFromText("KestroAgent.OTPLib", clsid)) << "a ProgID is no class id";
    // A class id without its closing brace must be refused, not completed.
    EXPECT_FALSE(platform::GuidFromText("{C333D9C0-37A0-474B-913F-8E8EE009514F", clsid));
    void* factory = reinterpret_cast<void*>(0x1);
    // An interface id is a well-formed GUID that no class is registered under. The out pointer
    // starts non-null to show that the failure clears it.
    EXPECT_EQ(platform::GetClassObject(kIidIOTPLib, IID_IClassFactory, &factory),
              REGDB_E_CLASSNOTREG);
    EXPECT_EQ(factory, nullptr);
}

// The resources a Windows installer and the registration read from the file itself.
TEST(AgentResources, TypeLibraryScriptAndVersionBlock) {
    // Mapped as data: DllMain does not run and imports are not resolved, so just the resources can
    // be used through this handle.
    HMODULE agent = LoadLibraryExA("KestroAgent.dll", nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(agent, nullptr);
    EXPECT_NE(FindResourceA(agent, MAKEINTRESOURCEA(1), "TYPELIB"), nullptr);
    HRSRC script = FindResourceA(agent, MAKEINTRESOURCEA(102), "REGISTRY");
    ASSERT_NE(script, nullptr);
    const char* text = static_cast<const char*>(LockResource(LoadResource(agent, script)));
    // Resource data has no terminator, so its length comes from SizeofResource. The copy is made
    // before FreeLibrary, after which text would point at unmapped memory.
    const std::string rgs(text, SizeofResource(agent, script));
    EXPECT_NE(rgs.find("InprocServer32 = s '%MODULE%'"), std::string::npos);
    FreeLibrary(agent);

    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA("KestroAgent.dll", &ignored);
    ASSERT_GT(size, 0u);
    // Holds the whole version block. The pointers VerQueryValueA gives out below lead into this
    // buffer, so it must stay alive and unchanged, and they are not freed.
    std::string block(size, '\0');
    ASSERT_TRUE(GetFileVersionInfoA("KestroAgent.dll", 0, size, block.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
    // Two 16-bit numbers to a DWORD, high word first: 1 and 18 here, 0 and 78 in the next, which
    // together match the text "1, 18, 0, 78" below.
    EXPECT_EQ(fixed->dwFileVersionMS, (1u << 16) | 18u);
    EXPECT_EQ(fixed->dwFileVersionLS, (0u << 16) | 78u);
    EXPECT_EQ(fixed->dwProductVersionMS, fixed->dwFileVersionMS);
    EXPECT_EQ(fixed->dwProductVersionLS, fixed->dwFileVersionLS);
    WORD* translation = nullptr;
    ASSERT_TRUE(VerQueryValueA(block.data(), "\\VarFileInfo\\Translation",
                               reinterpret_cast<void**>(&translation), &length));
    // The length is in bytes here: one language and code page pair is two WORDs.
    ASSERT_GE(length, 4u);
    EXPECT_EQ(translation[0], 0x0409);
    EXPECT_EQ(translation[1], 0x04B0);
    const struct {
        const char* name;
        const char* value;
    } strings[] = {{"FileVersion", "1, 18, 0, 78"},
                   {"ProductVersion", "1, 18, 0, 78"},
                   {"FileDescription", "KestroAgent Module"},
                   {"InternalName", "KestroAgent"},
                   {"OriginalFilename", "KestroAgent.DLL"},
                   {"ProductName", "Kestro"},
                   {"OLESelfRegister", ""}};
    for (const auto& entry : strings) {
        // 040904B0 is the translation pair checked above, 0x0409 and 0x04B0, written as eight hex
        // digits. If the pair changes, this path has to change with it.
        const std::string path = std::string("\\StringFileInfo\\040904B0\\") + entry.name;
        char* value = nullptr;
        length = 0;
        ASSERT_TRUE(
            VerQueryValueA(block.data(), path.c_str(), reinterpret_cast<void**>(&value), &length))
            << entry.name;
        EXPECT_EQ(std::string(value ? value : ""), entry.value) << entry.name;
    }
}

} // namespace
