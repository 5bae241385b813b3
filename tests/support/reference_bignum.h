// OpenSSL's big numbers, for test sources that the Windows build compiles too: there Debian has
// no OpenSSL for mingw, and the same calls come from tests/windows/mbedtls_shim, written over
// mbed TLS.
#pragma once

#ifdef _WIN32
#include "bn_over_mbedtls.h"
#else
#include <openssl/bn.h>
#endif
