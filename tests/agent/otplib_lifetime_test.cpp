// QueryInterface, reference counting, the module lock count and aggregation.
#include <gtest/gtest.h>

#include "kestro/agent/identifiers.h"
#include "kestro/agent/module_lock.h"
#include "kestro/agent/otplib.h"

namespace kestro::agent {
namespace {

// Follows the COM object behind CreateOTPLib from creation to destruction, by exact reference
// counts and by the module lock count. The first tests use the object alone, where counts belong
// to the object itself. Outer then plays the aggregating owner, so that interface calls land on
// its refs and queries counters while the inner IUnknown keeps a separate count. Lock counts are
// compared with a baseline read at the start of each test, so a test must release what it creates.
constexpr IID kIidOther = {0x12345678, 0x1234, 0x1234, {1, 2, 3, 4, 5, 6, 7, 8}};

TEST(OTPLibLifetime, InterfacesShareOnePointerAndReleaseGivesTheLockBack) {
    const std::int32_t locksBefore = ModuleLockCount();
    void* p = nullptr;
    ASSERT_EQ(CreateOTPLib(nullptr, IID_IDispatch, &p), S_OK);
    // The void pointer was filled as an IDispatch, so it goes back through IDispatch before the
    // downcast; a direct cast to IOTPLib would skip any base adjustment.
    auto* lib = static_cast<IOTPLib*>(static_cast<IDispatch*>(p));
    EXPECT_EQ(ModuleLockCount(), locksBefore + 1);

    void* unk = nullptr;
    void* disp = nullptr;
    void* otp = nullptr;
    EXPECT_EQ(lib->QueryInterface(IID_IUnknown, &unk), S_OK);
    EXPECT_EQ(lib->QueryInterface(IID_IDispatch, &disp), S_OK);
    EXPECT_EQ(lib->QueryInterface(kIidIOTPLib, &otp), S_OK);
    EXPECT_EQ(static_cast<IUnknown*>(unk), static_cast<IUnknown*>(lib));
    EXPECT_EQ(static_cast<IDispatch*>(disp), static_cast<IDispatch*>(lib));
    EXPECT_EQ(static_cast<IOTPLib*>(otp), lib);
    // IOTPLib2 extends the same function table, so it is the same pointer too.
    void* otp2 = nullptr;
    EXPECT_EQ(lib->QueryInterface(kIidIOTPLib2, &otp2), S_OK);
    EXPECT_EQ(static_cast<IOTPLib*>(static_cast<IOTPLib2*>(otp2)), lib);
    // This query brought the count to five, one from creation and four from queries, so giving its
    // reference back leaves four.
    EXPECT_EQ(static_cast<IOTPLib2*>(otp2)->Release(), 4u);

    void* other = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(lib->QueryInterface(kIidOther, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(lib->QueryInterface(IID_IClassFactory, &other), E_NOINTERFACE);
    EXPECT_EQ(lib->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    // One reference from creation, three from the successful queries.
    EXPECT_EQ(lib->AddRef(), 5u);
    EXPECT_EQ(lib->Release(), 4u);
    EXPECT_EQ(lib->Release(), 3u);
    EXPECT_EQ(lib->Release(), 2u);
    EXPECT_EQ(lib->Release(), 1u);
    // The lock belongs to the object, not to its references, so it stays held through the releases
    // above until the count reaches zero.
    EXPECT_EQ(ModuleLockCount(), locksBefore + 1);
    EXPECT_EQ(lib->Release(), 0u);
    EXPECT_EQ(ModuleLockCount(), locksBefore);

    UINT count = 0;
    ASSERT_EQ(CreateOTPLib(nullptr, kIidIOTPLib, &p), S_OK);
    lib = static_cast<IOTPLib*>(p);
    EXPECT_EQ(lib->GetTypeInfoCount(&count), S_OK);
    EXPECT_EQ(count, 1u);
    lib->Release();
}

TEST(OTPLibLifetime, RefusedCreationDestroysTheObjectAtOnce) {
    const std::int32_t locksBefore = ModuleLockCount();
    void* p = reinterpret_cast<void*>(0x1);
    // A live object holds one lock, so an unchanged count after the refusal shows that none was
    // left behind.
    EXPECT_EQ(CreateOTPLib(nullptr, kIidOther, &p), E_NOINTERFACE);
    EXPECT_EQ(p, nullptr);
    EXPECT_EQ(ModuleLockCount(), locksBefore);
    EXPECT_EQ(CreateOTPLib(nullptr, kIidIOTPLib, nullptr), E_POINTER);
    EXPECT_EQ(ModuleLockCount(), locksBefore);
}

TEST(ModuleLock, CountsUnitsAtomically) {
    const std::int32_t before = ModuleLockCount();
    EXPECT_EQ(ModuleLockAdd(), before + 1);
    EXPECT_EQ(ModuleLockAdd(), before + 2);
    EXPECT_EQ(ModuleLockRemove(), before + 1);
    EXPECT_EQ(ModuleLockRemove(), before);
}

// An outer object that aggregates OTPLib the usual way: it answers IUnknown itself and hands
// IOTPLib and IDispatch requests to the inner object.
class Outer final : public IUnknown {
  public:
    Outer() {
        void* p = nullptr;
        // With an outer object only IUnknown may be requested, and the pointer received is the
        // inner object's own, non-delegating one. ASSERT cannot be used in a constructor, so a
        // failure shows up later as a null inner().
        EXPECT_EQ(CreateOTPLib(this, IID_IUnknown, &p), S_OK);
        inner_ = static_cast<IUnknown*>(p);
    }
    HRESULT KESTRO_CALL QueryInterface(REFIID riid, void** out) override {
        ++queries;
        if (!out)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown)) {
            *out = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return inner_->QueryInterface(riid, out);
    }
    ULONG KESTRO_CALL AddRef() override { return ++refs; }
    // Nothing is destroyed at zero, since the tests keep Outer on the stack. inner_ is not
    // released here either, so a test must release it through inner().
    ULONG KESTRO_CALL Release() override { return --refs; }
    IUnknown* inner() const { return inner_; }
    ULONG refs = 1;
    int queries = 0;

  private:
    IUnknown* inner_ = nullptr;
};

TEST(OTPLibAggregation, InterfacesForwardToTheOuterObject) {
    const std::int32_t locksBefore = ModuleLockCount();
    Outer outer;
    ASSERT_NE(outer.inner(), nullptr);
    EXPECT_EQ(ModuleLockCount(), locksBefore + 1);

    void* p = nullptr;
    ASSERT_EQ(outer.QueryInterface(kIidIOTPLib, &p), S_OK);
    auto* lib = static_cast<IOTPLib*>(p);
    EXPECT_EQ(outer.refs, 2u) << "the reference handed out counts on the outer object";
    EXPECT_NE(static_cast<void*>(lib), static_cast<void*>(outer.inner()));

    // IOTPLib's IUnknown members are the outer object's.
    lib->AddRef();
    EXPECT_EQ(outer.refs, 3u);
    lib->Release();
    void* unk = nullptr;
    int queries = outer.queries;
    ASSERT_EQ(lib->QueryInterface(IID_IUnknown, &unk), S_OK);
    EXPECT_EQ(outer.queries, queries + 1);
    EXPECT_EQ(unk, static_cast<void*>(static_cast<IUnknown*>(&outer)));
    // Balances the reference taken by the query for IUnknown, bringing refs from 3 back to 2.
    outer.Release();

    // The inner IUnknown does not delegate: it answers IUnknown with itself.
    void* innerUnk = nullptr;
    ASSERT_EQ(outer.inner()->QueryInterface(IID_IUnknown, &innerUnk), S_OK);
    EXPECT_EQ(innerUnk, static_cast<void*>(outer.inner()));
    EXPECT_EQ(outer.inner()->Release(), 1u);

    int rc = 0;
    EXPECT_EQ(lib->MatchPIN(nullptr, &rc), S_OK);
    lib->Release();
    EXPECT_EQ(outer.refs, 1u);

    // lib has to be released before this, because it belongs to the inner object, which this last
    // release destroys.
    EXPECT_EQ(outer.inner()->Release(), 0u);
    EXPECT_EQ(ModuleLockCount(), locksBefore);
}

TEST(OTPLibAggregation, OnlyIUnknownCanBeAskedForWithAnOuterObject) {
    const std::int32_t locksBefore = ModuleLockCount();
    Outer dummy; // only for its address
    void* p = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(CreateOTPLib(&dummy, kIidIOTPLib, &p), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(p, nullptr);
    // Outer's constructor made an inner object with a lock of its own; once that is gone, a count
    // back at the baseline shows that the refused creation kept none.
    dummy.inner()->Release();
    EXPECT_EQ(ModuleLockCount(), locksBefore);
}

} // namespace
} // namespace kestro::agent
