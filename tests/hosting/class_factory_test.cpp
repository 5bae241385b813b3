// The four exports of the real libKestroAgent.so: its symbol table, the class factory, the unload
// rule and the creation rules, loaded with dlopen as a host loads it.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "agent_library.h"
#include "kestro/agent/identifiers.h"
#include "kestro/agent/iotplib.h"

namespace kestro::hosting {
namespace {

using testing::AgentLibrary;

// Runs nm on the library's dynamic symbol table and collects the names. A defined symbol prints as
// "address type name", an undefined one as "U name", so the name is the third field when there is
// one and the second otherwise. If popen fails, the result is an empty set.
std::set<std::string> Symbols(const std::string& options) {
    std::string command = "nm -D " + options + " " + std::string(KESTRO_AGENT_LIBRARY);
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::set<std::string> names;
    char line[512];
    while (pipe && fgets(line, sizeof line, pipe.get())) {
        std::istringstream fields(line);
        std::string a, b, c;
        fields >> a >> b >> c;
        names.insert(c.empty() ? b : c);
    }
    return names;
}

TEST(AgentLibraryExports, ExactlyTheFourExportsAndTheCryptoLibrarysEight) {
    EXPECT_EQ(Symbols("--defined-only"),
              (std::set<std::string>{"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer",
                                     "DllUnregisterServer"}));
    // The undefined list also holds whatever else the library imports, so here the names are
    // looked up one by one, while the defined list above must match exactly.
    std::set<std::string> undefined = Symbols("--undefined-only");
    for (const char* name : {"aes_dec", "aes_enc", "dhGen", "gen_aes_key", "gen_otp",
                             "mr_sha1_csum", "sChDec", "sChEnc"})
        EXPECT_TRUE(undefined.count(name)) << name;
}

class ClassFactoryTest : public ::testing::Test {
  protected:
    // A failed ASSERT here skips the test body. Starting from S_OK means that a later S_FALSE can
    // only come from what the test itself holds.
    void SetUp() override {
        ASSERT_TRUE(lib_.loaded()) << dlerror();
        ASSERT_EQ(lib_.CanUnloadNow(), S_OK) << "an earlier test left something alive";
    }
    // The caller owns one reference to the result and has to release it before expecting S_OK from
    // CanUnloadNow.
    IClassFactory* Factory() {
        IClassFactory* factory = nullptr;
        EXPECT_EQ(lib_.GetClassObject(agent::kClsidOTPLib, IID_IClassFactory,
                                      reinterpret_cast<void**>(&factory)),
                  S_OK);
        return factory;
    }
    AgentLibrary lib_;
};

TEST_F(ClassFactoryTest, GetClassObjectErrors) {
    // The output starts as a non-null marker, so finding nullptr afterwards proves that the
    // failing call cleared it.
    void* out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(lib_.GetClassObject(agent::kIidIOTPLib, IID_IClassFactory, &out),
              CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(lib_.GetClassObject(agent::kClsidOTPLib, IID_IClassFactory, nullptr), E_POINTER);
    out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(lib_.GetClassObject(agent::kClsidOTPLib, IID_IDispatch, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    // None of the refused requests may leave a reference behind.
    EXPECT_EQ(lib_.CanUnloadNow(), S_OK);
}

TEST_F(ClassFactoryTest, TheSameFactoryEveryTime) {
    IClassFactory* first = Factory();
    IUnknown* second = nullptr;
    ASSERT_EQ(
        lib_.GetClassObject(agent::kClsidOTPLib, IID_IUnknown, reinterpret_cast<void**>(&second)),
        S_OK);
    // COM identity is defined on IUnknown pointers, hence the cast before comparing.
    EXPECT_EQ(static_cast<IUnknown*>(first), second);
    second->Release();
    first->Release();
}

TEST_F(ClassFactoryTest, ThreadsAskingAtOnceGetTheSameFactory) {
    constexpr int kThreads = 8;
    std::vector<IUnknown*> factories(kThreads, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            // The vector has its full size before the threads start and each thread writes only
            // its own element, so no lock is needed. The HRESULT is dropped here; a failure shows
            // as a null pointer after the joins.
            lib_.GetClassObject(agent::kClsidOTPLib, IID_IUnknown,
                                reinterpret_cast<void**>(&factories[i]));
        });
    for (auto& t : threads)
        t.join();
    for (IUnknown* factory : factories) {
        ASSERT_NE(factory, nullptr);
        EXPECT_EQ(factory, factories[0]);
    }
    // Eight references are held at this point, and only after all eight are released may the
    // library unload.
    EXPECT_EQ(lib_.CanUnloadNow(), S_FALSE);
    for (IUnknown* factory : factories)
        factory->Release();
    EXPECT_EQ(lib_.CanUnloadNow(), S_OK);
}

TEST_F(ClassFactoryTest, UnloadRule) {
    IClassFactory* factory = Factory();
    EXPECT_EQ(lib_.CanUnloadNow(), S_FALSE) << "a factory reference is held";
    IUnknown* object = nullptr;
    ASSERT_EQ(
        factory->CreateInstance(nullptr, agent::kIidIOTPLib, reinterpret_cast<void**>(&object)),
        S_OK);
    // Dropping the factory first leaves the object as the only thing that can keep the library
    // loaded.
    factory->Release();
    EXPECT_EQ(lib_.CanUnloadNow(), S_FALSE) << "an object is alive";
    object->Release();
    EXPECT_EQ(lib_.CanUnloadNow(), S_OK);

    factory = Factory();
    // The lock has to outlive the factory reference it was taken through, so that reference is
    // released before the check.
    ASSERT_EQ(factory->LockServer(1), S_OK);
    factory->Release();
    EXPECT_EQ(lib_.CanUnloadNow(), S_FALSE) << "a LockServer lock is outstanding";
    factory = Factory();
    ASSERT_EQ(factory->LockServer(0), S_OK);
    // An unlock without a lock must not take the unit a live object holds.
    ASSERT_EQ(factory->LockServer(0), S_OK);
    // A count driven to -1 by the extra unlock would be raised only to 0 by this object, and the
    // S_FALSE check below would then fail.
    ASSERT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&object)),
              S_OK);
    factory->Release();
    EXPECT_EQ(lib_.CanUnloadNow(), S_FALSE);
    object->Release();
    EXPECT_EQ(lib_.CanUnloadNow(), S_OK);
}

// An outer object that hands every request to the inner one it holds.
struct Outer final : IUnknown {
    // Filled in by the aggregating CreateInstance call. Until then only IID_IUnknown can be asked
    // of the outer object, since other requests go through this pointer.
    IUnknown* inner = nullptr;
    // The first reference stands for the test's own. The object lives on the stack, so Release
    // only counts and never deletes.
    int refs = 1;
    HRESULT QueryInterface(REFIID riid, void** out) override {
        // The outer object answers for IUnknown itself, because an aggregate must show one
        // identity whichever interface is asked.
        if (IsEqualIID(riid, IID_IUnknown)) {
            *out = this;
            ++refs;
            return S_OK;
        }
        return inner->QueryInterface(riid, out);
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }
};

TEST_F(ClassFactoryTest, CreationRules) {
    IClassFactory* factory = Factory();
    Outer outer;
    void* out = reinterpret_cast<void*>(0x1);
    // Under COM's aggregation rule an outer object may ask only for IID_IUnknown at creation;
    // another interface is refused.
    EXPECT_EQ(factory->CreateInstance(&outer, agent::kIidIOTPLib, &out), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IUnknown, nullptr), E_POINTER);

    out = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IClassFactory, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    // The factory reference goes first, as it would itself make CanUnloadNow answer S_FALSE.
    factory->Release();
    EXPECT_EQ(lib_.CanUnloadNow(), S_OK) << "a refused interface leaves the lock count as it was";

    factory = Factory();
    ASSERT_EQ(factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)),
              S_OK);
    factory->Release();
    // The aggregated object's IOTPLib counts on the outer object.
    IOTPLib* lib = nullptr;
    ASSERT_EQ(outer.inner->QueryInterface(agent::kIidIOTPLib, reinterpret_cast<void**>(&lib)),
              S_OK);
    // The outer count goes from 1 to 2 for lib, then to 3 for viaLib below, and the two releases
    // bring it back to 1.
    EXPECT_EQ(outer.refs, 2);
    IUnknown* viaLib = nullptr;
    ASSERT_EQ(lib->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&viaLib)), S_OK);
    EXPECT_EQ(viaLib, &outer);
    viaLib->Release();
    lib->Release();
    EXPECT_EQ(outer.refs, 1);
    EXPECT_EQ(lib_.CanUnloadNow(), S_FALSE);
    // This pointer counts on the inner object itself, not on the outer one, so releasing it ends
    // the inner object's life.
    outer.inner->Release();
    EXPECT_EQ(lib_.CanUnloadNow(), S_OK);
}

} // namespace
} // namespace kestro::hosting
