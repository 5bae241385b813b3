// Calls by name: IOTPLib's type information resolving any names and invoking any DISPID with any
// flags, argument count and VARIANTs (every type tag, by reference or not, null pointers, BSTRs
// with NULs, lone surrogates or hundreds of thousands of units). A call that does not fit the
// type description must be refused with an automation error before any method runs; one that
// fits reaches the right method with readable strings and writable out-parameters.
//
// The object called is a recording stand-in for OTPLib (no store, no network), or for the PIN
// and token-information methods the real OTPLib over an empty store.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kestro/agent/identifiers.h"
#include "kestro/agent/otplib.h"
#include "kestro/hosting/type_description.h"
#include "support/byte_reader.h"
#include "support/fuzz_check.h"

namespace {

// Reads every unit of a BSTR, so that ASan sees a length prefix that lies.
unsigned Touch(BSTR s) {
    if (!s)
        return 0;
    unsigned sum = 0;
    const UINT n = SysStringLen(s);
    for (UINT i = 0; i <= n; ++i) // the terminator too
        sum += s[i];
    return sum;
}

class RecordingLib final : public IOTPLib2 {
  public:
    int called = 0;
    HRESULT answer = S_OK;
    unsigned sink = 0;

    HRESULT QueryInterface(REFIID, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    HRESULT GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    HRESULT RegisterOTP(BSTR id, BSTR code, BSTR* errorCode, BSTR* errorDesc, int* ret) override {
        Enter(1);
        sink += Touch(id) + Touch(code);
        SetOut(errorCode, u"QMT102");
        SetOut(errorDesc, u"handshake");
        *ret = -102;
        return answer;
    }
    HRESULT SetPIN(BSTR key, BSTR pin, int* ret) override { return Pin(2, key, pin, ret); }
    HRESULT ChangePIN(BSTR key, BSTR pin, int* ret) override { return Pin(3, key, pin, ret); }
    HRESULT FetchPasscode(BSTR key, BSTR pin, BSTR* passcode) override {
        Enter(4);
        sink += Touch(key) + Touch(pin);
        SetOut(passcode, u"123456");
        return answer;
    }
    HRESULT GetEnvInfo(BSTR* info) override {
        Enter(5);
        SetOut(info, u"Kestro___30___6___0___2026");
        return answer;
    }
    HRESULT MatchPIN(BSTR pin, int* ret) override {
        Enter(6);
        sink += Touch(pin);
        *ret = -1;
        return answer;
    }
    HRESULT GetNtpTime(BSTR* text) override {
        Enter(7);
        SetOut(text, u"2026-12-22 01:02:03");
        return answer;
    }
    HRESULT GetNtpTimeSecond(int* second) override {
        Enter(8);
        *second = 3;
        return answer;
    }
    HRESULT ReplacePIN(BSTR key, BSTR oldPin, BSTR newPin, int* ret) override {
        Enter(9);
        sink += Touch(key) + Touch(oldPin) + Touch(newPin);
        FUZZ_CHECK(ret);
        *ret = 0;
        return answer;
    }

  private:
    void Enter(int method) {
        FUZZ_CHECK(called == 0);
        called = method;
    }
    static void SetOut(BSTR* out, const char16_t* text) {
        FUZZ_CHECK(out);
        *out = SysAllocString(text);
    }
    HRESULT Pin(int method, BSTR key, BSTR pin, int* ret) {
        Enter(method);
        sink += Touch(key) + Touch(pin);
        FUZZ_CHECK(ret);
        *ret = 0;
        return answer;
    }
};

// Everything an argument list points at, freed after the call.
struct Arena {
    std::vector<BSTR> strings; // every BSTR made here
    std::vector<BSTR*> byrefStrings;
    std::vector<BSTR> byrefOriginals;
    std::vector<VARIANT*> variants; // by-reference targets
    std::vector<DECIMAL*> numbers;  // room for the largest value a reference points at

    ~Arena() {
        // A method's [out] string replaces what a by-reference BSTR held: both are freed.
        for (std::size_t i = 0; i < byrefStrings.size(); ++i)
            if (*byrefStrings[i] != byrefOriginals[i])
                SysFreeString(*byrefStrings[i]);
        for (BSTR s : strings)
            SysFreeString(s);
        for (BSTR* p : byrefStrings)
            delete p;
        // A referenced VARIANT owns its string, whether made here or stored by Invoke.
        for (VARIANT* v : variants) {
            VariantClear(v);
            delete v;
        }
        for (DECIMAL* n : numbers)
            delete n;
    }
    // tracked: freed by the arena; otherwise by the VARIANT that holds it.
    BSTR String(kestro::fuzz::ByteReader& in, bool tracked = true) {
        const uint8_t kind = in.Byte();
        if (kind % 8 == 0)
            return nullptr;
        BSTR s;
        if (kind % 8 == 1) {
            // A huge string: the length from the input, the units a repeating pattern.
            const UINT length = static_cast<UINT>(in.Word()) * 8u;
            s = SysAllocStringLen(nullptr, length);
            FUZZ_CHECK(s);
            for (UINT i = 0; i < length; ++i)
                s[i] = static_cast<OLECHAR>(u'0' + i % 10);
        } else {
            const std::u16string units = in.Units(48);
            s = SysAllocStringLen(units.data(), static_cast<UINT>(units.size()));
            FUZZ_CHECK(s);
        }
        if (tracked)
            strings.push_back(s);
        return s;
    }
};

constexpr VARTYPE kTypes[] = {
    VT_EMPTY,   VT_NULL, VT_I2,       VT_I4,      VT_R4,     VT_R8,      VT_CY,
    VT_DATE,    VT_BSTR, VT_DISPATCH, VT_ERROR,   VT_BOOL,   VT_VARIANT, VT_UNKNOWN,
    VT_DECIMAL, VT_I1,   VT_UI1,      VT_UI2,     VT_UI4,    VT_I8,      VT_UI8,
    VT_INT,     VT_UINT, VT_VOID,     VT_HRESULT, VT_RECORD, VT_LPSTR,   VT_ARRAY | VT_BSTR};

// One VARIANT from the input; depth bounds the references to references.
void MakeVariant(kestro::fuzz::ByteReader& in, Arena& arena, VARIANT& v, int depth) {
    VariantInit(&v);
    const uint8_t pick = in.Byte();
    const bool byref = pick & 0x80;
    VARTYPE type = (pick & 0x40) ? in.Word() : kTypes[(pick & 0x3F) % std::size(kTypes)];
    if (byref)
        type = static_cast<VARTYPE>((type & VT_TYPEMASK) | VT_BYREF);
    v.vt = type;
    v.llVal = static_cast<std::int64_t>(uint64_t{in.Word()} << 48 | uint64_t{in.Word()} << 16 |
                                        in.Word());
    const VARTYPE base = type & VT_TYPEMASK;
    if (!(type & VT_BYREF)) {
        if (base == VT_BSTR)
            v.bstrVal = arena.String(in, depth == 0 || type != VT_BSTR);
        else if (base == VT_DISPATCH || base == VT_UNKNOWN)
            v.punkVal = nullptr;
        return;
    }
    // By reference: a null pointer, or storage of the right kind.
    if (in.Byte() % 8 == 0) {
        v.byref = nullptr;
        return;
    }
    if (base == VT_BSTR) {
        BSTR* p = new BSTR(arena.String(in));
        arena.byrefStrings.push_back(p);
        arena.byrefOriginals.push_back(*p);
        v.pbstrVal = p;
    } else if (base == VT_VARIANT) {
        VARIANT* inner = new VARIANT;
        arena.variants.push_back(inner);
        if (depth < 2)
            MakeVariant(in, arena, *inner, depth + 1);
        else
            VariantInit(inner);
        v.pvarVal = inner;
    } else if (base == VT_DISPATCH || base == VT_UNKNOWN) {
        v.byref = nullptr;
    } else {
        DECIMAL* n = new DECIMAL{};
        std::memcpy(n, &v.llVal, sizeof v.llVal);
        arena.numbers.push_back(n);
        v.byref = n;
    }
}

IOTPLib* RealLib() {
    static IOTPLib* lib = [] {
        kestro::fuzz::UseFreshStore();
        void* out = nullptr;
        FUZZ_CHECK(kestro::agent::CreateOTPLib(nullptr, kestro::agent::kIidIOTPLib, &out) == S_OK);
        return static_cast<IOTPLib*>(out);
    }();
    return lib;
}

void FuzzNames(kestro::fuzz::ByteReader& in) {
    ITypeInfo* info = kestro::hosting::IOTPLibTypeInfo();
    const UINT count = in.Byte() % 5;
    std::vector<std::u16string> texts(count);
    std::vector<LPOLESTR> names(count);
    for (UINT i = 0; i < count; ++i) {
        texts[i] = in.Units(24); // a NUL inside simply ends the name early
        names[i] = texts[i].data();
    }
    std::vector<MEMBERID> ids(count + 1, 12345);
    const HRESULT hr = info->GetIDsOfNames(count ? names.data() : nullptr, count, ids.data());
    FUZZ_CHECK(hr == S_OK || hr == DISP_E_UNKNOWNNAME || hr == E_INVALIDARG);
    FUZZ_CHECK(ids[count] == 12345);
    if (hr == S_OK)
        FUZZ_CHECK(ids[0] >= 1 && ids[0] <= 8);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 4096)
        return 0;
    kestro::fuzz::ByteReader in(data, size);
    const uint8_t shape = in.Byte();
    if (shape & 0x80) {
        FuzzNames(in);
        return 0;
    }

    const uint8_t idByte = in.Byte();
    const DISPID id = (idByte & 0x80) ? static_cast<DISPID>(in.Word() << 16 | in.Word())
                                      : static_cast<DISPID>(idByte % 12) - 2;
    const WORD flags = (shape & 1) ? in.Word() : DISPATCH_METHOD;
    const UINT argc = in.Byte() % 7;
    const UINT named = (shape & 2) ? 1 : 0;

    Arena arena;
    std::vector<VARIANT> args(argc);
    for (VARIANT& v : args)
        MakeVariant(in, arena, v, 0);
    DISPID namedIds[1] = {0};
    DISPPARAMS params{argc && !(shape & 4) ? args.data() : nullptr, named ? namedIds : nullptr,
                      argc, named};

    RecordingLib recorder;
    recorder.answer = (shape & 8) ? E_FAIL : S_OK;
    const bool real = (shape & 16) && id >= 2 && id <= 6;
    void* instance = real ? static_cast<void*>(RealLib())
                          : static_cast<void*>(static_cast<IOTPLib2*>(&recorder));

    VARIANT result;
    VariantInit(&result);
    result.vt = VT_ERROR;
    EXCEPINFO exception{};
    UINT argError = 0xFFFFFFFFu;
    // IOTPLib2's description: IOTPLib's eight methods and ReplacePIN.
    const HRESULT hr = kestro::hosting::IOTPLib2TypeInfo()->Invoke(
        instance, id, flags, (shape & 32) ? nullptr : &params, (shape & 64) ? nullptr : &result,
        &exception, &argError);

    FUZZ_CHECK(hr == S_OK || hr == E_INVALIDARG || hr == DISP_E_MEMBERNOTFOUND ||
               hr == DISP_E_NONAMEDARGS || hr == DISP_E_BADPARAMCOUNT ||
               hr == DISP_E_TYPEMISMATCH || hr == DISP_E_BADVARTYPE || hr == DISP_E_OVERFLOW ||
               hr == DISP_E_EXCEPTION || hr == E_OUTOFMEMORY);
    const kestro::hosting::MethodDescription* method =
        kestro::hosting::FindMethod(kestro::hosting::IOTPLib2Methods(), id);
    if (!real) {
        // A method runs exactly when the call fit; then it is the method the DISPID names.
        const bool ran = recorder.called != 0;
        FUZZ_CHECK(ran == (hr == S_OK || hr == DISP_E_EXCEPTION));
        if (ran) {
            FUZZ_CHECK(method && recorder.called == method->id);
            FUZZ_CHECK((hr == DISP_E_EXCEPTION) == (recorder.answer != S_OK));
        }
    }
    // puArgErr, when set, names an argument that is there.
    FUZZ_CHECK(argError == 0xFFFFFFFFu || argError < argc);
    if (hr == DISP_E_EXCEPTION)
        FUZZ_CHECK(exception.scode == E_FAIL || real);
    if (hr == S_OK && !(shape & 64)) {
        FUZZ_CHECK(method);
        if (method->RetvalKind() == kestro::hosting::ParamKind::RetInt) {
            FUZZ_CHECK(result.vt == VT_I4);
        } else {
            FUZZ_CHECK(result.vt == VT_BSTR && result.bstrVal);
            Touch(result.bstrVal);
        }
        VariantClear(&result);
    }
    return 0;
}
