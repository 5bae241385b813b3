/*
 * Puts its own getaddrinfo in front of the C library's, so that tests can see and steer name
 * lookups. Each call is counted and its name recorded and possibly replaced under a mutex, then
 * handed to the real resolver. The counters and redirects are shared by the whole process, so a
 * test calls Reset before the lookups it wants to count.
 */
#include "name_lookups.h"

#include <dlfcn.h>
#include <map>
#include <mutex>
#include <netdb.h>

namespace kestro::testing {
namespace {

struct State {
    std::mutex mutex;
    int count = 0;
    std::string last;
    std::map<std::string, std::string> redirects;
};

State& Lookups() {
    static State state;
    return state;
}

} // namespace

void NameLookups::Reset() {
    std::lock_guard lock(Lookups().mutex);
    Lookups().count = 0;
    Lookups().last.clear();
    Lookups().redirects.clear();
}

int NameLookups::Count() {
    std::lock_guard lock(Lookups().mutex);
    return Lookups().count;
}

std::string NameLookups::Last() {
    std::lock_guard lock(Lookups().mutex);
    return Lookups().last;
}

void NameLookups::Redirect(const std::string& name, const std::string& to) {
    std::lock_guard lock(Lookups().mutex);
    Lookups().redirects[name] = to;
}

} // namespace kestro::testing

extern "C" int getaddrinfo(const char* name, const char* service, const addrinfo* hints,
                           addrinfo** result) {
    using Resolver = int (*)(const char*, const char*, const addrinfo*, addrinfo**);
    // RTLD_NEXT finds the definition after this one in search order; a plain call to getaddrinfo
    // would come back here without end.
    static const Resolver resolve = reinterpret_cast<Resolver>(dlsym(RTLD_NEXT, "getaddrinfo"));
    std::string asked;
    {
        // The lock is released at the end of this block, so a slow lookup doesn't hold up other
        // threads.
        auto& state = kestro::testing::Lookups();
        std::lock_guard lock(state.mutex);
        ++state.count;
        state.last = name ? name : "";
        const auto redirect = state.redirects.find(state.last);
        asked = redirect != state.redirects.end() ? redirect->second : state.last;
    }
    if (!resolve)
        return EAI_FAIL;
    // A null name is passed on as null, although it was recorded as an empty string.
    return resolve(name ? asked.c_str() : nullptr, service, hints, result);
}
