// OTPLib through IDispatch in the real library: nothing by name before the type library is
// registered, then names, DISPIDs and Invoke as a script host uses them, and RegisterOTP's
// refused [out] strings against a loopback server that must never hear of them.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "agent_library.h"
#include "kestro/agent/identifiers.h"
#include "kestro/platform/registry.h"

namespace kestro::hosting {
namespace {

using namespace testing;

IDispatch* CreateObject(AgentLibrary& lib) {
    IClassFactory* factory = nullptr;
    if (lib.GetClassObject(agent::kClsidOTPLib, IID_IClassFactory,
                           reinterpret_cast<void**>(&factory)) != S_OK)
        return nullptr;
    IDispatch* object = nullptr;
    factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&object));
    factory->Release();
    return object;
}

DISPID IdOf(IDispatch* object, const char16_t* name, HRESULT* hr = nullptr) {
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    DISPID id = 0;
    HRESULT result = object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id);
    if (hr)
        *hr = result;
    return id;
}

TEST(CallsByName, NeedTheRegisteredTypeLibrary) {
    // A private copy: its type-information cache has never been filled.
    AgentLibrary lib(CopyOfAgentLibrary("unregistered-copy.so"));
    ASSERT_TRUE(lib.loaded()) << dlerror();
    lib.UnregisterServer();
    IDispatch* object = CreateObject(lib);
    ASSERT_NE(object, nullptr);
    HRESULT hr = S_OK;
    IdOf(object, u"FetchPasscode", &hr);
    EXPECT_EQ(hr, TYPE_E_LIBNOTREGISTERED);
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    EXPECT_EQ(object->Invoke(5, IID_NULL, 0, DISPATCH_METHOD, &none, nullptr, nullptr, nullptr),
              TYPE_E_LIBNOTREGISTERED);
    ITypeInfo* info = reinterpret_cast<ITypeInfo*>(0x1);
    EXPECT_EQ(object->GetTypeInfo(0, 0, &info), TYPE_E_LIBNOTREGISTERED);
    EXPECT_EQ(info, nullptr);
    UINT count = 0;
    EXPECT_EQ(object->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);

    // Registering makes the same object callable by name.
    ASSERT_EQ(lib.RegisterServer(), S_OK);
    EXPECT_EQ(IdOf(object, u"FetchPasscode", &hr), 4);
    EXPECT_EQ(hr, S_OK);
    object->Release();
    lib.UnregisterServer();
}

class CallsByNameTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(lib_.loaded()) << dlerror();
        ASSERT_EQ(lib_.RegisterServer(), S_OK);
        object_ = CreateObject(lib_);
        ASSERT_NE(object_, nullptr);
    }
    void TearDown() override {
        if (object_)
            object_->Release();
        EXPECT_EQ(lib_.CanUnloadNow(), S_OK);
    }
    AgentLibrary lib_;
    IDispatch* object_ = nullptr;
};

TEST_F(CallsByNameTest, NamesAndTypeInfo) {
    EXPECT_EQ(IdOf(object_, u"FetchPasscode"), 4);
    EXPECT_EQ(IdOf(object_, u"getntptimesecond"), 8);
    HRESULT hr = S_OK;
    EXPECT_EQ(IdOf(object_, u"Passcode", &hr), DISPID_UNKNOWN);
    EXPECT_EQ(hr, DISP_E_UNKNOWNNAME);
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"SetPIN")};
    DISPID id = 0;
    EXPECT_EQ(object_->GetIDsOfNames(agent::kIidIOTPLib, names, 1, 0, &id),
              DISP_E_UNKNOWNINTERFACE);
    ITypeInfo* info = nullptr;
    ASSERT_EQ(object_->GetTypeInfo(3, 0, &info), S_OK);
    ASSERT_NE(info, nullptr);
    info->Release();
}

TEST_F(CallsByNameTest, InvokeRunsTheMethods) {
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    VARIANT result;
    VariantInit(&result);
    // An empty store: GetEnvInfo's text is empty, but it is a string.
    ASSERT_EQ(object_->Invoke(5, IID_NULL, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr),
              S_OK);
    EXPECT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(SysStringLen(result.bstrVal), 0u);
    VariantClear(&result);

    // FetchPasscode without a sealed token: "000000", with the PIN passed as a number.
    VARIANT args[2];
    VariantInit(&args[0]);
    args[0].vt = VT_I4;
    args[0].lVal = 123456;
    VariantInit(&args[1]);
    args[1].vt = VT_BSTR;
    args[1].bstrVal = SysAllocString(u"01234567890123456789");
    DISPPARAMS params = {args, nullptr, 2, 0};
    ASSERT_EQ(object_->Invoke(4, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, nullptr),
              S_OK);
    ASSERT_EQ(result.vt, VT_BSTR);
    EXPECT_EQ(std::u16string(result.bstrVal), u"000000");
    VariantClear(&result);

    UINT argError = 9;
    params.cArgs = 1;
    EXPECT_EQ(
        object_->Invoke(4, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, &argError),
        DISP_E_BADPARAMCOUNT);
    args[0].vt = VT_NULL;
    params.cArgs = 2;
    EXPECT_EQ(
        object_->Invoke(4, IID_NULL, 0, DISPATCH_METHOD, &params, &result, nullptr, &argError),
        DISP_E_TYPEMISMATCH);
    EXPECT_EQ(argError, 0u);
    EXPECT_EQ(object_->Invoke(4, IID_NULL, 0, DISPATCH_METHOD, nullptr, &result, nullptr, nullptr),
              E_INVALIDARG);
    EXPECT_EQ(result.vt, VT_EMPTY);
    VariantClear(&args[1]);
}

// RegisterOTP's four arguments as Invoke takes them, last first: the description's and the
// error code's [out] slots (left VT_EMPTY for the test to fill), then the authorization code and
// the user as strings, which are freed with this.
struct RegisterOtpArguments {
    RegisterOtpArguments(const char16_t* authorizationCode, const char16_t* user) {
        for (auto& a : args)
            VariantInit(&a);
        args[2].vt = VT_BSTR;
        args[2].bstrVal = SysAllocString(authorizationCode);
        args[3].vt = VT_BSTR;
        args[3].bstrVal = SysAllocString(user);
    }
    ~RegisterOtpArguments() {
        VariantClear(&args[2]);
        VariantClear(&args[3]);
    }
    RegisterOtpArguments(const RegisterOtpArguments&) = delete;
    RegisterOtpArguments& operator=(const RegisterOtpArguments&) = delete;
    VARIANT& description() { return args[0]; }
    VARIANT& code() { return args[1]; }

    VARIANT args[4];
    DISPPARAMS params = {args, nullptr, 4, 0};
};

TEST_F(CallsByNameTest, RegisterOtpFillsAScriptsByReferenceVariants) {
    // No configuration beside the test program: the server cannot be reached, which fails the
    // registration with an error code and description that must reach the script.
    VARIANT code, desc;
    VariantInit(&code);
    VariantInit(&desc);
    RegisterOtpArguments call(u"CODE", u"alice");
    call.description().vt = VT_BYREF | VT_VARIANT;
    call.description().pvarVal = &desc;
    call.code().vt = VT_BYREF | VT_VARIANT;
    call.code().pvarVal = &code;
    VARIANT result;
    VariantInit(&result);
    ASSERT_EQ(
        object_->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &call.params, &result, nullptr, nullptr),
        S_OK);
    ASSERT_EQ(result.vt, VT_I4);
    EXPECT_LT(result.lVal, 0);
    ASSERT_EQ(code.vt, VT_BSTR);
    EXPECT_EQ(SysStringLen(code.bstrVal), 6u);
    ASSERT_EQ(desc.vt, VT_BSTR);
    EXPECT_GT(SysStringLen(desc.bstrVal), 0u);
    VariantClear(&code);
    VariantClear(&desc);
}

// A loopback listener standing in for the OTP server, named in KestroConfiguration.ini beside
// this program (where RegisterOTP looks for it) for as long as it lives.
class CountingServer {
  public:
    CountingServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof at;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &length) != 0 || listen(fd_, 4) != 0)
            return;
        port_ = ntohs(at.sin_port);
        std::ofstream(ConfigurationPath()) << "[OTPServer]\nIP=127.0.0.1\nPort=" << port_ << "\n";
    }
    ~CountingServer() {
        std::error_code ignored;
        std::filesystem::remove(ConfigurationPath(), ignored);
        if (fd_ >= 0)
            close(fd_);
    }
    unsigned port() const { return port_; }
    // Whether a connection waits to be accepted.
    bool Contacted() const {
        pollfd p = {fd_, POLLIN, 0};
        return poll(&p, 1, 0) == 1;
    }
    // Accepts one connection and hangs up, so that the registration ends.
    void HangUpOnce() {
        const int peer = accept(fd_, nullptr, nullptr);
        if (peer >= 0)
            close(peer);
    }

  private:
    static std::filesystem::path ConfigurationPath() {
        return std::filesystem::read_symlink("/proc/self/exe").parent_path() /
               "KestroConfiguration.ini";
    }
    int fd_ = -1;
    unsigned port_ = 0;
};

// RegisterOTP with its [out] strings in a form it cannot fill is refused before the server is
// contacted (an authorization code is used up by the first contact); the forms it can fill do
// reach it.
TEST_F(CallsByNameTest, RefusedOutStringsNeverReachTheServer) {
    CountingServer server;
    ASSERT_NE(server.port(), 0u);
    BSTR held = nullptr;
    LONG number = 5;
    const std::function<void(VARIANT&)> refused[] = {
        [](VARIANT& v) {
            v.vt = VT_BSTR;
            v.bstrVal = nullptr;
        },
        [](VARIANT& v) { v.vt = VT_EMPTY; },
        [](VARIANT& v) { v.vt = VT_NULL; },
        [](VARIANT& v) {
            v.vt = VT_ERROR;
            v.scode = DISP_E_PARAMNOTFOUND;
        },
        [](VARIANT& v) { v.vt = VT_I4; },
        [&number](VARIANT& v) {
            v.vt = VT_BYREF | VT_I4;
            v.plVal = &number;
        },
        [](VARIANT& v) {
            v.vt = VT_BYREF | VT_BSTR;
            v.pbstrVal = nullptr;
        },
        [](VARIANT& v) {
            v.vt = VT_BYREF | VT_VARIANT;
            v.pvarVal = nullptr;
        },
    };
    for (const auto& form : refused) {
        RegisterOtpArguments call(u"123456", u"alice");
        form(call.description());
        call.code().vt = VT_BYREF | VT_BSTR;
        call.code().pbstrVal = &held;
        UINT argErr = 99;
        EXPECT_EQ(object_->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &call.params, nullptr, nullptr,
                                  &argErr),
                  DISP_E_TYPEMISMATCH)
            << "form with vt " << call.description().vt;
        EXPECT_EQ(argErr, 0u);
        EXPECT_FALSE(server.Contacted()) << "form with vt " << call.description().vt;
    }
    EXPECT_EQ(held, nullptr);

    // By-reference strings and variants: the server is contacted (and hangs up).
    std::thread peer([&server] { server.HangUpOnce(); });
    VARIANT desc;
    VariantInit(&desc);
    RegisterOtpArguments call(u"123456", u"alice");
    call.description().vt = VT_BYREF | VT_VARIANT;
    call.description().pvarVal = &desc;
    call.code().vt = VT_BYREF | VT_BSTR;
    call.code().pbstrVal = &held;
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(
        object_->Invoke(1, IID_NULL, 0, DISPATCH_METHOD, &call.params, &result, nullptr, nullptr),
        S_OK);
    peer.join();
    ASSERT_EQ(result.vt, VT_I4);
    EXPECT_LT(result.lVal, 0) << "the server hung up";
    EXPECT_EQ(SysStringLen(held), 6u);
    EXPECT_EQ(desc.vt, VT_BSTR);
    SysFreeString(held);
    VariantClear(&desc);
}

// One call by name with string arguments in declaration order; the result's VARIANT.
VARIANT CallByName(IDispatch* object, const char16_t* name,
                   std::initializer_list<const char16_t*> strings) {
    std::vector<VARIANT> args;
    for (const char16_t* text : strings) {
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_BSTR;
        v.bstrVal = SysAllocString(text);
        args.insert(args.begin(), v); // last first
    }
    DISPPARAMS params = {args.data(), nullptr, static_cast<UINT>(args.size()), 0};
    VARIANT result;
    VariantInit(&result);
    EXPECT_EQ(object->Invoke(IdOf(object, name), IID_NULL, 0, DISPATCH_METHOD, &params, &result,
                             nullptr, nullptr),
              S_OK)
        << "calling " << std::string(name, name + std::char_traits<char16_t>::length(name));
    for (auto& v : args)
        VariantClear(&v);
    return result;
}

int NumberByName(IDispatch* object, const char16_t* name,
                 std::initializer_list<const char16_t*> strings) {
    VARIANT result = CallByName(object, name, strings);
    EXPECT_EQ(result.vt, VT_I4);
    return result.lVal;
}

std::u16string TextByName(IDispatch* object, const char16_t* name,
                          std::initializer_list<const char16_t*> strings) {
    VARIANT result = CallByName(object, name, strings);
    EXPECT_EQ(result.vt, VT_BSTR);
    std::u16string text(result.bstrVal, SysStringLen(result.bstrVal));
    VariantClear(&result);
    return text;
}

void WriteStoreValue(const char* name, const std::string& bytes) {
    using namespace platform;
    RegistryKey key = nullptr;
    ASSERT_EQ(RegistryCreate(RegistryRootKey(RegistryRoot::CurrentUser), "Software\\Kestro", &key),
              kErrorSuccess);
    ASSERT_EQ(RegistrySetValue(key, name, kRegBinary,
                               reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<std::uint32_t>(bytes.size())),
              kErrorSuccess);
    RegistryClose(key);
}

TEST_F(CallsByNameTest, ReplacePinIsMethodNineAndChangesThePinInForce) {
    EXPECT_EQ(IdOf(object_, u"ReplacePIN"), 9);
    EXPECT_EQ(IdOf(object_, u"replacepin"), 9);
    EXPECT_EQ(IdOf(object_, u"GetNtpTimeSecond"), 8) << "IOTPLib's DISPIDs stay as they were";
    // What the object says of itself is still IOTPLib, its default interface.
    ITypeInfo* info = nullptr;
    ASSERT_EQ(object_->GetTypeInfo(0, 0, &info), S_OK);
    LPOLESTR names[] = {const_cast<LPOLESTR>(u"ReplacePIN")};
    MEMBERID id = 0;
    EXPECT_EQ(info->GetIDsOfNames(names, 1, &id), DISP_E_UNKNOWNNAME);
    info->Release();

    const char16_t* key = u"KEY-0123456789-ABCDE";
    EXPECT_EQ(NumberByName(object_, u"ReplacePIN", {key, u"246810", u"975310"}), -2)
        << "nothing sealed yet";
    // A registered token (the seed in its plain form, which SetPIN takes as it stands), sealed.
    WriteStoreValue("SharedKey", std::string(20, '\x5a'));
    WriteStoreValue("EnvInfo", "KESTRO      10060020130416");
    ASSERT_EQ(NumberByName(object_, u"SetPIN", {key, u"246810"}), 0);
    ASSERT_NE(TextByName(object_, u"FetchPasscode", {key, u"246810"}), u"000000");

    struct Case {
        const char16_t* key;
        const char16_t* oldPin;
        int expected;
    } cases[] = {
        {key, u"135790", -1},                     // a wrong old PIN
        {u"KEY-0123456789-ABCDF", u"246810", -1}, // a wrong key
        {key, u"246810", 0},                      // the PIN in force
        {key, u"246810", -1},                     // which is no longer in force
    };
    for (const Case& c : cases)
        EXPECT_EQ(NumberByName(object_, u"ReplacePIN", {c.key, c.oldPin, u"975310"}), c.expected);
    EXPECT_EQ(TextByName(object_, u"FetchPasscode", {key, u"246810"}), u"000000");
    const std::u16string code = TextByName(object_, u"FetchPasscode", {key, u"975310"});
    EXPECT_EQ(code.size(), 6u);
    EXPECT_NE(code, u"000000");
}

} // namespace
} // namespace kestro::hosting
