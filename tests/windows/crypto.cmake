# The crypto library's own tests, cross-built from tests/crypto and run under Wine against the
# Windows objects and both DLLs. mbed TLS stands in for OpenSSL as the second implementation
# (crypto_test_support_win32.cpp, and mbedtls_shim/bn_over_mbedtls.h for the key-agreement
# peer's big numbers).
if(NOT TARGET KestroCryptDH OR NOT EXISTS ${KESTRO_REPO}/tests/crypto/crypto_test_support.h)
  return()
endif()
set(crypto_tests ${KESTRO_REPO}/tests/crypto)

# nlohmann-json is header-only: take Debian's copy without putting the build machine's
# /usr/include on the Windows include path.
set(json_root ${CMAKE_BINARY_DIR}/json-include)
if(NOT EXISTS ${json_root}/nlohmann)
  file(MAKE_DIRECTORY ${json_root})
  file(CREATE_LINK /usr/include/nlohmann ${json_root}/nlohmann SYMBOLIC)
endif()

find_path(KESTRO_WIN_MBEDTLS_INCLUDE mbedtls/aes.h REQUIRED)
find_library(KESTRO_WIN_MBEDCRYPTO mbedcrypto REQUIRED)

add_library(kestro_crypto_win_test_support STATIC
  ${CMAKE_CURRENT_LIST_DIR}/crypto_test_support_win32.cpp ${crypto_tests}/dh_peer.cpp)
target_include_directories(kestro_crypto_win_test_support PUBLIC
  ${crypto_tests} ${CMAKE_CURRENT_LIST_DIR}/mbedtls_shim ${KESTRO_WIN_MBEDTLS_INCLUDE} ${json_root})
target_link_libraries(kestro_crypto_win_test_support PUBLIC kestro_test_support GTest::gtest
                      ${KESTRO_WIN_MBEDCRYPTO})
# Wine maps the build machine's root to drive Z:.
target_compile_definitions(kestro_crypto_win_test_support PUBLIC
  KESTRO_TESTDATA_DIR="Z:${KESTRO_REPO}/tests/data")

function(kestro_win_crypto_tests target)
  cmake_parse_arguments(ARG "BOTH_PATHS" "" "" ${ARGN})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 TEST_PREFIX "win."
    PROPERTIES ENVIRONMENT "KESTRO_CRYPTO_PORTABLE=0")
  if(ARG_BOTH_PATHS)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 120 TEST_PREFIX "win." TEST_SUFFIX ".portable"
      PROPERTIES ENVIRONMENT "KESTRO_CRYPTO_PORTABLE=1")
  endif()
endfunction()

add_executable(kestro_crypto_core_win_tests
  ${crypto_tests}/path_fixture.cpp
  ${crypto_tests}/sha1_test.cpp
  ${crypto_tests}/hmac_sha1_test.cpp
  ${crypto_tests}/aes_cbc_test.cpp
  ${crypto_tests}/cipher_engine_test.cpp
  ${crypto_tests}/key_derivation_test.cpp
  ${crypto_tests}/one_time_code_test.cpp
  ${KESTRO_REPO}/crypto/src/one_time_code.c)
target_link_libraries(kestro_crypto_core_win_tests PRIVATE kestro_crypto_objects
  kestro_crypto_win_test_support GTest::gtest_main)
kestro_win_crypto_tests(kestro_crypto_core_win_tests)

add_executable(kestro_crypto_fresh_engine_win_test ${crypto_tests}/fresh_engine_test.cpp)
target_link_libraries(kestro_crypto_fresh_engine_win_test PRIVATE kestro_crypto_objects
  GTest::gtest_main)
kestro_win_crypto_tests(kestro_crypto_fresh_engine_win_test)

# Through KestroCryptDH.dll: the key agreement against the peer, and the channel before it.
add_executable(kestro_crypto_dh_win_tests ${crypto_tests}/key_agreement_test.cpp)
target_link_libraries(kestro_crypto_dh_win_tests PRIVATE KestroCryptDH
  kestro_crypto_win_test_support GTest::gtest_main)
kestro_win_crypto_tests(kestro_crypto_dh_win_tests BOTH_PATHS)

add_executable(kestro_crypto_fresh_channel_win_test ${crypto_tests}/fresh_channel_test.cpp)
target_link_libraries(kestro_crypto_fresh_channel_win_test PRIVATE KestroCryptDH
  kestro_crypto_win_test_support GTest::gtest_main)
kestro_win_crypto_tests(kestro_crypto_fresh_channel_win_test BOTH_PATHS)

add_executable(kestro_crypto_library_win_tests ${CMAKE_CURRENT_LIST_DIR}/crypto_library_win32_test.cpp)
target_link_libraries(kestro_crypto_library_win_tests PRIVATE kestro_crypto_win_test_support
  GTest::gtest_main)
target_include_directories(kestro_crypto_library_win_tests PRIVATE ${KESTRO_REPO}/crypto/include)
add_dependencies(kestro_crypto_library_win_tests KestroCryptDH KestroCrypt)
kestro_win_crypto_tests(kestro_crypto_library_win_tests BOTH_PATHS)

# The export tables as the binutils see them, from the files on disk.
add_test(NAME win.crypto_export_tables
  COMMAND sh ${CMAKE_CURRENT_LIST_DIR}/check-exports.sh ${KESTRO_MINGW_TRIPLE}-objdump
          $<TARGET_FILE:KestroCryptDH> "aes_dec aes_enc dhGen gen_aes_key gen_otp mr_sha1_csum sChDec sChEnc"
          $<TARGET_FILE:KestroCrypt> "aes_dec aes_enc gen_aes_key gen_otp mr_sha1_csum")
