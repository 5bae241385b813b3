#include "kestro/hosting/class_factory.h"

#include <mutex>
#include <new>

#include "kestro/agent/module_lock.h"
#include "kestro/agent/otplib.h"
#include "kestro/agent/type_info_source.h"
#include "kestro/hosting/type_info_cache.h"

namespace kestro::hosting {

namespace {

class OTPLibFactory final : public IClassFactory {
  public:
    HRESULT QueryInterface(REFIID riid, void** out) override {
        if (!out)
            return E_POINTER;
        *out = nullptr;
        if (!IsEqualIID(riid, IID_IUnknown) && !IsEqualIID(riid, IID_IClassFactory))
            return E_NOINTERFACE;
        AddRef();
        *out = static_cast<IClassFactory*>(this);
        return S_OK;
    }

    ULONG AddRef() override {
        std::lock_guard<std::mutex> lock(lock_);
        // The first reference beyond the library's own keeps the library loaded.
        if (++refs_ == 2)
            agent::ModuleLockAdd();
        return refs_;
    }

    ULONG Release() override {
        ULONG left;
        {
            std::lock_guard<std::mutex> lock(lock_);
            left = --refs_;
            if (left == 1)
                agent::ModuleLockRemove();
        }
        if (left == 0)
            delete this;
        return left;
    }

    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
        return agent::CreateOTPLib(outer, riid, out);
    }

    HRESULT LockServer(BOOL lock) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (lock) {
            ++serverLocks_;
            agent::ModuleLockAdd();
        } else if (serverLocks_ > 0) {
            // An unmatched unlock is ignored: taking a unit that a live object holds would let
            // the library be unloaded under it.
            --serverLocks_;
            agent::ModuleLockRemove();
        }
        return S_OK;
    }

  private:
    ~OTPLibFactory() = default;

    std::mutex lock_;
    ULONG refs_ = 1; // the library's own reference
    ULONG serverLocks_ = 0;
};

std::mutex g_factoryLock;
OTPLibFactory* g_factory = nullptr;

} // namespace

HRESULT GetClassFactory(REFIID riid, void** out) {
    if (!out)
        return E_POINTER;
    *out = nullptr;
    OTPLibFactory* factory;
    {
        std::lock_guard<std::mutex> lock(g_factoryLock);
        // Every object leaves through the factory, so its calls by name find their type
        // information from the first one on.
        agent::SetTypeInfoSource(&LoadTypeInfo);
        if (!g_factory)
            g_factory = new (std::nothrow) OTPLibFactory;
        factory = g_factory;
    }
    if (!factory)
        return E_OUTOFMEMORY;
    return factory->QueryInterface(riid, out);
}

void ReleaseClassFactory() {
    OTPLibFactory* factory;
    {
        std::lock_guard<std::mutex> lock(g_factoryLock);
        // Every object leaves through the factory, so its calls by name find their type
        // information from the first one on.
        agent::SetTypeInfoSource(&LoadTypeInfo);
        factory = g_factory;
        g_factory = nullptr;
    }
    if (factory)
        factory->Release();
}

} // namespace kestro::hosting
