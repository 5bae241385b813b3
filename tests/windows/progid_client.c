/* What a C host does with the installed token: CLSIDFromProgID("KestroAgent.OTPLib"),
 * CoCreateInstance, then FetchPasscode called by name through IDispatch (which needs the
 * registered type library). The application key and the PIN come from KESTRO_APP_KEY and
 * KESTRO_PIN, never from the command line; the passcode is written to the file named by the
 * only argument. Exit code: 0 a passcode, 1 a step failed (it says which, with the HRESULT).
 *   kestro-progid-client OUT_FILE */
#define COBJMACROS
#include <windows.h>

#include <ole2.h>

#include <stdio.h>

static int failed(const char* step, HRESULT hr) {
    fprintf(stderr, "kestro-progid-client: %s failed: 0x%08lx\n", step, (unsigned long)hr);
    return 1;
}

/* An environment variable as a BSTR; NULL when it is not set. */
static BSTR from_environment(const wchar_t* name) {
    wchar_t value[256];
    DWORD size = GetEnvironmentVariableW(name, value, 256);
    return size && size < 256 ? SysAllocStringLen(value, size) : NULL;
}

static int run(const wchar_t* out_file) {
    CLSID clsid;
    HRESULT hr = CLSIDFromProgID(L"KestroAgent.OTPLib", &clsid);
    if (FAILED(hr))
        return failed("CLSIDFromProgID", hr);
    IDispatch* lib = NULL;
    hr = CoCreateInstance(&clsid, NULL, CLSCTX_INPROC_SERVER, &IID_IDispatch, (void**)&lib);
    if (FAILED(hr))
        return failed("CoCreateInstance", hr);

    OLECHAR* name = L"FetchPasscode";
    DISPID member = DISPID_UNKNOWN;
    hr = IDispatch_GetIDsOfNames(lib, &IID_NULL, &name, 1, LOCALE_USER_DEFAULT, &member);
    if (FAILED(hr)) {
        IDispatch_Release(lib);
        return failed("GetIDsOfNames(FetchPasscode)", hr);
    }
    /* Arguments in reverse order: the PIN, then the application key. */
    VARIANTARG args[2];
    VariantInit(&args[0]);
    VariantInit(&args[1]);
    V_VT(&args[0]) = VT_BSTR;
    V_BSTR(&args[0]) = from_environment(L"KESTRO_PIN");
    V_VT(&args[1]) = VT_BSTR;
    V_BSTR(&args[1]) = from_environment(L"KESTRO_APP_KEY");
    DISPPARAMS params = {args, NULL, 2, 0};
    VARIANT result;
    VariantInit(&result);
    int status = 1;
    if (!V_BSTR(&args[0]) || !V_BSTR(&args[1])) {
        fprintf(stderr, "kestro-progid-client: set KESTRO_APP_KEY and KESTRO_PIN\n");
    } else {
        hr = IDispatch_Invoke(lib, member, &IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &params,
                              &result, NULL, NULL);
        if (FAILED(hr) || V_VT(&result) != VT_BSTR) {
            status = failed("Invoke(FetchPasscode)", FAILED(hr) ? hr : DISP_E_TYPEMISMATCH);
        } else {
            FILE* out = _wfopen(out_file, L"w");
            if (out && fprintf(out, "%ls\n", V_BSTR(&result)) > 0 && fclose(out) == 0)
                status = 0;
            else
                fprintf(stderr, "kestro-progid-client: cannot write the passcode\n");
        }
    }
    VariantClear(&result);
    VariantClear(&args[0]);
    VariantClear(&args[1]);
    IDispatch_Release(lib);
    return status;
}

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: kestro-progid-client OUT_FILE\n");
        return 2;
    }
    HRESULT hr = CoInitialize(NULL);
    if (FAILED(hr))
        return failed("CoInitialize", hr);
    int status = run(argv[1]);
    CoUninitialize();
    return status;
}
